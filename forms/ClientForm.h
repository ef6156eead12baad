// What the chat client window does, whatever toolkit draws it: its texts, where its controls
// stand, its states, and its two steps, the button's click and the timer's tick. A window hands
// the steps its session, its Joined field and a ClientView over its controls. Texts here are
// UTF-8; the steps convert to and from code page 932 at the session.
//
// States, as the button shows them:
//   start    "接続"   enabled   timer off
//   joining  "接続中" disabled  timer on   (until the server's player is ready or an error text)
//   joined   "発言"   enabled   timer on   (while the server's player is ready)
//   failed   "失敗"   disabled  timer off  (the error text and "再起動してちょ" in the memo)
// A join that fails and a server that goes away after the join both end in the failed state;
// between the session's error text and the restart hint the memo then says in plain words what
// happened and what to try (FailureWords.h).
//
// The window as people use it: after the button the focus is back in the edit box; the edit box
// holds a whole chat line, shows a pasted text of several lines as the one line it sends, and
// says so when a line is too long to send or went out with '?' for characters without a code
// page 932 form (ChatBox.h). How an arriving line leaves the reader's place alone is the
// toolkit's (AddLine).
#pragma once

#include <cstddef>
#include <string>

#include "forms/FormLayout.h"

namespace vexlo {
class TVXNetworkSession;
}  // namespace vexlo

namespace chatclient {

inline constexpr char kFormCaption[] = "Vexlo Chat 蔵";
inline constexpr char kJoinCaption[] = "接続";
inline constexpr char kJoiningCaption[] = "接続中";
inline constexpr char kSpeakCaption[] = "発言";
inline constexpr char kFailedCaption[] = "失敗";
inline constexpr char kRestartHint[] = "再起動してちょ";

constexpr int kTimer1Interval = 100;  // ms
// What one tick takes from the session at most (in whole rounds of a line per player): 5,000
// lines a second keep up with any burst that people type or paste, and the text bound keeps a
// tick of lines as long as a frame allows (64 KiB each) from holding the window up.
constexpr std::size_t kMostLinesPerTick = 500;
constexpr std::size_t kMostTextPerTick = std::size_t{256} << 10;

// The form at its design size: the client area the controls are placed for (the outer 334 x 254
// less a 4-pixel border on each side and a 23-pixel caption), its place on the screen, and the
// controls in their tab order with the edges each keeps its distance to.
constexpr vexlo::form::Size kDesignClient{326, 227};
constexpr vexlo::form::Point kFormPlace{550, 275};
// The smallest client area: the memo still shows three lines between both scroll bars, the edit
// box some eight Japanese characters, and the button stays whole beside it.
constexpr int kMinWidth = 200;
constexpr int kMinHeight = 130;
inline constexpr vexlo::form::Control kControls[] = {
    {"Memo1", {8, 8, 310, 172}, vexlo::form::kAllEdges},
    {"Button1", {245, 187, 75, 25}, vexlo::form::kRight | vexlo::form::kBottom},
    {"Edit1", {8, 195, 230, 20}, vexlo::form::kLeft | vexlo::form::kRight | vexlo::form::kBottom},
};

// What a screen reader says of a control: its name and what it is for (UTF-8). The button's name
// is its caption; the box's name and purpose follow what it is for, the address until the join
// has completed, then the chat line.
struct AccessibleText {
  const char* name;
  const char* description;
};
inline constexpr AccessibleText kMemoAccessible{
    "チャット",
    "受け取った発言が一行ずつ並ぶ履歴（読み取り専用）。入力欄のPageUp・PageDownで"
    "めくり、Ctrl+Endで最新の行へ"};
inline constexpr char kButtonDescription[] =
    "アドレスのサーバーに接続する。接続後は入力欄の一行を送る";
inline constexpr AccessibleText kAddressBoxAccessible{
    "サーバーのアドレス", "接続するサーバーのIPv4アドレスを入力してEnter"};
inline constexpr AccessibleText kLineBoxAccessible{"発言", "送る一行を入力してEnter"};
// The box's, for the state the button's caption shows.
const AccessibleText& BoxAccessible(const char* caption);

// The most lines the memo keeps, and the most characters (UTF-16 code units) they may hold;
// beyond either bound the oldest lines go. A busy day of chat among eight players is some tens
// of thousands of lines of some tens of characters; the character bound holds the memo to some
// tens of megabytes even when every line is as long as a frame allows.
constexpr int kMemoMaxLines = 100000;
constexpr int kMemoMaxChars = 4000000;
// A received line longer than this shows its first kMemoMaxLineChars characters (UTF-16 code
// units) and then kCutMark. Laying out a line costs a window some microseconds a character, so
// a line as long as a frame allows (65,521 characters) held the window for 150 ms, and a flood
// of them froze it; 2,000 characters, far beyond what a chat line needs, cost some 5 ms.
constexpr int kMemoMaxLineChars = 2000;
inline constexpr char kCutMark[] = "…（以下略）";
inline constexpr char16_t kCutMarkUtf16[] = u"…（以下略）";  // the same in UTF-16

// What the memo shows of a received line (UTF-8): the line, or its first kMemoMaxLineChars
// UTF-16 code units and kCutMark. A character outside the basic plane is kept whole or dropped
// whole. The same for a line in UTF-16, as a toolkit's memo may hold it.
std::string ShownLine(const std::string& utf8);
std::u16string ShownLine(const std::u16string& utf16);

struct LineCheck;

// Whether a window asks for the user's attention for a line from another player: not while it is
// active, and once for a burst of lines while it is not; the burst ends when the window is active
// again.
class AttentionNudge {
 public:
  // Lines from another player came; whether to ask now.
  bool LinesFromAnother(bool active) {
    if (active) asked_ = false;
    if (active || asked_) return false;
    asked_ = true;
    return true;
  }
  void Activated() { asked_ = false; }

