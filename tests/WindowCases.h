// The cases that the window tests of both toolkits run, Qt's offscreen and Win32's under wine:
// each toolkit's test gives a small driver of its own window (ClientWindow, ServerWindow: what a
// user does to it and what it shows) and runs every case of ClientCases() and kServerCases
// against it, so that the two windows are held to the same behaviour by one table instead of two
// copies. What only one toolkit's window does stays in that toolkit's test. Texts are UTF-8, as
// the windows take them; the frames are those of WireBytes.h, the platform the fake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FakePlatform.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/ChatLines.h"
#include "chat/FailureWords.h"
#include "forms/ChatBox.h"
#include "forms/ClientForm.h"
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
      {"OtherLineBreaks", "abc\u2028def\u0085ghi\u2029", "abc def ghi"},  // LS, NEL, PS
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
// The chat client window as the cases drive it: what a user does to it and what it shows, texts
// in UTF-8. Each toolkit's test implements it over its own window on the fake platform, a fresh
// window for every case.

// The chat window's controls, by their components' names.
enum class ClientControl { kMemo1, kButton1, kEdit1 };

// Keys as the keyboard sends them to whichever control has the focus, and the modifiers held
// with them.
enum class Key { kTab, kPageUp, kPageDown, kHome, kEnd, kDown };
enum Modifier : unsigned { kPlain = 0, kShift = 1, kCtrl = 2 };

inline bool SameSize(form::Size a, form::Size b) {
  return a.width == b.width && a.height == b.height;
}

class ClientWindow {
 public:
  // On screen: Qt's window shows when asked, the Win32 test's window always is. Active too:
  // focus, scroll bars and notes need it.
  virtual void Show() = 0;
  virtual void ShowActive() = 0;

  // What a user does. Type replaces the edit box's whole text; Click presses the button as a
  // program does, MouseClick as the mouse does (the button takes the focus first).
  virtual void Type(const std::string& text) = 0;
  virtual void Click() = 0;
  virtual void MouseClick() = 0;
  virtual void PressEnter() = 0;                        // in the edit box
  virtual void PressEnterInFocus() = 0;                 // in whichever control has the focus
  virtual void TypeKeys(const std::string& ascii) = 0;  // into whichever control has the focus
  virtual void FocusButton() = 0;
  virtual void FocusBox() = 0;
  virtual void PressSpaceOnButton() = 0;
  // The key pressed and let go in whichever control has the focus, with the modifiers held;
  // the window's own loop handles it as it would the keyboard's (Tab moves the focus).
  virtual void PressKey(Key key, unsigned modifiers = kPlain) = 0;
  // The text pasted into the edit box through the clipboard; whether it was.
  virtual bool Paste(const std::string& text) = 0;
  virtual void ResizeClient(form::Size size) = 0;
  virtual void ResizeBy(int height) = 0;  // the client area's height
  virtual void Close() = 0;               // as the user closes it
  virtual void Free() = 0;                // the window object freed; nothing else is asked then
  // The window freed and the program started again for the same user: a new window.
  virtual void Restart() = 0;
  // The same with an address on the program's command line.
  virtual void RestartWith(const std::string& address) = 0;

  // One tick of Timer1, called directly.
  virtual void Tick() = 0;
  // The window's own loop runs (its timers too) until done() or some seconds; whether done().
  virtual bool WaitFor(const std::function<bool()>& done) = 0;
  // The toolkit does what it does after a change from its loop (Qt's layout of the memo).
  virtual void LetItLayOut() = 0;
  // A note that shows now is hidden (Qt's tooltip stays until then).
  virtual void HideNote() = 0;

  // What it shows.
  virtual std::string Title() = 0;
  virtual std::string Caption() = 0;  // the button's
  virtual bool ButtonEnabled() = 0;
  virtual bool TimerOn() = 0;
  virtual bool Joined() = 0;
  virtual bool HasSession() = 0;
  virtual bool Gone() = 0;  // closed: no longer on screen
  virtual std::vector<std::string> Memo() = 0;
  virtual std::string Box() = 0;
  virtual std::string SelectedInBox() = 0;
  virtual int BoxUnits() = 0;      // the box's length in UTF-16 code units
  virtual int BoxLimit() = 0;      // the most it holds, in the same
  virtual std::string Note() = 0;  // the note at the box while it shows, or empty
  virtual bool FocusInBox() = 0;
  // The name a screen reader gives the control: Qt's accessible name; in Win32 what the
  // standard accessibility proxy reads (a button's caption, an edit control's label: the static
  // control just before it).
  virtual std::string AccessibleName(ClientControl control) = 0;
  // The window becomes the active one, or another window does.
  virtual void Activate(bool active) = 0;
  // How often the window has asked for the user's attention.
  virtual int AttentionAsked() = 0;
  // The component that has the focus ("Memo1", "Button1", "Edit1"), empty for none of them.
  virtual std::string Focused() = 0;
  // The window, given the focus, hands it to the edit box: typing starts with the address.
  virtual bool FocusGoesToTheBox() = 0;
  // Which control FindComponent(name) gives ("Memo1", "Button1", "Edit1"), empty for none.
  virtual std::string ComponentFound(const std::string& name) = 0;
  virtual form::Size ClientSize() = 0;
  virtual form::Rect PlaceOf(ClientControl control) = 0;
  // The memo's scroll bars: its first visible line and the last it can be, the reader dragging
  // the thumb; the view's left edge, and whether there is anything to scroll to across.
  virtual int Top() = 0;
  virtual int MaxTop() = 0;
  virtual void ScrollTo(int top) = 0;
  virtual int Left() = 0;
  virtual bool ScrollsAcross() = 0;
  virtual void ScrollAcross(int left) = 0;
  // The reader selects the memo's line of that index; the selected text.
  virtual void SelectLine(int line) = 0;
  virtual std::string Selected() = 0;
  // The memo's view height, and a line's height and the width of "あ" in its font (pixels).
  virtual int MemoViewHeight() = 0;
  virtual int LineHeight() = 0;
  virtual int WideCharWidth() = 0;

 protected:
  ~ClientWindow() = default;
};

// The server's side of a chat client window's session, played on the fake, and the reading of
// the window that the cases share.
class ClientPlay {
 public:
  ClientPlay(FakePlatform& fake_platform, ClientWindow& client_window)
      : fake(fake_platform), window(client_window) {}

