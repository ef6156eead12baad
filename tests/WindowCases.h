// The cases that the window tests of both toolkits run, Qt's offscreen and Win32's under wine:
// each toolkit's test drives its own window through them, so that the two windows are held to
// the same behaviour by one table instead of two copies. Texts are UTF-8, as the windows take
// them; the frames are those of WireBytes.h, the platform the fake.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "VXNetworkLibrary.h"
#include "chat/FailureWords.h"
#include "forms/ChatBox.h"
#include "forms/FormLayout.h"
#include "tests/WireBytes.h"

namespace vexlo::window_cases {

using namespace vexlo::wire;

// The socket a chat client window's join creates: the fake's first one.
constexpr Socket kClientSocket = 100;
// The listening socket a server window's OpenSession creates: the fake's first socket.
constexpr Socket kListener = 100;

// ---------------------------------------------------------------------------------------------
// The chat client window.

// How a join ends in failure after the click, the error text the memo shows first and the kind
// whose plain words stand between it and the restart hint.
struct Failure {
  const char* name;
  std::function<void(FakePlatform&)> cause;  // after the click
  const char* text;
  chatclient::FailureKind kind;
};

inline void PrintTo(const Failure& failure, std::ostream* out) {
  *out << failure.name;
}

inline void ConnectStands(FakePlatform& f) {
  f.PostSocketEvent(kClientSocket, kFdConnect);
  f.DispatchAll();
}

inline const Failure kJoinFailures[] = {
    {"ConnectTimeout", [](FakePlatform& f) { f.Advance(3000); },
     "#timeout:( ^ω^)接続タイムアウトだお", chatclient::FailureKind::kNoAnswer},
    {"ConnectError",
     [](FakePlatform& f) {
       f.PostSocketEvent(kClientSocket, kFdConnect, 10061);
       f.DispatchAll();
     },
     "#WSAERROR:(#^ω^)WinSockError10061だお・・・", chatclient::FailureKind::kRefused},
    {"SessionFull",
     [](FakePlatform& f) {
       ConnectStands(f);
       f.Deliver(kClientSocket, ShortFrame(kServerResponse, kPlayerMax));
     },
     "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ", chatclient::FailureKind::kFull},
    {"VersionDiffers",
     [](FakePlatform& f) {
       ConnectStands(f);
       f.Deliver(kClientSocket, ValueFrame(kServerResponse, 0, 1));
       f.Deliver(kClientSocket, ShortFrame(kServerResponse, kVersionMismatch));
     },
     "#version:(;^ω^)Vexloのバージョンが違うお", chatclient::FailureKind::kVersion},
    // A join that ends in any other way fails too, never waiting for ever.
    {"ServerClosesDuringTheJoin",
     [](FakePlatform& f) {
       ConnectStands(f);
       f.Deliver(kClientSocket, ValueFrame(kServerResponse, 0, 1));
       f.SetPeerClosed(kClientSocket);
       f.PostSocketEvent(kClientSocket, kFdClose);
       f.DispatchAll();
     },
     "#disconnect:(´・ω・｀)サーバーとの接続が切れたお", chatclient::FailureKind::kDisconnected},
    {"ServerNeverLetsItIn",
     [](FakePlatform& f) {
       ConnectStands(f);
       f.Advance(NegotiationTimeout);
     },
     // The connection stood, though no tick saw it: the session knows how far the join came.
     "#timeout:( ^ω^)接続タイムアウトだお", chatclient::FailureKind::kNotLetIn},
    {"ServerSpeaksGarbage",
     [](FakePlatform& f) {
       ConnectStands(f);
       f.Deliver(kClientSocket, std::string("\x06\x00\x01\x00zz", 6));
     },
     "#protocol:(#^ω^)サーバーの言葉が通じないお", chatclient::FailureKind::kProtocol},
};

// A block relayed to the client, and the memo line it gives.
struct Received {
  const char* name;
  std::string payload;  // what the sender put into the block
  const char* shown;
  // Where Windows' own code page 932 table reads the bytes otherwise (it maps a lone 0x80 to
  // U+0080), what the Windows build shows; null when the same.
  const char* shown_on_windows = nullptr;
};

inline void PrintTo(const Received& received, std::ostream* out) {
  *out << received.name;
}

inline const Received kReceivedBlocks[] = {
    {"Ascii", TextBlock("hi"), "hi"},
    {"EmptyLine", TextBlock(""), ""},
    {"CodePage932", TextBlock("\x93\xFA\x96\x7B\x8C\xEA"), "日本語"},
    {"HalfWidthKana", TextBlock("\xCB\xDE\xB7\xCB\xDE\xB7"), "ﾋﾞｷﾋﾞｷ"},
    {"InvalidBytesBecomeReplacementCharacters",
     TextBlock("A\x80"
               "B\x82"),
     "A\xEF\xBF\xBD"
     "B\xEF\xBF\xBD",
     "A\xC2\x80"
     "B\xEF\xBF\xBD"},
    {"BytesAfterTheTextAreIgnored", Le32(1) + "ab", "a"},
    // Blocks that are not "t" blocks: never read past the end, show what is there.
    {"EmptyBlock", "", ""},
    {"ShorterThanTheLengthField", std::string("\x05\x00", 2), ""},
    {"AnnouncesMoreThanItHolds", Le32(1000) + "ab", "ab"},
    {"NegativeLength", Le32(-1) + "xy", "xy"},
};

// A line as typed, and its bytes on the wire.
struct Typed {
  const char* typed;
  std::string cp932;
};

inline const Typed kTypedLines[] = {
    {"", ""},  // an empty line is sent too: a "t" block of four zero bytes
    {"日本語", "\x93\xFA\x96\x7B\x8C\xEA"},
    {"ﾋﾞｷ", "\xCB\xDE\xB7"},
};

// The controls' places in client areas of several sizes (pixels at 96 DPI).
struct Resized {
  form::Size client;
  form::Rect memo, button, edit;
};

inline const Resized kResizedClient[] = {
    {{326, 227}, {8, 8, 310, 172}, {245, 187, 75, 25}, {8, 195, 230, 20}},  // design size
    {{426, 327}, {8, 8, 410, 272}, {345, 287, 75, 25}, {8, 295, 330, 20}},
    {{300, 200}, {8, 8, 284, 145}, {219, 160, 75, 25}, {8, 168, 204, 20}},
};

// ---------------------------------------------------------------------------------------------
// The chat client window as people use it: the plain words of each kind of failed join, pastes,
// long lines and lines with characters that code page 932 cannot carry. Texts are UTF-8 (what
// the box holds, what the memo shows), the bytes sent code page 932.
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
  f.PostSocketEvent(kClientSocket, vexlo::kFdConnect, error);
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
         f.Advance(NegotiationTimeout);
       },
       "#timeout:( ^ω^)接続タイムアウトだお", FailureKind::kNotLetIn},
      {"Full", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kClientSocket, ShortFrame(kServerResponse, kPlayerMax));
       },
       "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ", FailureKind::kFull},
      {"OtherVersion", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kClientSocket, ValueFrame(kServerResponse, 0, 1));
         f.Deliver(kClientSocket, ShortFrame(kServerResponse, kVersionMismatch));
       },
       "#version:(;^ω^)Vexloのバージョンが違うお", FailureKind::kVersion},
      {"NameNotFound", "nosuchhost.local", none, [](FakePlatform&, const Tick&) {},
       "#address:(´・ω・｀)そのアドレスもホスト名もわからないお", FailureKind::kNameNotFound},
      {"ServerClosesDuringTheJoin", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kClientSocket, ValueFrame(kServerResponse, 0, 1));
         f.SetPeerClosed(kClientSocket);
         f.PostSocketEvent(kClientSocket, vexlo::kFdClose);
         f.DispatchAll();
       },
       "#disconnect:(´・ω・｀)サーバーとの接続が切れたお", FailureKind::kDisconnected},
      {"NotTheProtocol", "127.0.0.1", none,
       [](FakePlatform& f, const Tick&) {
         Connect(f);
         f.Deliver(kClientSocket, std::string("\x06\x00\x01\x00zz", 6));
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

// ---------------------------------------------------------------------------------------------
// The server status window.

using Captions = std::array<std::string, 8>;

// What each label says of itself when pointed at (its tooltip), in ID order.
inline const char* const kLabelTips[8] = {
    "ID 0（このサーバー自身）", "ID 1", "ID 2", "ID 3", "ID 4", "ID 5", "ID 6", "ID 7",
};

inline Captions AllOffLineBut(std::initializer_list<std::pair<int, const char*>> online) {
  Captions captions;
  captions.fill("OffLine");
  for (const auto& [id, text] : online) captions[static_cast<std::size_t>(id)] = text;
  return captions;
}

// The clients the test plays against a server window on the fake.
class ServerPeers {
 public:
  explicit ServerPeers(FakePlatform& fake) : fake_(fake) {}

  // Accepts one connection and returns its socket.
  Socket Accept() {
    const Socket s = fake_.NextSocket();
    fake_.QueueIncoming(SockAddrIn{kAfInet, 0, 0x0100007F, {}});
    fake_.PostSocketEvent(kListener, kFdAccept);
    fake_.DispatchAll();
    return s;
  }
  // Takes an accepted client through the whole negotiation.
  void Negotiate(Socket s) {
    fake_.Deliver(s, ShortFrame(kClientRequest, kHello));
    fake_.Deliver(s, ValueFrame(kClientRequest, kVersion, kProtocolVersion));
    fake_.Deliver(s, ShortFrame(kClientRequest, kPlayerInfo));
    fake_.Deliver(s, ShortFrame(kClientRequest, kThankyou));
  }
  Socket Connect() {
    const Socket s = Accept();
    Negotiate(s);
    return s;
  }
  // Chat lines addressed to the server's own ID 0.
  void SendLines(Socket s, int count) {
    for (int k = 0; k < count; ++k)
      fake_.Deliver(s, DataFrame(kClientNotice, 0, 0, TextBlock("line " + std::to_string(k))));
  }
  void Leave(Socket s) {
    fake_.SetPeerClosed(s);
    fake_.PostSocketEvent(s, kFdClose);
    fake_.DispatchAll();
  }

 private:
  FakePlatform& fake_;
};

// A server window as the cases drive it.
class ServerWindow {
 public:
  // One tick of the window's Timer1, then its eight labels' captions.
  virtual Captions Tick() = 0;
  virtual std::int32_t ReceivedCount(int id) = 0;
  virtual TVXNetworkSession& Session() = 0;

 protected:
  ~ServerWindow() = default;
};

// A run of comings, goings and lines against a server window, with what its labels show after
// each tick (checked inside, with EXPECT).
struct ServerCase {
  const char* name;
  std::function<void(ServerPeers&, ServerWindow&)> run;
};

inline void PrintTo(const ServerCase& c, std::ostream* out) {
  *out << c.name;
}

inline const ServerCase kServerCases[] = {
    {"TheServersOwnIdReadsOffLineFromTheFirstTickOn",
     [](ServerPeers& peers, ServerWindow& window) {
       EXPECT_EQ(window.Tick(), AllOffLineBut({}));
       peers.Connect();
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 0"}}));
     }},
    {"CountsTheLinesEachPlayerSentSinceItCameOnLine",
     [](ServerPeers& peers, ServerWindow& window) {
       const Socket first = peers.Connect();   // ID 1
       const Socket second = peers.Connect();  // ID 2
       peers.Connect();                        // ID 3
       peers.SendLines(second, 5);
       peers.SendLines(first, 2);
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 2"}, {2, "OnLine 5"}, {3, "OnLine 0"}}));
       EXPECT_EQ(window.Session().GetDataCount(2), 0);  // taken and thrown away
       peers.SendLines(second, 1);
       window.Tick();
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 2"}, {2, "OnLine 6"}, {3, "OnLine 0"}}));
     }},
    {"APlayerWhoLeftReadsOffLineAndStartsAgainFromZero",
     [](ServerPeers& peers, ServerWindow& window) {
       const Socket s = peers.Connect();
       peers.SendLines(s, 3);
       ASSERT_EQ(window.Tick()[1], "OnLine 3");
       peers.Leave(s);
       EXPECT_EQ(window.Tick(), AllOffLineBut({}));
       EXPECT_EQ(window.ReceivedCount(1), 0);
       peers.Connect();  // takes ID 1 again
       EXPECT_EQ(window.Tick()[1], "OnLine 0");
     }},
    {"TheCountGoesOnWhenTheIdIsTakenAgainBeforeATick",
     [](ServerPeers& peers, ServerWindow& window) {
       const Socket old_player = peers.Connect();
       peers.SendLines(old_player, 3);
       ASSERT_EQ(window.Tick()[1], "OnLine 3");
       peers.SendLines(old_player, 4);  // dropped with its slot, never counted
       peers.Leave(old_player);
       const Socket new_player = peers.Connect();
       ASSERT_TRUE(window.Session().IsPlayerReady(1));
       peers.SendLines(new_player, 2);
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 5"}}));
     }},
    {"LinesFromAPlayerBeyondIdSevenAreDroppedUncounted",
     [](ServerPeers& peers, ServerWindow& window) {
       // Eight connections take IDs 1..8; the first seven go before the eighth says hello.
       std::vector<Socket> waiting;
       for (int k = 0; k < 8; ++k) waiting.push_back(peers.Accept());
       for (int k = 0; k < 7; ++k) peers.Leave(waiting[static_cast<std::size_t>(k)]);
       peers.Negotiate(waiting.back());
       ASSERT_TRUE(window.Session().IsPlayerReady(8));
       peers.SendLines(waiting.back(), 4);
       ASSERT_EQ(window.Session().GetDataCount(8), 4);
       EXPECT_EQ(window.Tick(), AllOffLineBut({}));
       EXPECT_EQ(window.Session().GetDataCount(8), 0);
     }},
};

}  // namespace vexlo::window_cases
