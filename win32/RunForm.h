// The start-up both Win32 programs share: the common controls, the session's platform with the
// debug log's folder chosen for it, the window, and the message loop until the window is gone.
// The session's sockets and slot timers report to the platform's hidden window on this thread,
// so the one loop hands out clicks, the form's timer ticks and the session's events alike.
#pragma once

// clang-format off
// The platform's interface before windows.h, whose PostMessage macro would rename its method.
#include "WinsockPlatform.h"
#include "chat/windows/RunningMark.h"
#include "logfolder/LogFolder.h"
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include "win32/Form.h"
// clang-format on

#include <string>
#include <vector>

namespace vexlo::win32 {

// Form is the program's window class, constructed with the platform its session runs on.
template <typename Form>
int RunForm(int show) {
  // Held until the process ends: the installer finds a running copy by it and closes its window
  // (WM_CLOSE, as the close box does) before it replaces or removes the file.
  (void)MarkRunning();
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // The debug log goes beside the executable unless that is a folder for installed programs
  // or cannot be written; then to %LOCALAPPDATA%\Vexlo\<program>\.
  LogFolderPlatform<WinsockPlatform> platform;
  platform.SetLogFolder(ChooseLogFolder(platform.RealExecutableFolder()).folder);
  Form form(platform);
  if (form.Handle == nullptr) return 1;
  // The command line's arguments go to a window that takes them (the chat window: an address
  // for its box).
  if constexpr (requires(const std::vector<std::wstring>& arguments) {
                  form.TakeArguments(arguments);
                }) {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int k = 1; words != nullptr && k < count; ++k) arguments.emplace_back(words[k]);
    if (words != nullptr) LocalFree(words);
    form.TakeArguments(arguments);
  }
  form.EndsProgram = true;
  form.Show(show);
  return RunMessageLoop(form.Handle);
}

}  // namespace vexlo::win32
