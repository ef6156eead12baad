#include "terminal/StopRequests.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "chat/windows/RunningMark.h"

namespace vexlo::terminal {
namespace {

// The console control event that asked to stop, +1 (0: none yet). Written by the handler, which
// the system runs on a thread of its own.
std::atomic<unsigned long> stop_event{0};
DWORD main_thread = 0;
// Not a console control event: the installer's request (see WatchStopRequests).
constexpr unsigned long kInstallerStop = 0xffff;

DWORD WINAPI WaitForInstaller(void* event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) {
    stop_event = kInstallerStop;
    PostThreadMessageW(main_thread, WM_NULL, 0, 0);
  }
  return 0;
}

BOOL WINAPI NoteStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_event = event + 1;
      // Ends the wait for the session's events at once; the message itself does nothing.
      PostThreadMessageW(main_thread, WM_NULL, 0, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Ctrl+C and Ctrl+Break in the console, the console window's closing, logoff and shutdown stop
// the program as SIGINT, SIGTERM and SIGHUP do on POSIX. The system waits for the handler only
// briefly when the console closes, so the session is left at once.
void WatchStopRequests() {
  main_thread = GetCurrentThreadId();
  // Makes sure the thread has a message queue before the first request can be posted to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetConsoleCtrlHandler(NoteStop, TRUE);
  // The installer finds a running copy by the mutex Global\VexloChat.<program>, held until the
  // process ends, and asks every copy to stop by setting the manual-reset event
  // Global\VexloChat.<program>.stop, which a thread of its own waits for.
  const std::wstring mark = MarkRunning();
  if (HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (mark + L".stop").c_str())) {
    if (HANDLE thread = CreateThread(nullptr, 0, &WaitForInstaller, event, 0, nullptr))
      CloseHandle(thread);
  }
}

std::string StopRequested() {
  switch (stop_event.load()) {
    case 0:
      return {};
    case CTRL_C_EVENT + 1:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT + 1:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT + 1:
      return "the console's closing";
    case kInstallerStop:
      return "the installer's request";
    default:
      return "the end of the Windows session";
  }
}

}  // namespace vexlo::terminal
