// How the installer finds a running copy of one of the programs on Windows: the program holds
// the mutex Global\VexloChat.<its executable's name without .exe> until it ends.
#pragma once

#include <string>

namespace vexlo {

// The name of this program's mark, "Global\VexloChat.chatclient" for chatclient.exe.
std::wstring RunningMarkName();
// Takes the mark (held until the process ends); returns its name.
std::wstring MarkRunning();

}  // namespace vexlo
