// What the chat window does with the line in its edit box and with a failed join, without a
// window: the same functions serve the Qt window and the Win32 one.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/FailureWords.h"
#include "chat/ServerTally.h"
#include "forms/ChatBox.h"
#include "forms/ClientForm.h"
#ifdef _WIN32
#include "WideCp932.h"
#include "WideText.h"
#endif

namespace {

using chatclient::FailureKind;

// Well-formed UTF-8 as UTF-16, as a toolkit's control holds the same text.
std::u16string Utf16Of(const std::string& utf8) {
  std::u16string utf16;
  for (std::size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[at + k]) & 0x3F);
    if (c >= 0x10000) {
      utf16 += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      utf16 += static_cast<char16_t>(c);
    }
    at += length;
  }
  return utf16;
}

TEST(AsOneLineTest, JoinsTheLinesOfAPasteWithOneSpacePerLineBreak) {
  struct Case {
    std::string pasted, line;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc\ndef", "abc def"},
      {"abc\rdef", "abc def"},
      {"abc\r\ndef", "abc def"},  // CR LF is one break
      {"abc\n\ndef", "abc  def"},
      {"abc\n\r\ndef", "abc  def"},
      {"abc\n", "abc"},  // a line copied with its line end
      {"abc\r\n\r\n", "abc"},
      {"\nabc", "abc"},
      {"\n\n", ""},
      {"  abc  \n  def  ", "  abc     def  "},  // spaces and tabs typed stay as they are
      {"a\tb\nc", "a\tb c"},
      {"abc\xC2\x85"
       "def",
       "abc def"},  // NEL
      {"abc\xE2\x80\xA8"
       "def",
       "abc def"},  // LINE SEPARATOR
      {"abc\xE2\x80\xA9"
       "def",
       "abc def"},  // PARAGRAPH SEPARATOR
      {"日本\n語", "日本 語"},
      {"\xC2\x84\xE2\x80\xAA", "\xC2\x84\xE2\x80\xAA"},  // neighbours of NEL and LS are text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatclient::AsOneLine(c.pasted), c.line) << c.pasted;
    // The same text in UTF-16, as the Win32 window's box holds it.
    EXPECT_EQ(chatclient::AsOneLine(Utf16Of(c.pasted)), Utf16Of(c.line)) << c.pasted;
  }
}

