// The chat client window: joins a session at the address typed into the edit box, then sends
// every line typed there to each player that is ready and shows the lines that come back.
//
// States, as the button shows them:
//   start    "接続"   enabled   timer off
//   joining  "接続中" disabled  timer on   (until the server's player is ready or an error text)
//   joined   "発言"   enabled   timer on   (while the server's player is ready)
//   failed   "失敗"   disabled  timer off  (the error text and "再起動してちょ" in the log)
// A join that fails and a server that goes away after the join both end in the failed state.
//
// In the start state the address box also offers the sessions announced on the LAN (DNS-SD):
// typing shows those whose name or address holds the text, the Down key all of them, newest
// answer first, as "name  address  players"; choosing one puts its address into the box. Typing
// an address works as before. Browsing ends with the start state.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "ChatLines.h"  // ChatLineOf, the text a received block shows
#include "Discovery.h"
#include "SessionForm.h"
#include "SessionOffers.h"

class QCloseEvent;
class QCompleter;
class QStandardItemModel;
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

// What the memo shows of a received line.
QString ShownLine(const QString& line);

class TForm1 : public vexlo::TSessionForm {
  Q_OBJECT

 public:
  // The window runs FormCreate before it returns, so the session exists before the window is
  // first shown.
  // lan may be null: then no sessions are offered.
  explicit TForm1(vexlo::Platform& platform, vexlo::discovery::Discovery* lan = nullptr,
                  QWidget* parent = nullptr);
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

  // The sessions heard on the LAN while in the start state, and the list under Edit1 that
  // offers them (one row each, newest first; Qt::UserRole holds the address).
  vexlo::discovery::SessionOffers Offers;
  QStandardItemModel* OfferList = nullptr;
  QCompleter* OfferCompleter = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddLine(const QString& text);
  // The failed state: the text, the restart hint, the button disabled and the timer stopped.
  void ShowFailure(const QString& text);
  // After the join: the server's player is no longer ready, so the session has ended.
  bool ServerLost();
  void TrimMemo();
  void PlaceControls();
  void StartBrowsing(vexlo::discovery::Discovery& lan);
  void StopBrowsing();
  void ShowOffers();

  std::unique_ptr<vexlo::discovery::Browser> Browser;
  bool OffersChangedWhileShown = false;

  bool MemoHasLines = false;  // an empty memo and a memo of one empty line look alike
};

}  // namespace chatclient