 private:
  bool asked_ = false;
};

// The window's controls as the steps use them. Texts are UTF-8.
class ClientView {
 public:
  virtual std::string EditText() = 0;  // Edit1's text
  virtual void ClearEdit() = 0;
  virtual void ShowButton(const char* caption, bool enabled) = 0;
  virtual void RunTimer(bool on) = 0;  // Timer1 on or off
  // Appends a line to Memo1, leaving the reader's selection and scroll position alone; the view
  // follows new lines only while it is at the bottom, and stays where it is sideways.
  virtual void AddLine(const std::string& line) = 0;
  virtual void ShowNote(const std::string& note) = 0;  // a note on the box's line, at the box
  virtual void FocusEdit() = 0;                        // the focus into Edit1
  // A tick showed lines from another player: the window asks for the user's attention as its
  // platform does, when its AttentionNudge says so.
  virtual void LinesFromAnother() = 0;

  // What the steps take from the controls in code page 932, the session's text. By default by
  // way of the UTF-8 above; a toolkit whose controls hold UTF-16 may convert straight.
  // The edit box's line as it is sent: CheckLine of AsOneLine of EditText() (ChatBox.h).
  virtual LineCheck EditLine();
  // Appends a received line, as it came: AddLine of the ShownLine of its UTF-8.
  virtual void AddReceivedLine(const std::string& cp932);

 protected:
  ~ClientView() = default;
};

// Button1's click: joins the typed address, or sends the typed line to every ready player ID 0
// to 7; then empties the edit box and puts the focus back into it. A line longer than one chat
// line carries is not sent: it stays in the box with TooLongNote. A line with characters
// without a code page 932 form is sent with '?' for them, and UnconvertibleNote. A line typed
// after the server went away is not taken: the window shows why and keeps the text.
void ClickStep(vexlo::TVXNetworkSession& session, bool& joined, ClientView& view);

// Timer1's tick: while joining, the failed or the joined state once the session says so; once
// joined, at most one received line per player ID, in ascending ID, and the failed state when
// the server has gone. Lines from another player than this one tell the view so, once a tick.
void TickStep(vexlo::TVXNetworkSession& session, bool& joined, ClientView& view);

// Whether a change of the edit box's text to units UTF-16 code units (units_before before it) is
// to be checked at once: a paste (a change of more than one character) into the box of a joined
// window that may be more than one chat line carries. Typing is not checked key by key
// (converting a long text at every key would slow it); the click checks every line anyway.
bool BoxChangeToCheck(std::size_t units, std::size_t units_before, bool joined);
// TooLongNote for a text longer than one chat line carries, otherwise empty.
std::string LengthNote(const std::string& utf8);

}  // namespace chatclient
