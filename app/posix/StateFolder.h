// The XDG state folder of this system's programs, from the two environment variables it
// depends on; the rest of ChooseLogFolder asks the file system.
#pragma once

#include <string>

namespace vexlo {

// "$XDG_STATE_HOME/vexlo/" when that variable holds an absolute path, otherwise
// "$HOME/.local/state/vexlo/"; empty when neither can be formed. Null stands for unset.
std::string StateFolderFrom(const char* xdg_state_home, const char* home);

// Whether a folder (with its trailing '/') lies under a prefix that the system and its
// packages own (/usr, /opt, /bin, ...): an installed program's folder.
bool IsSystemFolder(const std::string& folder);

}  // namespace vexlo
