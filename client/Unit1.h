// The chat client window: joins a session at the address typed into the edit box, then sends
// every line typed there to each player that is ready and shows the lines that come back.
//
// States, as the button shows them:
//   start    "接続"   enabled   timer off
//   joining  "接続中" disabled  timer on   (until the server's player is ready or an error text)
//   joined   "発言"   enabled   timer on   (while the server's player is ready)
//   failed   "失敗"   disabled  timer off  (the error text and "再起動してちょ" in the log)
// A join that fails and a server that goes away after the join both end in the failed state;
// below the session's error text the log then says in plain words what happened and what to
// try (FailureWords.h).
//
// The window as people use it: after the button the focus is back in the edit box; an arriving
// line leaves the reader's selection and scroll position alone and the view follows new lines
// only while it is at the bottom (also while the window shrinks); the edit box holds a whole
// chat line, shows a pasted text of several lines as the one line it sends, and says so when a
// line is too long to send or went out with '?' for characters without a code page 932 form
// (ChatBox.h).
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "ChatLines.h"  // ChatLineOf, the text a received block shows
#include "SessionForm.h"

class QCloseEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QTimer;

namespace chatclient {

// The most lines the memo keeps, and the most characters (UTF-16 code units) they may hold;
// beyond either bound the oldest lines go. A busy day of chat among eight players is some tens
// of thousands of lines of some tens of characters; the character bound holds the memo to some
// tens of megabytes even when every line is as long as a frame allows.
constexpr int kMemoMaxLines = 100000;
constexpr int kMemoMaxChars = 4000000;
// A received line longer than this shows its first kMemoMaxLineChars characters and then
// kCutMark. Laying out a line costs the window some 2.3 microseconds a character, so a line as
// long as a frame allows (65,521 characters) held the window for 150 ms, and a flood of them
// froze it; 2,000 characters, far beyond what a chat line needs, cost some 5 ms.
constexpr int kMemoMaxLineChars = 2000;
inline constexpr char16_t kCutMark[] = u"…（以下略）";
// The smallest client area: the memo still shows three lines between both scroll bars, the edit
// box some eight Japanese characters, and the button stays whole beside it.
constexpr int kMinWidth = 200;
constexpr int kMinHeight = 130;

// What the memo shows of a received line.
QString ShownLine(const QString& line);

class TForm1 : public vexlo::TSessionForm {
  Q_OBJECT

 public:
  // The window runs FormCreate before it returns, so the session exists before the window is
  // first shown.
  explicit TForm1(vexlo::Platform& platform, QWidget* parent = nullptr);
  ~TForm1() override;

  void FormCreate();
  void Button1Click();
  void Timer1Timer();
  void FormClose();

  QPlainTextEdit* Memo1 = nullptr;  // the chat log, read-only
  QPushButton* Button1 = nullptr;   // join, then send
  QLineEdit* Edit1 = nullptr;       // the server address, then the chat line
  QTimer* Timer1 = nullptr;         // polls the session every 100 ms

  bool Joined = false;  // set once, when the join has completed
  // The host slot's connection was seen established while joining: a timeout then means the
  // server did not let the client in.
  bool ConnectionStood = false;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void AddLine(const QString& text);
  // The failed state: the text, the restart hint, the button disabled and the timer stopped.
  void ShowFailure(const QString& text);
  // After the join: the server's player is no longer ready, so the session has ended.
  bool ServerLost();
  void TrimMemo();
  void PlaceControls();
  // A note on the line in the edit box, shown at the box.
  void ShowNote(const QString& note);
  // Says so as soon as a paste leaves more in the box than one chat line carries.
  void CheckBoxLength();

  bool MemoHasLines = false;  // an empty memo and a memo of one empty line look alike
  bool MemoAtBottom = true;   // the view follows new lines (also while the window shrinks)
  qsizetype BoxUnits = 0;     // the box's length at its last change
};

}  // namespace chatclient
