#include "win32/server/Unit1.h"

#include <algorithm>

#include "VXNetworkLibrary.h"
#include "WideText.h"

namespace chatserver::win32 {
namespace {

using vexlo::win32::ControlEntry;

// SS_NOTIFY: a static control is transparent to the mouse otherwise, and its tooltip never
// shows.
constexpr DWORD kLabelStyle = SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY;

#define VEXLO_LABEL(i) \
  { kLabels[i], L"STATIC", kFirstLabelId + (i), kLabelStyle, 0, kLabels[i].name }
const ControlEntry kControlEntrys[kShownPlayers] = {
    VEXLO_LABEL(0), VEXLO_LABEL(1), VEXLO_LABEL(2), VEXLO_LABEL(3),
    VEXLO_LABEL(4), VEXLO_LABEL(5), VEXLO_LABEL(6), VEXLO_LABEL(7),
};
#undef VEXLO_LABEL

// A single border, no maximize box: the client area stays as designed.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

}  // namespace

TForm1::TForm1(vexlo::Platform& platform) : TForm(platform) {
  Create(L"VexloChatServerForm", kFormCaption, kFormStyle, kDesignClient, kFormPlace,
         kControlEntrys);
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still closes its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  Tips.Create(Handle, false);
  for (int i = 0; i < kShownPlayers; ++i)
    Tips.AddTip(GetDlgItem(Handle, kFirstLabelId + i), StatusLineTip(i));
  CreateSession();
  const bool open = OpenServerSession(*Session);
  StartTimer(kTimer1Id, kTimer1Interval);
  StartTimer(kDrainTimerId, static_cast<UINT>(kDrainInterval.count()));
  // A window of eight OffLine labels would look like a server that works: once the window is
  // up, it says what happened.
  if (!open) PostMessageW(Handle, kReportOpenFailure, 0, 0);
}

void TForm1::ReportOpenFailure() {
  MessageBoxW(Handle, vexlo::Utf8ToWide(OpenFailureText()).c_str(),
              vexlo::Utf8ToWide(kFormCaption).c_str(), MB_OK | MB_ICONERROR);
  exit_code_ = kOpenFailureStatus;
  SendMessageW(Handle, WM_CLOSE, 0, 0);
}

void TForm1::Timer1Timer() {
  TickStep(*Session, Tally, ReceivedCount, *this);
}

void TForm1::FormClose() {
  StopTimer(kDrainTimerId);
  ReleaseSession(kTimer1Id, &vexlo::TVXNetworkSession::CloseSession);
}

void TForm1::OnTimer(UINT_PTR id) {
  if (Session == nullptr) return;
  if (id == kTimer1Id) Timer1Timer();
  if (id == kDrainTimerId) Tally.Drain(*Session);
}

bool TForm1::OnMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
  if (msg != kReportOpenFailure) return false;
  ReportOpenFailure();
  result = 0;
  return true;
}

// Each label at its place, as wide and as high as its caption needs and never smaller than its
// design size: a caption is never clipped.
void TForm1::PlaceControls() {
  for (int i = 0; i < kShownPlayers; ++i) {
    HWND label = GetDlgItem(Handle, kFirstLabelId + i);
    const vexlo::form::Rect r = vexlo::form::Scaled(kLabels[i].design, Dpi());
    const SIZE text = vexlo::win32::TextExtent(
        Font().Handle(), vexlo::Utf8ToWide(vexlo::win32::WindowTextUtf8(label)));
    MoveWindow(label, r.left, r.top, std::max<int>(r.width, text.cx),
               std::max<int>(r.height, text.cy), TRUE);
  }
}

void TForm1::SetLabelCaption(const char* name, const std::string& caption) {
  HWND label = FindComponent(name);
  if (label == nullptr) return;
  if (vexlo::win32::WindowTextUtf8(label) == caption) return;  // no flicker once a second
  vexlo::win32::SetWindowTextUtf8(label, caption);
  PlaceControls();
}

}  // namespace chatserver::win32
