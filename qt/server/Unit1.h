// The server status window in Qt: hosts a session of eight players and shows, for the player IDs
// 0 to 7, "OffLine" or "OnLine " with the number of chat lines the server has received from that
// player since it came on line. Label1 stands for ID 0 (the server itself, never ready), Label8
// for ID 7; each label names its ID in its tooltip. The window only counts the blocks addressed
// to the server; relaying is the session's.
// A window whose session could not be opened says so in a message box and ends the program.
// Its texts, layout and tick are the toolkit-free ones of forms/ServerForm.h.
//
// Besides hosting and counting, the window announces its session on the LAN by DNS-SD while it is
// open (discovery/SessionAnnouncement.h), and its tooltip (under a label's ID) says where clients
// can reach it: its addresses and, when announced, its .local name. What happens to the
// announcement is also one line on standard error. The labels, the caption and the layout stay as
// they are.
#pragma once

#include <cstdint>
#include <memory>

#include "chat/ServerTally.h"
#include "discovery/Discovery.h"
#include "discovery/SessionAnnouncement.h"
#include "forms/ServerForm.h"
#include "qt/SessionForm.h"

class QCloseEvent;
class QLabel;
class QTimer;

namespace chatserver {

class TForm1 : public vexlo::TSessionForm, private ServerView {
  Q_OBJECT

 public:
  // The window runs FormCreate before it returns, so the session is open before the window is
  // first shown.
  // lan may be null: the session is then not announced.
  explicit TForm1(vexlo::Platform& platform, vexlo::discovery::Discovery* lan = nullptr,
                  QWidget* parent = nullptr);
  ~TForm1() override;

  void FormCreate();
  void Timer1Timer();
  void FormClose();
  // When the session could not be opened (the port is taken): says so in a message box, then
  // closes the window and ends the program with status 1.
  void ReportOpenFailure();

  // The status lines of the player IDs 0 .. 7.
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QTimer* Timer1 = nullptr;  // polls the session every 1000 ms
  // Takes the blocks from the queues in between (the counts still show at Timer1's ticks only).
  QTimer* DrainTimer = nullptr;

  // Blocks received from each player ID since a tick last found it not ready.
  std::int32_t ReceivedCount[8] = {};
  ServerTally Tally;

  // The announcement of the open session, and what the tooltip shows of it.
  std::unique_ptr<vexlo::discovery::Announcer> Announcer;
  std::unique_ptr<vexlo::discovery::SessionAnnouncement> Announcement;
  QString WhereToolTip() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void StartAnnouncement(vexlo::discovery::Discovery& lan);
  void SetLabelCaption(const char* name, const std::string& caption) override;
};

}  // namespace chatserver
