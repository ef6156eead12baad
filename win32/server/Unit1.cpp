#include "win32/server/Unit1.h"

#include <algorithm>
#include <vector>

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
constexpr wchar_t kClassName[] = L"VexloChatServerForm";

// The places of the server windows already shown, this program's and other programs'.
std::vector<RECT> ShownServerWindows() {
  std::vector<RECT> shown;
  EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        RECT r{};
        if (IsWindowVisible(window) && GetClassNameW(window, name, 64) > 0 &&
            lstrcmpW(name, kClassName) == 0 && GetWindowRect(window, &r))
          reinterpret_cast<std::vector<RECT>*>(found)->push_back(r);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&shown));
  return shown;
}

bool Overlaps(const RECT& r, const std::vector<RECT>& others) {
  RECT common{};
  for (const RECT& other : others)
    if (IntersectRect(&common, &r, &other)) return true;
  return false;
}

// A second server window opens beside the first instead of exactly over it: to the right of its
// own place, then below, one window size at a time, at the first such place on its monitor's
// work area that no server window covers; when there is none, a caption's height down and to the
// right of its place for each window already shown.
void PlaceBeside(HWND window, const std::vector<RECT>& others) {
  if (others.empty()) return;
  RECT own{};
  GetWindowRect(window, &own);
  const int width = own.right - own.left;
  const int height = own.bottom - own.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      const RECT r{own.left + column * width, own.top + row * height,
                   own.left + (column + 1) * width, own.top + (row + 1) * height};
      if (r.right > work.right || r.bottom > work.bottom) break;
      if (!Overlaps(r, others)) {
        SetWindowPos(window, nullptr, r.left, r.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
      }
    }
  }
  const int step = GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYFRAME);
  const int shift = step * static_cast<int>(others.size() % 8);
  SetWindowPos(window, nullptr, own.left + shift, own.top + shift, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform) : TForm(platform) {
  const std::vector<RECT> others = ShownServerWindows();
  Create(kClassName, kFormCaption, kFormStyle, kDesignClient, kFormPlace, kControlEntrys);
  if (Handle != nullptr) PlaceBeside(Handle, others);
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