// What the memo shows of a long line, in UTF-8 and in UTF-16 alike: its first 2,000 UTF-16 code
// units and the mark, a character outside the basic plane whole or not at all.
TEST(ShownLineTest, CutsALongLineAfterItsFirstTwoThousandUnitsWithAMark) {
  ASSERT_EQ(chatclient::kMemoMaxLineChars, 2000);
  struct Case {
    const char* name;
    std::string line, shown;
  };
  const std::string mark = chatclient::kCutMark;
  const Case cases[] = {
      {"Short", "hi", "hi"},
      {"Empty", "", ""},
      {"AtTheBound", std::string(2000, 'a'), std::string(2000, 'a')},
      {"OneOver", std::string(2001, 'a'), std::string(2000, 'a') + mark},
      {"Japanese", "あ" + std::string(2001, 'c'), "あ" + std::string(1999, 'c') + mark},
      {"PairAcrossTheBoundGoesWhole", std::string(1999, 'd') + "😀😀", std::string(1999, 'd') + mark},
      {"PairBeforeTheBoundStays", std::string(1998, 'd') + "😀😀",
       std::string(1998, 'd') + "😀" + mark},
      {"PairsAtTheBound", std::string(1996, 'd') + "😀😀", std::string(1996, 'd') + "😀😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatclient::ShownLine(c.line), c.shown) << c.name;
    EXPECT_EQ(chatclient::ShownLine(Utf16Of(c.line)), Utf16Of(c.shown)) << c.name;
  }
  EXPECT_EQ(std::u16string(chatclient::kCutMarkUtf16), Utf16Of(mark));
}

TEST(CheckLineTest, FitsUpToOneChatLineInCodePage932AndCountsWhatBecomesAQuestionMark) {
  using chatclient::kMaxLineBytes;
  EXPECT_EQ(kMaxLineBytes, 65521u);
  struct Case {
    const char* name;
    std::string text;
    std::size_t bytes;
    bool fits;
    std::size_t unconvertible;
  };
  std::string kana;
  for (std::size_t k = 0; k < kMaxLineBytes / 2; ++k) kana += "あ";
  const Case cases[] = {
      {"Empty", "", 0, true, 0},
      {"Ascii", "hi", 2, true, 0},
      {"AsciiAtTheBound", std::string(kMaxLineBytes, 'a'), kMaxLineBytes, true, 0},
      {"AsciiOneOver", std::string(kMaxLineBytes + 1, 'a'), kMaxLineBytes + 1, false, 0},
      {"TwoByteCharactersAtTheBound", kana + "a", kMaxLineBytes, true, 0},
      {"TwoByteCharactersOneOver", kana + "あ", kMaxLineBytes + 1, false, 0},
      {"HalfWidthKanaIsOneByte", "ﾋﾞｷ", 3, true, 0},
      {"Emoji", "😀", 1, true, 1},
      {"Accents", "café naïve", 10, true, 2},
      {"TypedQuestionMarks", "?a?", 3, true, 0},
      {"TypedAndReplaced", "?é?", 3, true, 1},
      {"StrayByte", "a\x80", 2, true, 1},
      // Emoji go as one byte each: twice the line's bytes in UTF-16 units still fit.
      {"EmojiAtTheBound",
       [&] {
         std::string t;
         for (std::size_t k = 0; k < kMaxLineBytes; ++k) t += "😀";
         return t;
       }(),
       kMaxLineBytes, true, kMaxLineBytes},
  };
  for (const Case& c : cases) {
    const chatclient::LineCheck check = chatclient::CheckLine(c.text);
    EXPECT_EQ(check.cp932.size(), c.bytes) << c.name;
    EXPECT_EQ(check.fits, c.fits) << c.name;
    EXPECT_EQ(check.unconvertible, c.unconvertible) << c.name;
  }
  EXPECT_EQ(chatclient::CheckLine("日本語").cp932, "\x93\xFA\x96\x7B\x8C\xEA");
  EXPECT_EQ(chatclient::CheckLine("ok 😀").cp932, "ok ?");
}

#ifdef _WIN32
// The Win32 window's box converts its UTF-16 straight to code page 932: the bytes, and what is
// lost, are those of the same text through UTF-8.
TEST(CheckLineTest, TheUtf16OfTheBoxGoesOutAsItsUtf8Would) {
  const std::string texts[] = {"",     "hi",         "日本語", "ﾋﾞｷ",   "ok 😀",
                               "why?", "café naïve", "?é?",    "①髙﨑", "a\r\nb"};
  for (const std::string& text : texts) {
    bool wide_lossless = true;
    bool utf8_lossless = true;
    EXPECT_EQ(vexlo::WideToCp932(vexlo::Utf8ToWide(text), &wide_lossless),
              vexlo::Utf8ToCp932(text, &utf8_lossless))
        << text;
    EXPECT_EQ(wide_lossless, utf8_lossless) << text;
  }
  // A surrogate without its other half is one character without a form.
  bool lossless = true;
  const std::wstring halves{L'a', wchar_t{0xD83D}, L'b', wchar_t{0xDE00}};
  EXPECT_EQ(vexlo::WideToCp932(halves, &lossless), "a?b?");
  EXPECT_FALSE(lossless);
}

// A received line goes straight from code page 932 to the memo's UTF-16, with the rules of
// Cp932ToUtf8: a lead byte without its trail becomes U+FFFD alone.
TEST(CheckLineTest, AReceivedLineBecomesUtf16) {
  struct Case {
    std::string cp932;
    std::wstring shown;
  };
  const Case cases[] = {
      {"", L""},
      {"hi", L"hi"},
      {"\x93\xFA\x96\x7B\x8C\xEA", L"日本語"},
      {"\xCB\xDE\xB7", L"ﾋﾞｷ"},
      {"a\x82", L"a\xFFFD"},
      {"\x82", L"\xFFFD"},
      {"\x82 b", L"\xFFFD b"},  // a space is no trail byte
      {"A\x80"
       "B\x82",
       L"A\x0080"
       L"B\xFFFD"},  // Windows' own table maps a lone 0x80
  };
  for (const Case& c : cases) EXPECT_EQ(vexlo::Cp932ToWide(c.cp932), c.shown) << c.cp932;
}
#endif

// The box holds every text that fits one chat line (an emoji is two UTF-16 units and one byte),
// and nothing it cuts off can fit.
TEST(CheckLineTest, TheBoxHoldsEveryTextThatFitsAndNoCutTextFits) {
  EXPECT_EQ(chatclient::kMaxBoxUnits, 2 * 65521 + 1);
}

TEST(NotesTest, SayWhatHappenedToTheLine) {
  EXPECT_EQ(chatclient::TooLongNote(70000),
            "長すぎて送れないお（70000バイト、1行は65521バイトまで）。短くしてちょ");
  EXPECT_EQ(chatclient::UnconvertibleNote(2),
            "使えない字が2つあったから「?」にして送ったお（絵文字など）");
}

TEST(FailureWordsTest, EveryFailureOfTheSessionHasItsKind) {
  using vexlo::TVXFailureKind;
  using Step = vexlo::TVXSessionStep;
  struct Case {
    vexlo::TVXFailure failure;
    FailureKind kind;
  };
  const Case cases[] = {
      {{TVXFailureKind::kSocket, 10061, Step::kConnecting, "connect"}, FailureKind::kRefused},
      {{TVXFailureKind::kSocket, 10051, Step::kConnecting, "connect"}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, 10065, Step::kConnecting, "connect"}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, 10050, Step::kConnecting, "connect"}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, 10064, Step::kConnecting, "connect"}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, 10060, Step::kConnecting, "connect"}, FailureKind::kNoAnswer},
      {{TVXFailureKind::kSocket, 10013, Step::kConnecting, "connect"}, FailureKind::kSocketError},
      {{TVXFailureKind::kSocket, 0, Step::kConnecting, ""}, FailureKind::kSocketError},
