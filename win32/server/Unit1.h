// The server status window in Win32, with eight standard STATIC labels: hosts a session of eight
// players and shows, for the player IDs 0 to 7, "OffLine" or "OnLine " with the number of chat
// lines the server has received from that player since it came on line. The window cannot be
// resized. A window whose session could not be opened says so in a message box, then closes and
// ends the program with status 1. Its texts, layout and tick are the toolkit-free ones of
// forms/ServerForm.h; the timers are window timers on the form. Each label names its player ID
// in a tooltip (StatusLineTip), so the layout stays as it is.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "chat/ServerTally.h"
#include "forms/ServerForm.h"
#include "win32/Form.h"

namespace chatserver::win32 {

constexpr int kFirstLabelId = 201;  // Label1; Label8 is kFirstLabelId + 7
constexpr UINT_PTR kTimer1Id = 1;
// Takes the blocks from the queues in between (the counts still show at Timer1's ticks only).
constexpr UINT_PTR kDrainTimerId = 2;
// Posted by FormCreate when the session could not be opened: the box comes once the window is
// up.
constexpr UINT kReportOpenFailure = WM_APP + 1;

class TForm1 : public vexlo::win32::TForm, private ServerView {
 public:
  // Makes the window (not yet shown) and runs FormCreate.
  explicit TForm1(vexlo::Platform& platform);
  ~TForm1() override;

  void FormCreate() override;
  void Timer1Timer();
  void FormClose() override;
  // Says in a message box that the session could not be opened, then closes the window; the
  // program ends with status 1.
  void ReportOpenFailure();

  bool Timer1Enabled() const { return TimerEnabled(kTimer1Id); }

  // Blocks received from each player ID since a tick last found it not ready.
  std::int32_t ReceivedCount[kShownPlayers] = {};
  ServerTally Tally;

  // The tooltip of the label with that component name (UTF-8).
  std::string TipOf(const char* name) const { return Tips.TipOf(FindComponent(name)); }

 private:
  void OnTimer(UINT_PTR id) override;
  bool OnMessage(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) override;
  void PlaceControls() override;
  void SetLabelCaption(const char* name, const std::string& caption) override;

  vexlo::win32::Tooltip Tips;
};

}  // namespace chatserver::win32