  void ClickJoin(const std::string& address = "127.0.0.1") {
    window.Type(address);
    window.Click();
  }
  void CompleteConnect(std::uint16_t error = 0) {
    fake.PostSocketEvent(kClientSocket, kFdConnect, error);
    fake.DispatchAll();
  }
  // The server's side of the negotiation up to (not including) its thank-you answer.
  void NegotiateUpToThankyou(int own_id, std::initializer_list<int> others) {
    fake.Deliver(kClientSocket, ValueFrame(kServerResponse, 0, own_id));
    fake.Deliver(kClientSocket, ShortFrame(kServerResponse, 1));
    for (int other : others) fake.Deliver(kClientSocket, ValueFrame(kServerResponse, 2, other));
    fake.Deliver(kClientSocket, ValueFrame(kServerResponse, 2, 0));
  }
  void Thank() { fake.Deliver(kClientSocket, ShortFrame(kServerResponse, 3)); }
  // Start to joined, as own_id, with the other players already negotiated.
  void Join(int own_id, std::initializer_list<int> others) {
    ClickJoin();
    CompleteConnect();
    NegotiateUpToThankyou(own_id, others);
    Thank();
    window.Tick();
    ASSERT_TRUE(window.Joined());
    Sent().clear();
  }
  // A chat line relayed by the server from player `from`.
  void Relay(int from, const std::string& payload) {
    fake.Deliver(kClientSocket, DataFrame(kServerNotice, from, 0, payload));
  }
  // count lines from player 2, one per tick.
  void ReceiveLines(int count, const std::string& prefix = "line ") {
    for (int k = 0; k < count; ++k) {
      Relay(2, TextBlock(prefix + std::to_string(k)));
      window.Tick();
    }
  }
  void ServerGoesAway() {
    fake.SetPeerClosed(kClientSocket);
    fake.PostSocketEvent(kClientSocket, kFdClose);
    fake.DispatchAll();
  }
  std::string& Sent() { return fake.Sent(kClientSocket); }
  std::string Log() { return Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]); }

  void ExpectState(const char* caption, bool enabled, bool timer_on) {
    EXPECT_EQ(window.Caption(), caption);
    EXPECT_EQ(window.ButtonEnabled(), enabled);
    EXPECT_EQ(window.TimerOn(), timer_on);
  }
  // What a failed join shows: the session's text, the plain words, the restart hint.
  static std::vector<std::string> FailedLines(const char* error_text,
                                              chatclient::FailureKind kind) {
    return {error_text, chatclient::FailureWords(kind), "再起動してちょ"};
  }
  // What one line sent with tag 0 to IDs 0 and 1 (a client of ID 1 alone with the server) is.
  static std::string SentToBoth(const std::string& cp932) {
    return DataFrame(kClientNotice, 0, 0, TextBlock(cp932)) +
           DataFrame(kClientNotice, 1, 0, TextBlock(cp932));
  }

  FakePlatform& fake;
  ClientWindow& window;
};

// One case: a run against a fresh window, checked inside (with EXPECT).
struct ClientCase {
  std::string name;
  std::function<void(ClientPlay&)> run;
};

inline void PrintTo(const ClientCase& c, std::ostream* out) {
  *out << c.name;
}

using MemoLines = std::vector<std::string>;

