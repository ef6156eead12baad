/*
 * Derives a name from the running executable's file name and holds a mutex under it.
 */
#include "chat/windows/RunningMark.h"

#include <windows.h>

namespace vexlo {

std::wstring RunningMarkName() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length < MAX_PATH ? length : 0);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  if (name.size() > 4 && lstrcmpiW(name.c_str() + name.size() - 4, L".exe") == 0)
    name.resize(name.size() - 4);
  return L"Global\\VexloChat." + name;
}

std::wstring MarkRunning() {
  const std::wstring name = RunningMarkName();
  // The handle is not closed here, so the mutex lives until the process ends.
  CreateMutexW(nullptr, FALSE, name.c_str());
  return name;
}

}  // namespace vexlo