#ifndef _WIN32
      // The POSIX platform reports errno values.
      {{TVXFailureKind::kSocket, ECONNREFUSED, Step::kConnecting, ""}, FailureKind::kRefused},
      {{TVXFailureKind::kSocket, ENETUNREACH, Step::kConnecting, ""}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, EHOSTUNREACH, Step::kConnecting, ""}, FailureKind::kUnreachable},
      {{TVXFailureKind::kSocket, ETIMEDOUT, Step::kConnecting, ""}, FailureKind::kNoAnswer},
      {{TVXFailureKind::kSocket, EACCES, Step::kConnecting, ""}, FailureKind::kSocketError},
#endif
      // A timeout before the connection stood is no answer; after it, the server did not let
      // the client in.
      {{TVXFailureKind::kTimeout, 0, Step::kConnecting, ""}, FailureKind::kNoAnswer},
      {{TVXFailureKind::kTimeout, 0, Step::kNegotiating, ""}, FailureKind::kNotLetIn},
      {{TVXFailureKind::kPlayerMax, 0, Step::kNegotiating, ""}, FailureKind::kFull},
      {{TVXFailureKind::kVersion, 0, Step::kNegotiating, ""}, FailureKind::kVersion},
      {{TVXFailureKind::kAddress, 0, Step::kResolving, ""}, FailureKind::kNameNotFound},
      {{TVXFailureKind::kDisconnect, 0, Step::kNegotiating, ""}, FailureKind::kDisconnected},
      {{TVXFailureKind::kDisconnect, 0, Step::kJoined, ""}, FailureKind::kDisconnected},
      {{TVXFailureKind::kProtocol, 0, Step::kNegotiating, ""}, FailureKind::kProtocol},
      {{}, FailureKind::kOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chatclient::KindOfFailure(c.failure), c.kind)
        << static_cast<int>(c.failure.Kind) << " " << c.failure.SocketError;
}

TEST(FailureWordsTest, SaysWhatHappenedAndWhatToTryForEachKind) {
  struct Case {
    FailureKind kind;
    std::string words;
  };
  const Case cases[] = {
      {FailureKind::kRefused,
       "そのアドレスではサーバーが動いてないみたいだお。サーバーを起動したか、アドレスが合ってるか"
       "確かめてちょ"},
      {FailureKind::kUnreachable,
       "そのアドレスまでネットワークが届かないお。アドレスと、LANにつながってるか確かめてちょ"},
      {FailureKind::kNoAnswer,
       "サーバーから返事がなかったお。アドレスと、サーバーのファイアウォールがTCPポート47624を通す"
       "か確かめてちょ"},
      // The seconds are the session's deadline for the negotiation.
      {FailureKind::kNotLetIn,
       "つながったけど、" + std::to_string(vexlo::NegotiationTimeout / 1000) +
           "秒たってもサーバーが入れてくれなかったお。相手がVexloのサーバーか確かめてちょ"},
      {FailureKind::kFull, "サーバーはもう満員だお。誰かが抜けてからまた入ってちょ"},
      {FailureKind::kVersion,
       "サーバーとこのプログラムでVexloのバージョンが違うお。同じバージョンにそろえてちょ"},
      {FailureKind::kNameNotFound,
       "入力したのはIPv4アドレスでも、見つかるホスト名でもないお。打ち間違いがないか確かめてちょ"},
      {FailureKind::kDisconnected,
       "サーバーが止まったか、ネットワークが切れたみたいだお。サーバーが動いてるか確かめてちょ"},
      {FailureKind::kProtocol, "相手はVexloのサーバーじゃないみたいだお。アドレスを確かめてちょ"},
      {FailureKind::kSocketError,
       "ネットワークのエラーでつながらなかったお。LANにつながってるか確かめてちょ"},
      {FailureKind::kOther, "サーバーに入れなかったお"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chatclient::FailureWords(c.kind), c.words) << static_cast<int>(c.kind);
}

TEST(StatusLineTipTest, NamesThePlayerIdAndTheServerItself) {
  EXPECT_EQ(chatserver::StatusLineTip(0), "ID 0（このサーバー自身）");
  EXPECT_EQ(chatserver::StatusLineTip(1), "ID 1");
  EXPECT_EQ(chatserver::StatusLineTip(7), "ID 7");
}

}  // namespace