// The cases of both toolkits' chat client windows, the rows of the tables above among them.
inline std::vector<ClientCase> ClientCases() {
  using chatclient::FailureKind;
  std::vector<ClientCase> cases = {
      // Every control by keyboard: Tab goes round the controls in their tab order (the memo,
      // the button, the box), Shift+Tab the other way, and the memo, read-only, lets the focus
      // go on, with and without lines in it.
      {"TabAndShiftTabGoRoundTheHistoryTheButtonAndTheBox",
       [](ClientPlay& p) {
         p.window.ShowActive();
         const auto round = [&p](const char* when) {
           p.window.FocusBox();
           struct Step {
             unsigned modifiers;
             const char* focused;
           };
           const Step steps[] = {{kPlain, "Memo1"}, {kPlain, "Button1"}, {kPlain, "Edit1"},
                                 {kPlain, "Memo1"}, {kShift, "Edit1"},   {kShift, "Button1"},
                                 {kShift, "Memo1"}, {kShift, "Edit1"}};
           for (const Step& step : steps) {
             p.window.PressKey(Key::kTab, step.modifiers);
             EXPECT_EQ(p.window.Focused(), step.focused)
                 << when << (step.modifiers == kShift ? ", Shift+Tab" : ", Tab");
           }
         };
         round("at the start");
         p.Join(1, {2});
         p.ReceiveLines(5);
         round("with lines");
         EXPECT_EQ(p.window.Memo().size(), 5u);  // Tab wrote nothing into the memo
         EXPECT_TRUE(p.Sent().empty());          // nor pressed the button
       }},
      {"TheHistoryIsReadAndSelectedWithTheKeys",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(60);
         ASSERT_GT(p.window.MaxTop(), 0);
         p.window.FocusBox();
         p.window.PressKey(Key::kTab);
         ASSERT_EQ(p.window.Focused(), "Memo1");
         p.window.PressKey(Key::kHome, kCtrl);
         EXPECT_EQ(p.window.Top(), 0);
         // A line selected with the keys is there to be copied.
         p.window.PressKey(Key::kEnd, kShift);
         EXPECT_EQ(p.window.Selected(), "line 0");
         // The arrow keys go down the lines, and the view with them.
         for (int k = 0; k < 59; ++k) p.window.PressKey(Key::kDown);
         EXPECT_GT(p.window.Top(), 0);
         p.window.PressKey(Key::kHome);
         p.window.PressKey(Key::kEnd, kShift);
         EXPECT_EQ(p.window.Selected(), "line 59");
         EXPECT_EQ(p.window.Memo().size(), 60u);
         EXPECT_EQ(p.window.Memo().back(), "line 59");
         EXPECT_EQ(p.window.Focused(), "Memo1");
       }},
      // Named for screen readers: the history is the chat, the button says what it does now, and
      // the box is for the address until the join has completed, then for the line.
      {"EveryControlIsNamedForScreenReadersInEveryState",
       [](ClientPlay& p) {
         struct Names {
           const char* memo;
           const char* button;
           const char* box;
         };
         const auto expect = [&p](const Names& names, const char* when) {
           EXPECT_EQ(p.window.AccessibleName(ClientControl::kMemo1), names.memo) << when;
           EXPECT_EQ(p.window.AccessibleName(ClientControl::kButton1), names.button) << when;
           EXPECT_EQ(p.window.AccessibleName(ClientControl::kEdit1), names.box) << when;
         };
         expect({"チャット", "接続", "サーバーのアドレス"}, "at the start");
         p.ClickJoin();
         expect({"チャット", "接続中", "サーバーのアドレス"}, "joining");
         p.CompleteConnect();
         p.NegotiateUpToThankyou(1, {});
         p.Thank();
         p.window.Tick();
         ASSERT_TRUE(p.window.Joined());
         expect({"チャット", "発言", "発言"}, "joined");
         p.ServerGoesAway();
         p.window.Tick();
         expect({"チャット", "失敗", "サーバーのアドレス"}, "failed");
       }},
      // A nudge from the background: lines from another player while the window is not active
      // ask for attention once for the burst, until the window is active again; never one's own
      // lines, never while active.
      {"LinesFromOthersInTheBackgroundAskForAttentionOncePerBurst",
       [](ClientPlay& p) {
         p.window.Show();
         p.Join(1, {2, 3});
         struct Step {
           const char* what;
           bool active;
           std::vector<int> senders;  // one line each, shown at one tick
           int asked;                 // how often the window has asked so far
         };
         const Step steps[] = {
             {"another's line while active", true, {2}, 0},
             {"one's own line in the background", false, {1}, 0},
             {"another's line in the background", false, {2}, 1},
             {"more of the same burst", false, {2, 3}, 1},
             {"one's own and another's in the same burst", false, {1, 3}, 1},
             {"active again: the burst is over", true, {}, 1},
             {"another's line in the background again", false, {3}, 2},
             {"active again", true, {}, 2},
             {"one's own and another's at one tick in the background", false, {1, 2}, 3},
         };
         int lines = 0;
         for (const Step& step : steps) {
           p.window.Activate(step.active);
           for (int from : step.senders)
             p.Relay(from, TextBlock("line " + std::to_string(lines++)));
           p.window.Tick();
           EXPECT_EQ(p.window.AttentionAsked(), step.asked) << step.what;
         }
         EXPECT_EQ(p.window.Memo().size(), static_cast<std::size_t>(lines));
       }},
      // The last address that joined is remembered for the user: at the next start it stands in
      // the box, selected, so that Enter joins it again and typing replaces it.
      {"TheLastAddressThatJoinedStandsSelectedInTheBoxAtTheNextStart",
       [](ClientPlay& p) {
         p.window.Restart();
         EXPECT_EQ(p.window.Box(), "");  // nothing joined yet
         p.Join(1, {});                  // 127.0.0.1
         p.window.Restart();
         EXPECT_EQ(p.window.Box(), "127.0.0.1");
         EXPECT_EQ(p.window.SelectedInBox(), "127.0.0.1");
         p.ExpectState("接続", true, false);
         EXPECT_FALSE(p.window.Joined());
         EXPECT_TRUE(p.fake.CallTexts("connect").size() == 1u);  // standing there joins nothing
         // An address on the command line stands there instead, and is not kept until it joins.
         p.window.RestartWith("10.0.0.5");
         EXPECT_EQ(p.window.Box(), "10.0.0.5");
         EXPECT_EQ(p.window.SelectedInBox(), "10.0.0.5");
         p.window.Restart();
         EXPECT_EQ(p.window.Box(), "127.0.0.1");
       }},
      {"AJoinThatFailsOrIsStillUnderWayIsNotRemembered",
       [](ClientPlay& p) {
         p.ClickJoin("127.0.0.9");
         p.CompleteConnect(10061);
         p.window.Tick();
         ASSERT_EQ(p.window.Caption(), "失敗");
         p.window.Restart();
         EXPECT_EQ(p.window.Box(), "") << "failed";
         p.ClickJoin("127.0.0.8");
         p.window.Tick();
         ASSERT_EQ(p.window.Caption(), "接続中");
         p.window.Restart();
         EXPECT_EQ(p.window.Box(), "") << "under way";
       }},
      {"PageUpAndPageDownInTheBoxScrollTheHistoryAndCtrlEndGoesToTheNewestLine",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(60);
         const int bottom = p.window.MaxTop();
         ASSERT_GT(bottom, 0);
         ASSERT_EQ(p.window.Top(), bottom);
         p.window.FocusBox();
         p.window.Type("draft");
         p.window.PressKey(Key::kPageUp);
         const int one_page_up = p.window.Top();
         EXPECT_LT(one_page_up, bottom);
         p.window.PressKey(Key::kPageUp);
         EXPECT_LT(p.window.Top(), one_page_up);
         p.window.PressKey(Key::kPageDown);
         EXPECT_EQ(p.window.Top(), one_page_up);
         // A reader paging up keeps the place while lines come in.
         p.ReceiveLines(2, "more ");
         EXPECT_EQ(p.window.Top(), one_page_up);
         // End alone is the box's; Ctrl+End takes the history to its newest line, which it then
         // follows again.
         p.window.PressKey(Key::kEnd);
         EXPECT_EQ(p.window.Top(), one_page_up);
         p.window.PressKey(Key::kEnd, kCtrl);
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());
         p.ReceiveLines(2, "last ");
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());
         EXPECT_EQ(p.window.Memo().back(), "last 1");
         // The box kept the focus and its text, and nothing was sent.
         EXPECT_EQ(p.window.Focused(), "Edit1");
         EXPECT_EQ(p.window.Box(), "draft");
         EXPECT_TRUE(p.Sent().empty());
       }},
      {"StartsWithTheJoinButtonAndTheTimerOff",
       [](ClientPlay& p) {
         EXPECT_EQ(p.window.Title(), "Vexlo Chat 蔵");
         p.ExpectState("接続", true, false);
         EXPECT_FALSE(p.window.Joined());
         EXPECT_TRUE(p.window.HasSession());
         EXPECT_TRUE(p.window.Memo().empty());
         EXPECT_EQ(p.window.Box(), "");
         EXPECT_TRUE(p.fake.CallTexts("socket").empty());  // nothing is joined before the click
         EXPECT_TRUE(p.window.FocusGoesToTheBox());
         for (const char* name : {"Memo1", "Button1", "Edit1"})
           EXPECT_EQ(p.window.ComponentFound(name), name);
         EXPECT_EQ(p.window.ComponentFound("Label1"), "");
       }},
      {"ControlsKeepToTheirAnchoredEdgesWhenTheWindowGrowsOrShrinks",
       [](ClientPlay& p) {
         p.window.Show();
         for (const Resized& c : kResizedClient) {
           p.window.ResizeClient(c.client);
           ASSERT_TRUE(p.window.WaitFor([&] { return SameSize(p.window.ClientSize(), c.client); }));
           EXPECT_EQ(p.window.PlaceOf(ClientControl::kMemo1), c.memo)
               << c.client.width << "x" << c.client.height;
           EXPECT_EQ(p.window.PlaceOf(ClientControl::kButton1), c.button);
           EXPECT_EQ(p.window.PlaceOf(ClientControl::kEdit1), c.edit);
         }
       }},
      {"ClickJoinsTheTypedAddressAndWaits",
       [](ClientPlay& p) {
         p.ClickJoin("127.0.0.1");
         // Port 47624 and 127.0.0.1, both in network byte order.
         EXPECT_EQ(p.fake.CallTexts("connect"),
                   std::vector<std::string>{"connect(100,2,2234,16777343,16)"});
         p.ExpectState("接続中", false, true);
         EXPECT_EQ(p.window.Box(), "");
         EXPECT_FALSE(p.window.Joined());
         // A tick with neither an error nor a ready server changes nothing.
         p.CompleteConnect();
         p.window.Tick();
         p.ExpectState("接続中", false, true);
         EXPECT_TRUE(p.window.Memo().empty());
       }},
      {"BecomesJoinedAtTheFirstTickAfterTheNegotiationIsComplete",
       [](ClientPlay& p) {
         p.ClickJoin();
         p.CompleteConnect();
         p.NegotiateUpToThankyou(2, {1});
         p.window.Tick();
         p.ExpectState("接続中", false, true);  // ID and list, but no thank-you yet
         EXPECT_FALSE(p.window.Joined());
         p.Thank();
         EXPECT_FALSE(p.window.Joined());  // the window learns it at its tick
         p.window.Tick();
         p.ExpectState("発言", true, true);
         EXPECT_TRUE(p.window.Joined());
         EXPECT_TRUE(p.window.Memo().empty());
       }},
      {"TheRunningTimerDrivesTheJoin",
       [](ClientPlay& p) {
         p.ClickJoin();
         p.CompleteConnect();
         p.NegotiateUpToThankyou(1, {});
         p.Thank();
         EXPECT_TRUE(p.window.WaitFor([&] { return p.window.Joined(); }));
         EXPECT_EQ(p.window.Caption(), "発言");
       }},
      {"AConnectThatFailsAtOnceFailsAtTheNextTick",
       [](ClientPlay& p) {
         p.fake.Script("connect", -1, 10051);  // unreachable at once: no connect timer runs
         p.ClickJoin();
         p.window.Tick();
         p.ExpectState("失敗", false, false);
         EXPECT_EQ(p.window.Memo(),
                   ClientPlay::FailedLines("#WSAERROR:(#^ω^)WinSockError10051だお・・・",
                                           FailureKind::kUnreachable));
       }},
      {"EnterJoinsLikeAClick",
       [](ClientPlay& p) {
         p.window.Show();
         p.window.Type("127.0.0.1");
         p.window.PressEnter();
         EXPECT_EQ(p.fake.CallTexts("connect").size(), 1u);
         p.ExpectState("接続中", false, true);
         EXPECT_EQ(p.window.Box(), "");
       }},
      {"EnterDoesNothingWhileTheButtonIsDisabled",
       [](ClientPlay& p) {
         p.window.Show();
         p.ClickJoin();
         p.window.Type("typed while joining");
         p.window.PressEnter();
         EXPECT_EQ(p.fake.CallTexts("socket").size(), 1u);  // no second join
         EXPECT_EQ(p.window.Box(), "typed while joining");
       }},
      {"EnterSendsTheLineOnceJoined",
       [](ClientPlay& p) {
         p.window.Show();
         p.Join(1, {});
         p.window.Type("hi");
         p.window.PressEnter();
         // To ID 0 (the server) and ID 1 (the sender itself).
         EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth("hi"));
         EXPECT_EQ(p.window.Box(), "");
       }},
      {"ALineGoesToEveryReadyIdFromZeroToSevenInOrder",
       [](ClientPlay& p) {
         p.Join(2, {1, 9});
         p.window.Type("hi");
         p.window.Click();
         const std::string frame_for_0(
             "\x10\x00\x0A\x00\x00\x00\x00\x00\x02\x00\x00\x00\x68\x69\xFF\xFF", 16);
         std::string frame_for_1 = frame_for_0;
         frame_for_1[3] = 1;
         std::string frame_for_2 = frame_for_0;
         frame_for_2[3] = 2;
         EXPECT_EQ(p.Sent(), frame_for_0 + frame_for_1 + frame_for_2);  // never to ID 9
         EXPECT_EQ(p.window.Box(), "");
       }},
      {"PlayersBeyondSevenAreNeverAddressed",
       [](ClientPlay& p) {
         p.Join(8, {1});
         p.window.Type("x");
         p.window.Click();
         EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth("x"));
       }},
      {"TextGoesOnTheWireAsCodePage932",
       [](ClientPlay& p) {
         p.Join(1, {});
         for (const Typed& c : kTypedLines) {
           p.Sent().clear();
           p.window.Type(c.typed);
           p.window.Click();
           EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth(c.cp932)) << c.typed;
         }
       }},
      {"AHostNameThatDoesNotResolveFailsWithTheAddressText",
       [](ClientPlay& p) {
         p.ClickJoin("nosuchhost.local");
         p.window.Tick();
         p.ExpectState("失敗", false, false);
         EXPECT_EQ(p.window.Memo(), ClientPlay::FailedLines(
                                        "#address:(´・ω・｀)そのアドレスもホスト名もわからないお",
                                        FailureKind::kNameNotFound));
       }},
      {"AServerThatGoesAwayAfterTheJoinIsShownAtTheNextTick",
       [](ClientPlay& p) {
         p.Join(1, {2});
         p.Relay(2, TextBlock("last words"));
         p.ServerGoesAway();
         p.window.Tick();
         p.ExpectState("失敗", false, false);
         EXPECT_EQ(p.window.Memo(),
                   ClientPlay::FailedLines("#disconnect:(´・ω・｀)サーバーとの接続が切れたお",
                                           FailureKind::kDisconnected));
       }},
      {"ALineTypedAfterTheServerWentAwayIsNotTakenAndTheWindowSaysWhy",
       [](ClientPlay& p) {
         p.Join(1, {});
         p.ServerGoesAway();
         p.window.Type("anyone?");
         p.window.Click();  // before the next tick
         EXPECT_TRUE(p.Sent().empty());
         EXPECT_EQ(p.window.Box(), "anyone?");  // kept, not swallowed
         p.ExpectState("失敗", false, false);
         EXPECT_EQ(p.window.Memo().size(), 3u);
         p.window.PressEnter();
         EXPECT_EQ(p.window.Memo().size(), 3u);
       }},
      {"ALineLongerThanTheMemoShowsIsCutWithAMark",
       [](ClientPlay& p) {
         p.Join(1, {2});
         p.Relay(2, TextBlock(std::string(65521, 'a')));
         p.Relay(2, TextBlock(std::string(2000, 'b')));
         p.Relay(2, TextBlock("\x82\xA0" + std::string(2001, 'c')));  // "あ" first: 2,002
         for (int k = 0; k < 3; ++k) p.window.Tick();
         EXPECT_EQ(p.window.Memo(),
                   (MemoLines{std::string(2000, 'a') + "…（以下略）", std::string(2000, 'b'),
                              "あ" + std::string(1999, 'c') + "…（以下略）"}));
       }},
      {"ShowsEveryWaitingLineInRoundsOfAscendingPlayerId",
       [](ClientPlay& p) {
         p.Join(2, {1, 3});
         p.Relay(3, TextBlock("c1"));
         p.Relay(1, TextBlock("a1"));
         p.Relay(3, TextBlock("c2"));
         p.Relay(1, TextBlock("a2"));
         p.Relay(3, TextBlock("c3"));
         // A round of one line per player, in ascending ID, then the next round, all at one
         // tick.
         const MemoLines expected{"a1", "c1", "a2", "c2", "c3"};
         p.window.Tick();
         EXPECT_EQ(p.window.Memo(), expected);
         p.window.Tick();
         EXPECT_EQ(p.window.Memo(), expected);
       }},
      {"ABurstBeyondATicksBoundShowsAtTheNextTick",
       [](ClientPlay& p) {
         p.Join(2, {1, 3});
         const std::size_t burst = chatclient::kMostLinesPerTick + 100;
         for (std::size_t k = 0; k < burst; ++k) p.Relay(1, TextBlock("a" + std::to_string(k)));
         p.Relay(3, TextBlock("c0"));
         p.window.Tick();
         // Whole rounds up to the bound: the first with both players, the rest with player 1.
         MemoLines lines = p.window.Memo();
         ASSERT_EQ(lines.size(), chatclient::kMostLinesPerTick);
         EXPECT_EQ(lines[0], "a0");
         EXPECT_EQ(lines[1], "c0");
         EXPECT_EQ(lines[2], "a1");
         p.window.Tick();
         lines = p.window.Memo();
         ASSERT_EQ(lines.size(), burst + 1);
         for (std::size_t k = 1; k < burst; ++k)
           EXPECT_EQ(lines[k + 1], "a" + std::to_string(k)) << k;
       }},
      {"LinesOfAPlayerWhoJoinedLaterAreShownToo",
       [](ClientPlay& p) {
         p.Join(1, {});
         p.fake.Deliver(kClientSocket, ShortFrame(kJoinNotice, 5));
         p.Relay(5, TextBlock("hello from 5"));
         p.window.Tick();
         EXPECT_EQ(p.window.Memo(), MemoLines{"hello from 5"});
       }},
      {"OwnLineIsShownOnlyAfterItCameBackFromTheServer",
       [](ClientPlay& p) {
         p.Join(2, {});
         p.window.Type("echo");
         p.window.Click();
         p.window.Tick();
         EXPECT_TRUE(p.window.Memo().empty());
         p.Relay(2, TextBlock("echo"));
         p.window.Tick();
         EXPECT_EQ(p.window.Memo(), MemoLines{"echo"});
       }},
      {"ClosingBeforeJoiningLogsTheRefusedLeaveAndWritesTheLogOnce",
       [](ClientPlay& p) {
         p.window.Show();
         p.window.Close();
         EXPECT_FALSE(p.window.HasSession());
         EXPECT_TRUE(p.window.Gone());
         ASSERT_EQ(p.fake.Files().count("/fake/bin/Vexlo.txt"), 1u);
         EXPECT_NE(p.Log().find("\t【強制退避】クライアントとして接続中ではないのに"
                                "LeaveSessionを呼び出しました！\r\n"),
                   std::string::npos);
         EXPECT_TRUE(p.Log().ends_with("\tWSACleanup\r\n"));
         p.window.Close();
         p.window.Free();
         EXPECT_EQ(p.fake.CallTexts("writefile").size(), 1u);
       }},
      {"ClosingAfterJoiningLeavesTheSessionBeforeTheLogIsWritten",
       [](ClientPlay& p) {
         p.Join(1, {});
         p.window.Close();
         const auto calls = p.fake.CallTexts();
         const auto closed = std::find(calls.begin(), calls.end(), "closesocket(100)");
         const auto written = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
           return c.starts_with("writefile");
         });
         EXPECT_NE(closed, calls.end());
         EXPECT_LT(closed, written);
         EXPECT_NE(p.Log().find("\t->LeaveSession\r\n"), std::string::npos);
         EXPECT_TRUE(p.Log().ends_with("\tWSACleanup\r\n"));
         EXPECT_FALSE(p.window.TimerOn());  // no tick reaches the freed session
       }},
      {"AWindowFreedWithoutClosingStillLeavesItsSessionAndWritesTheLogOnce",
       [](ClientPlay& p) {
         p.Join(1, {});
         p.window.Free();
         EXPECT_FALSE(p.fake.IsOpen(kClientSocket));
         ASSERT_EQ(p.fake.CallTexts("writefile").size(), 1u);
         EXPECT_NE(p.Log().find("\t->LeaveSession\r\n"), std::string::npos);
         EXPECT_TRUE(p.Log().ends_with("\tWSACleanup\r\n"));
       }},
      {"APasteLongerThanOneChatLineIsKeptWholeAndReportedAtOnce",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {});
         ASSERT_TRUE(p.window.Paste(std::string(70000, 'a')));
         EXPECT_EQ(p.window.BoxUnits(), 70000);
         EXPECT_EQ(p.window.Note(), chatclient::TooLongNote(70000));
         p.window.PressEnter();
         EXPECT_TRUE(p.Sent().empty());
         // Beyond what the box holds the paste is cut, but what is left is still too long:
         // never sent cut.
         p.window.Type("");
         p.window.HideNote();
         ASSERT_TRUE(p.window.Paste(std::string(chatclient::kMaxBoxUnits + 500, 'b')));
         EXPECT_EQ(p.window.BoxUnits(), chatclient::kMaxBoxUnits);
         EXPECT_EQ(p.window.Note(),
                   chatclient::TooLongNote(static_cast<std::size_t>(chatclient::kMaxBoxUnits)));
         p.window.PressEnter();
         EXPECT_TRUE(p.Sent().empty());
       }},
      {"TheFocusIsBackInTheEditBoxAfterTheButtonWasUsed",
       [](ClientPlay& p) {
         p.window.ShowActive();
         // The join button clicked with the mouse.
         p.window.Type("127.0.0.1");
         p.window.MouseClick();
         EXPECT_TRUE(p.window.FocusInBox());
         p.CompleteConnect();
         p.NegotiateUpToThankyou(1, {});
         p.Thank();
         p.window.Tick();
         ASSERT_TRUE(p.window.Joined());
         p.Sent().clear();
         // The send button clicked with the mouse: what is typed next goes into the box, and
         // spaces there do not press the button.
         p.window.Type("first");
         p.window.MouseClick();
         EXPECT_TRUE(p.window.FocusInBox());
         p.Sent().clear();
         p.window.TypeKeys("a b  c");
         EXPECT_EQ(p.window.Box(), "a b  c");
         EXPECT_TRUE(p.Sent().empty());
         // Enter.
         p.window.PressEnterInFocus();
         EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth("a b  c"));
         EXPECT_TRUE(p.window.FocusInBox());
         // The button reached by Tab and pressed with the space bar.
         p.window.FocusButton();
         p.window.Type("by keyboard");
         p.window.PressSpaceOnButton();
         EXPECT_EQ(p.window.Box(), "");
         EXPECT_TRUE(p.window.FocusInBox());
       }},
      {"AnArrivingLineKeepsTheSelectionAndTheScrollPosition",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(60);
         ASSERT_GT(p.window.MaxTop(), 0);
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());  // the view followed to the bottom
         // A reader scrolls up and selects a line.
         p.window.ScrollTo(5);
         ASSERT_EQ(p.window.Top(), 5);
         p.window.SelectLine(7);
         ASSERT_EQ(p.window.Selected(), "line 7");
         p.ReceiveLines(10, "more ");
         EXPECT_EQ(p.window.Top(), 5);
         EXPECT_EQ(p.window.Selected(), "line 7");
         // Back at the bottom, the view follows again.
         p.window.ScrollTo(p.window.MaxTop());
         const int bottom = p.window.MaxTop();
         p.ReceiveLines(3, "last ");
         EXPECT_EQ(p.window.MaxTop(), bottom + 3);
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());
         EXPECT_EQ(p.window.Selected(), "line 7");
       }},
      {"ALongLineLeavesTheViewAtTheLeftEdge",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(1);
         p.Relay(2, TextBlock(std::string(1500, 'x') + "END"));
         p.window.Tick();
         p.window.LetItLayOut();
         EXPECT_TRUE(p.window.ScrollsAcross());  // the scroll bar reaches the long line's end
         EXPECT_EQ(p.window.Left(), 0);
         // A reader who scrolled sideways stays where they are.
         p.window.ScrollAcross(40);
         ASSERT_EQ(p.window.Left(), 40);
         p.ReceiveLines(1, "next ");
         EXPECT_EQ(p.window.Left(), 40);
       }},
      {"TheFailedStateShowsItsLinesFromTheirFirstCharacter",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.ClickJoin("nosuchhost.local");
         p.window.Tick();
         p.window.LetItLayOut();
         EXPECT_EQ(p.window.Left(), 0);
         const MemoLines shown = p.window.Memo();
         ASSERT_EQ(shown.size(), 3u);
         EXPECT_TRUE(shown[0].starts_with("#address:"));
       }},
      {"ShrinkingKeepsTheNewestLineInView",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(40);
         ASSERT_EQ(p.window.Top(), p.window.MaxTop());
         const int before = p.window.MaxTop();
         p.window.ResizeBy(-60);
         ASSERT_TRUE(p.window.WaitFor([&] { return p.window.MaxTop() > before; }));
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());
         // A reader who scrolled up keeps the lines being read.
         p.window.ScrollTo(3);
         p.window.ResizeBy(-20);
         ASSERT_TRUE(p.window.WaitFor([&] { return p.window.MaxTop() > before + 2; }));
         EXPECT_EQ(p.window.Top(), 3);
       }},
      {"AReaderAtTheTopFollowsOnceTheWindowGrewToShowEveryLine",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.Join(1, {2});
         p.ReceiveLines(12);
         p.window.ScrollTo(0);
         ASSERT_GT(p.window.MaxTop(), 0);
         p.window.ResizeBy(300);  // every line in view: top and bottom at once
         ASSERT_TRUE(p.window.WaitFor([&] { return p.window.MaxTop() == 0; }));
         p.window.ResizeBy(-300);
         ASSERT_TRUE(p.window.WaitFor([&] { return p.window.MaxTop() > 0; }));
         EXPECT_EQ(p.window.Top(), p.window.MaxTop());
       }},
      {"AtItsMinimumSizeEveryControlIsUsable",
       [](ClientPlay& p) {
         p.window.ShowActive();
         p.window.ResizeClient({50, 50});
         const form::Size smallest{chatclient::kMinWidth, chatclient::kMinHeight};
         ASSERT_TRUE(p.window.WaitFor([&] { return SameSize(p.window.ClientSize(), smallest); }));
         const form::Rect memo = p.window.PlaceOf(ClientControl::kMemo1);
         const form::Rect button = p.window.PlaceOf(ClientControl::kButton1);
         const form::Rect edit = p.window.PlaceOf(ClientControl::kEdit1);
         const auto inside = [&](const form::Rect& r) {
           return r.left >= 0 && r.top >= 0 && r.left + r.width <= smallest.width &&
                  r.top + r.height <= smallest.height;
         };
         const auto apart = [](const form::Rect& a, const form::Rect& b) {
           return a.left + a.width <= b.left || b.left + b.width <= a.left ||
                  a.top + a.height <= b.top || b.top + b.height <= a.top;
         };
         EXPECT_TRUE(inside(memo) && inside(button) && inside(edit));
         EXPECT_TRUE(apart(memo, button));
         EXPECT_TRUE(apart(memo, edit));
         EXPECT_TRUE(apart(button, edit));
         EXPECT_EQ(button.width, 75);
         EXPECT_EQ(button.height, 25);
         // Three lines between the memo's scroll bars, some eight Japanese characters in the box.
         EXPECT_GE(p.window.MemoViewHeight(), 3 * p.window.LineHeight());
         EXPECT_GE(edit.width, 15 * p.window.WideCharWidth() / 2);
       }},
      {"TheEditBoxHoldsAWholeChatLine",
       [](ClientPlay& p) { EXPECT_EQ(p.window.BoxLimit(), chatclient::kMaxBoxUnits); }},
  };

  for (const Failure& f : kJoinFailures) {
    cases.push_back({std::string("ShowsTheErrorAndStaysFailed_") + f.name, [f](ClientPlay& p) {
                       p.ClickJoin();
                       f.cause(p.fake);
                       p.ExpectState("接続中", false, true);  // not before the tick
                       p.window.Tick();
                       p.ExpectState("失敗", false, false);
                       EXPECT_EQ(p.window.Memo(), ClientPlay::FailedLines(f.text, f.kind));
                       EXPECT_FALSE(p.window.Joined());
                       // The failed state is final: neither a click, nor Enter, nor a stray
                       // tick changes it.
                       const auto sockets = p.fake.CallTexts("socket").size();
                       p.window.Type("127.0.0.1");
                       p.window.Click();
                       p.window.PressEnter();
                       p.window.Tick();
                       p.ExpectState("失敗", false, false);
                       EXPECT_EQ(p.fake.CallTexts("socket").size(), sockets);
                       EXPECT_EQ(p.window.Memo().size(), 3u);
                     }});
  }
  for (const FailureCase& c : FailureCases()) {
    cases.push_back({std::string("ShowsThePlainWords_") + c.name, [c](ClientPlay& p) {
                       if (c.before) c.before(p.fake);
                       p.ClickJoin(c.address);
                       c.cause(p.fake, [&p] { p.window.Tick(); });
                       p.window.Tick();
                       p.ExpectState("失敗", false, false);
                       // The design's two lines keep their bytes and their order.
                       EXPECT_EQ(p.window.Memo(), ClientPlay::FailedLines(c.error_text, c.kind));
                     }});
  }
  for (const Received& block : kReceivedBlocks) {
    cases.push_back({std::string("ShowsTheBlockAsOneLine_") + block.name, [block](ClientPlay& p) {
                       p.Join(2, {1});
                       p.Relay(1, block.payload);
                       // The line after it is shown whole and on its own line.
                       p.Relay(1, TextBlock("next"));
                       p.window.Tick();
                       p.window.Tick();
#ifdef _WIN32
                       const char* shown =
                           block.shown_on_windows != nullptr ? block.shown_on_windows : block.shown;
#else
                       const char* shown = block.shown;
#endif
                       EXPECT_EQ(p.window.Memo(), (MemoLines{shown, "next"}));
                     }});
  }
  for (const PasteCase& c : PasteCases()) {
    cases.push_back({std::string("ThePastedBoxShowsWhatIsSent_") + c.name, [c](ClientPlay& p) {
                       p.window.ShowActive();
                       p.Join(1, {});
                       ASSERT_TRUE(p.window.Paste(c.pasted));
                       EXPECT_EQ(p.window.Box(), c.shown);
                       p.window.PressEnter();
                       EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth(Utf8ToCp932(c.shown)));
                       EXPECT_EQ(p.window.Box(), "");
                     }});
  }
  for (const LineCase& c : LineCases()) {
    cases.push_back({std::string("SendsWhatFitsAndSaysWhatHappened_") + c.name, [c](ClientPlay& p) {
                       p.window.ShowActive();
                       p.Join(1, {});
                       const std::string typed = c.typed();
                       p.window.Type(typed);
                       ASSERT_EQ(p.window.Box(), typed);  // the box holds it whole
                       p.window.HideNote();
                       p.window.PressEnter();
                       if (c.sent) {
                         EXPECT_EQ(p.Sent(), ClientPlay::SentToBoth(Utf8ToCp932(typed)));
                         EXPECT_EQ(p.window.Box(), "");
                       } else {
                         EXPECT_TRUE(p.Sent().empty());
                         EXPECT_EQ(p.window.Box(), typed);  // kept, to be shortened
                       }
                       EXPECT_EQ(p.window.Note(), c.note);
                       EXPECT_TRUE(p.window.FocusInBox());
                       EXPECT_TRUE(p.window.Memo().empty());  // notes are not chat lines
                     }});
  }
  return cases;
}

