// The cases of the chat window as people use it, for the window tests of every toolkit: each
// window test plays them against its own window on the fake platform and reads its own controls.
// Texts are UTF-8 (what the box holds, what the log shows), the bytes sent code page 932.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ChatBox.h"
#include "FailureWords.h"
#include "FakePlatform.h"
#include "WireBytes.h"

namespace chatwindow_cases {

// The socket the client's join creates: the fake's first one.
constexpr vexlo::Socket kSock = 100;

// A join that fails after the click on the join button. before runs before the click (or is
// empty), cause after it; tick runs one tick of the window (a window sees the connection stand
// only at a tick).
struct FailureCase {
  const char* name;
  const char* address;  // typed into the edit box
  std::function<void(vexlo::FakePlatform&)> before;
  std::function<void(vexlo::FakePlatform&, const std::function<void()>& tick)> cause;
  const char* error_text;        // the session's text, the design's line
  chatclient::FailureKind kind;  // the plain words below it
};

inline void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

inline void Connect(vexlo::FakePlatform& f, std::uint16_t error = 0) {
  f.PostSocketEvent(kSock, vexlo::kFdConnect, error);
  f.DispatchAll();
}

inline std::vector<FailureCase> FailureCases() {
  using chatclient::FailureKind;
  using namespace vexlo::wire;
  using vexlo::FakePlatform;
  using Tick = std::function<void()>;
  const std::function<void(FakePlatform&)> none;
  return {
      {"Refused", "127.0.0.1", none, [](FakePlatform& f, const Tick&) { Connect(f, 10061); },
       "#WSAERROR:(#^ω^)WinSockError10061だお・・・", FailureKind::kRefused},
      {"UnreachableAtOnce", "127.0.0.1",
       [](FakePlatform& f) { f.Script("connect", -1, 10051); },  // no connect timer runs
       [](FakePlatform&, const Tick&) {}, "#WSAERROR:(#^ω^)WinSockError10051だお・・・",
       FailureKind::kUnreachable},
      {"HostUnreachable", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) { Connect(f, 10065); },
       "#WSAERROR:(#^ω^)WinSockError10065だお・・・", FailureKind::kUnreachable},
      {"OtherSocketError", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) { Connect(f, 10013); },
       "#WSAERROR:(#^ω^)WinSockError10013だお・・・", FailureKind::kSocketError},
      {"NoAnswer", "127.0.0.1", none, [](FakePlatform& f, const Tick&) { f.Advance(3000); },
       "#timeout:( ^ω^)接続タイムアウトだお", FailureKind::kNoAnswer},
      {"NotLetIn", "127.0.0.1", none,
       [](FakePlatform& f, const Tick& tick) {
         Connect(f);
         tick();
         f.Advance(5000);
       },
       "#timeout:( ^ω^)接続タイムアウトだお", FailureKind::kNotLetIn},
      {"Full", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kSock, ShortFrame(kServerResponse, kPlayerMax));
       },
       "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ", FailureKind::kFull},
      {"OtherVersion", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kSock, ValueFrame(kServerResponse, 0, 1));
         f.Deliver(kSock, ShortFrame(kServerResponse, kVersionMismatch));
       },
       "#version:(;^ω^)Vexloのバージョンが違うお", FailureKind::kVersion},
      {"NameNotFound", "nosuchhost.local", none, [](FakePlatform&, const Tick&) {},
       "#address:(´・ω・｀)そのアドレスもホスト名もわからないお", FailureKind::kNameNotFound},
      {"ServerClosesDuringTheJoin", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kSock, ValueFrame(kServerResponse, 0, 1));
         f.SetPeerClosed(kSock);
         f.PostSocketEvent(kSock, vexlo::kFdClose);
         f.DispatchAll();
       },
       "#disconnect:(´・ω・｀)サーバーとの接続が切れたお", FailureKind::kDisconnected},
      {"NotTheProtocol", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kSock, std::string("\x06\x00\x01\x00zz", 6));
       },
       "#protocol:(#^ω^)サーバーの言葉が通じないお", FailureKind::kProtocol},
  };
}

// A text pasted into the joined window's empty edit box, then sent with Enter.
struct PasteCase {
  const char* name;
  std::string pasted;  // the clipboard's text
  std::string shown;   // what the box holds afterwards: what is sent
};

inline void PrintTo(const PasteCase& c, std::ostream* out) {
  *out << c.name;
}

inline std::vector<PasteCase> PasteCases() {
  return {
      {"OneLine", "abc def", "abc def"},
      {"TwoLines", "abc\ndef", "abc def"},
      {"WindowsLineEnds", "abc\r\ndef\r\n", "abc def"},
      {"CopiedWholeLine", "abc\n", "abc"},
      {"BlankLineBetween", "abc\n\ndef", "abc  def"},
      {"JapaneseLines", "日本\n語", "日本 語"},
      {"OnlyLineBreaks", "\n\r\n", ""},
  };
}

// A line sent with Enter once the window has joined.
struct LineCase {
  const char* name;
  std::function<std::string()> typed;  // what the box holds (built: some are 64 KiB long)
  bool sent;                           // false: kept in the box, with the too-long note
  std::string note;                    // the note at the box, or empty
};

inline void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

inline std::string Repeat(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

inline std::vector<LineCase> LineCases() {
  using chatclient::kMaxLineBytes;
  using chatclient::TooLongNote;
  using chatclient::UnconvertibleNote;
  return {
      {"Plain", [] { return std::string("hi"); }, true, ""},
      {"ExactlyOneChatLine", [] { return std::string(kMaxLineBytes, 'a'); }, true, ""},
      {"OneByteTooLong", [] { return std::string(kMaxLineBytes + 1, 'a'); }, false,
       TooLongNote(kMaxLineBytes + 1)},
      // "あ" is two bytes in code page 932.
      {"JapaneseExactlyOneChatLine", [] { return Repeat("あ", kMaxLineBytes / 2) + "a"; }, true,
       ""},
      {"JapaneseOneByteTooLong", [] { return Repeat("あ", kMaxLineBytes / 2 + 1); }, false,
       TooLongNote(kMaxLineBytes + 1)},
      {"Emoji", [] { return std::string("ok 😀"); }, true, UnconvertibleNote(1)},
      {"AccentsAndEmoji", [] { return std::string("café 😀 naïve"); }, true, UnconvertibleNote(3)},
      {"TypedQuestionMarkIsNoLoss", [] { return std::string("why?"); }, true, ""},
  };
}

}  // namespace chatwindow_cases
