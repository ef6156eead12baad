// The chat client window in Qt: joins a session at the address typed into the edit box, then
// sends every line typed there to each player that is ready and shows the lines that come back.
// Its texts, layout, states and steps are the toolkit-free ones of forms/ClientForm.h.
//
// In the start state the address box also offers the sessions announced on the LAN (DNS-SD):
// typing shows those whose name or address holds the text, the Down key all of them, newest
// answer first, as "name  address  players"; choosing one puts its address into the box. Typing
// an address works as before. Browsing ends with the start state.
//
// What is Qt's here: the button takes no focus from a click (Tab still reaches it); the box
// makes a paste of several lines one line as it changes (a validator) and holds kMaxBoxUnits;
// notes show as a tooltip at the box; Tab and Shift+Tab go round the memo, the button and the
// box, the memo is read and selected with the cursor keys, and PageUp, PageDown and Ctrl+End in
// the box scroll it; every control has an accessible name and description; a line from another
// player while the window is not active asks for attention (QApplication::alert, until the
// window is active), once for a burst of them; the last address that joined is kept for the user
// (QSettings: "Vexlo Chat/chatclient.ini" in the XDG config folder) and stands, selected, in the
// box at start; an arriving line leaves
// the memo's cursor, selection and scroll position alone, and the view follows new lines only while
// it is at the bottom (also while the window shrinks).
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/ChatLines.h"  // ChatLineOf, the text a received block shows
#include "discovery/Discovery.h"
#include "discovery/LocalAddresses.h"
#include "discovery/SessionOffers.h"
#include "forms/ClientForm.h"
#include "qt/SessionForm.h"

class QCloseEvent;
class QCompleter;
class QKeyEvent;
class QStandardItemModel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QTimer;

namespace chatclient {

// What the memo shows of a received line (ShownLine of forms/ClientForm.h).
QString ShownLine(const QString& line);

class TForm1 : public vexlo::TSessionForm, private ClientView {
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
  // The program's arguments: an address stands, selected, in the box instead of the last one
  // that joined.
  void TakeArguments(const QStringList& arguments);

  QPlainTextEdit* Memo1 = nullptr;  // the chat log, read-only
  QPushButton* Button1 = nullptr;   // join, then send
  QLineEdit* Edit1 = nullptr;       // the server address, then the chat line
  QTimer* Timer1 = nullptr;         // polls the session every 100 ms

  bool Joined = false;  // set once, when the join has completed
  // The address the join was started with; remembered for the user once the join has completed.
  QString JoiningAddress;
  // How often the window asked for the user's attention (QApplication::alert).
  int AttentionAsked = 0;

  // The sessions heard on the LAN while in the start state, and the list under Edit1 that
  // offers them (one row each with its addresses, newest first; Qt::UserRole holds the address
  // to join).
  // Of a session's addresses, one on this host's networks is offered to join.
  vexlo::discovery::SessionOffers Offers{
      [networks = vexlo::LocalIPv4Networks()](const std::string& address) {
        return vexlo::OnLocalNetwork(address, networks);
      }};
  QStandardItemModel* OfferList = nullptr;
  QCompleter* OfferCompleter = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // ClientView: the controls as the steps use them.
  std::string EditText() override;
  void ClearEdit() override;
  void ShowButton(const char* caption, bool enabled) override;
  void RunTimer(bool on) override;
  void AddLine(const std::string& line) override;
  void ShowNote(const std::string& note) override;
  void FocusEdit() override;
  void LinesFromAnother() override;

  void TrimMemo();
  void NameBox(const char* caption);
  bool ScrollHistoryByKey(const QKeyEvent& key);
  void PlaceControls();
  void StartBrowsing(vexlo::discovery::Discovery& lan);
  void StopBrowsing();
  void ShowOffers();

  std::unique_ptr<vexlo::discovery::Browser> Browser;
  bool OffersChangedWhileShown = false;

  // Says so as soon as a paste leaves more in the box than one chat line carries.
  void CheckBoxLength();

  AttentionNudge Nudge;
  bool MemoHasLines = false;  // an empty memo and a memo of one empty line look alike
  bool MemoAtBottom = true;   // the view follows new lines (also while the window shrinks)
  qsizetype BoxUnits = 0;     // the box's length at its last change
};

}  // namespace chatclient