inline std::string ClientCaseName(const ::testing::TestParamInfo<ClientCase>& row) {
  return row.param.name;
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

// A server window as the cases drive it and read it back, one per toolkit over its own window on
// the fake platform, a fresh window for every case.
class ServerWindow {
 public:
  // One tick of the window's Timer1, then its eight labels' captions.
  virtual Captions Tick() = 0;
  virtual Captions Labels() = 0;  // without a tick
  virtual std::int32_t ReceivedCount(int id) = 0;
  virtual TVXNetworkSession& Session() = 0;
  virtual bool HasSession() = 0;

  virtual std::string Title() = 0;
  virtual bool TimerOn() = 0;
  // What the label of that ID says of itself when pointed at.
  virtual std::string TipOf(int id) = 0;
  // Where the label of that ID stands in the client area, and whether it shows its whole text.
  virtual form::Rect PlaceOf(int id) = 0;
  virtual bool ShowsItsWholeText(int id) = 0;
  virtual form::Size ClientSize() = 0;
  virtual bool Resizable() = 0;

  // The window's own loop runs (its timers too) until done() or some seconds; whether done().
  virtual bool WaitFor(const std::function<bool()>& done) = 0;
  virtual void Show() = 0;   // on screen: Qt's window shows when asked, the Win32 test's is
  virtual void Close() = 0;  // as the user closes it
  virtual bool Gone() = 0;   // closed: no longer on screen
  virtual void Free() = 0;   // the window object freed; nothing else is asked then

 protected:
  ~ServerWindow() = default;
};

// A run of comings, goings and lines against a server window, with what its labels show after
// each tick (checked inside, with EXPECT). The window opens its session on the fake platform,
// or fails to when the port is taken.
struct ServerCase {
  const char* name;
  std::function<void(ServerPeers&, ServerWindow&, FakePlatform&)> run;
  bool port_taken = false;
};

inline std::string LogOf(FakePlatform& fake) {
  return Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
}

inline void PrintTo(const ServerCase& c, std::ostream* out) {
  *out << c.name;
}

inline const ServerCase kServerCases[] = {
    {"TheServersOwnIdReadsOffLineFromTheFirstTickOn",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
       EXPECT_EQ(window.Tick(), AllOffLineBut({}));
       peers.Connect();
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 0"}}));
     }},
    {"CountsTheLinesEachPlayerSentSinceItCameOnLine",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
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
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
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
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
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
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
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
    {"OpensASessionOfEightAndShowsTheDesignCaptionsUntilTheFirstTick",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform& fake) {
       EXPECT_EQ(window.Title(), "Vexlo Chat\xE3\x80\x80鯖");  // U+3000
       // Listening on port 47624 (network byte order) on every address.
       EXPECT_EQ(fake.CallTexts("bind"), std::vector<std::string>{"bind(100,2,2234,0,16)"});
       EXPECT_EQ(fake.CallTexts("listen").size(), 1u);
       EXPECT_TRUE(window.TimerOn());
       peers.Connect();
       EXPECT_EQ(window.Labels(), (Captions{"Label1", "Label2", "Label3", "Label4", "Label5",
                                            "Label6", "Label7", "Label8"}));
     }},
    {"HasAFixedClientAreaAndLabelsInTwoColumnsOfFourThatShowTheirWholeText",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
       EXPECT_EQ(window.ClientSize().width, 301);
       EXPECT_EQ(window.ClientSize().height, 125);
       EXPECT_FALSE(window.Resizable());
       peers.Connect();
       peers.SendLines(peers.Connect(), 12345);
       EXPECT_EQ(window.Tick(), AllOffLineBut({{1, "OnLine 0"}, {2, "OnLine 12345"}}));
       const form::Point places[] = {{16, 16},  {16, 40},  {16, 64},  {16, 88},
                                     {144, 16}, {144, 40}, {144, 64}, {144, 88}};
       for (int i = 0; i < 8; ++i) {
         const form::Rect place = window.PlaceOf(i);
         EXPECT_EQ(place.left, places[i].x) << i;
         EXPECT_EQ(place.top, places[i].y) << i;
         EXPECT_TRUE(window.ShowsItsWholeText(i)) << window.Labels()[static_cast<std::size_t>(i)];
       }
     }},
    // Which label is which player: each names its ID when pointed at, and keeps it as its
    // caption changes; the layout stays as it is (above).
    {"EachLabelNamesItsPlayerIdInItsTooltip",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
       peers.Connect();
       for (int tick = 0; tick < 2; ++tick) {
         for (int i = 0; i < 8; ++i) EXPECT_EQ(window.TipOf(i), kLabelTips[i]) << i;
         window.Tick();
       }
       EXPECT_EQ(window.Labels(), AllOffLineBut({{1, "OnLine 0"}}));
     }},
    // The timers on the form: the 1000 ms tick and the drain in between.
    {"TheRunningTimerTicks",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform&) {
       const Socket s = peers.Connect();
       peers.SendLines(s, 3);
       EXPECT_TRUE(window.WaitFor([&] { return window.Labels()[1] == "OnLine 3"; }));
       EXPECT_EQ(window.Labels()[0], "OffLine");
     }},
    {"ClosingStopsTheTimerClosesTheSessionAndWritesTheLogOnce",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform& fake) {
       const Socket s = peers.Connect();
       window.Show();
       window.Close();
       EXPECT_FALSE(window.TimerOn());
       EXPECT_FALSE(window.HasSession());
       EXPECT_TRUE(window.Gone());
       EXPECT_FALSE(fake.IsOpen(kListener));
       EXPECT_FALSE(fake.IsOpen(s));
       ASSERT_EQ(fake.Files().count("/fake/bin/Vexlo.txt"), 1u);
       const std::string log = LogOf(fake);
       EXPECT_NE(log.find("\t->CloseSession\r\n"), std::string::npos);
       // Closed before it was freed, so the session never had to close itself.
       EXPECT_EQ(log.find("【注意】サーバーなのに強制終了しようとしました"), std::string::npos);
       EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));
       window.Close();
       window.Free();
       EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
     }},
    {"AWindowFreedWithoutClosingStillClosesItsSessionAndWritesTheLogOnce",
     [](ServerPeers& peers, ServerWindow& window, FakePlatform& fake) {
       const Socket s = peers.Connect();
       window.Free();
       EXPECT_FALSE(fake.IsOpen(s));
       ASSERT_EQ(fake.CallTexts("writefile").size(), 1u);
       EXPECT_NE(LogOf(fake).find("\t->CloseSession\r\n"), std::string::npos);
       EXPECT_TRUE(LogOf(fake).ends_with("\tWSACleanup\r\n"));
     }},
    {"WithoutItsPortShowsOffLineEverywhereAndLogsTheRefusedCloseOnClosing",
     [](ServerPeers&, ServerWindow& window, FakePlatform& fake) {
       EXPECT_EQ(window.Tick(), AllOffLineBut({}));
       window.Close();
       EXPECT_NE(
           LogOf(fake).find("\t【強制退避】サーバーではないのにCloseSessionを呼び出しました！\r\n"),
           std::string::npos);
       EXPECT_TRUE(LogOf(fake).ends_with("\tWSACleanup\r\n"));
     },
     true},
};

inline std::string ServerCaseName(const ::testing::TestParamInfo<ServerCase>& row) {
  return row.param.name;
}

}  // namespace vexlo::window_cases
