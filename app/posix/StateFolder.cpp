#include "StateFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "LogFolder.h"

namespace vexlo {
namespace {

constexpr const char* kLogName = "Vexlo.txt";

// Whether the log can be written in the folder: the folder takes new files, and a log already
// there can be replaced.
bool CanTakeLog(const std::string& folder) {
  if (folder.empty() || access(folder.c_str(), W_OK | X_OK) != 0) return false;
  const std::string file = folder + kLogName;
  return access(file.c_str(), F_OK) != 0 || access(file.c_str(), W_OK) == 0;
}

// Creates the folder and its missing parents, the new ones readable by the user alone.
bool MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool IsSystemFolder(const std::string& folder) {
  static const char* const kSystemPrefixes[] = {"/usr/",   "/opt/",   "/bin/",    "/sbin/", "/lib/",
                                                "/lib32/", "/lib64/", "/libx32/", "/snap/"};
  for (const char* prefix : kSystemPrefixes)
    if (folder.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string StateFolderFrom(const char* xdg_state_home, const char* home) {
  auto with_slash = [](std::string path) {
    if (path.back() != '/') path += '/';
    return path;
  };
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/')
    return with_slash(xdg_state_home) + "vexlo/";
  if (home != nullptr && home[0] == '/') return with_slash(home) + ".local/state/vexlo/";
  return {};
}

LogFolder ChooseLogFolder(const std::string& executable_folder) {
  LogFolder chosen{executable_folder, true, {}};
  // An installed program never writes beside itself, whoever runs it (root can write there):
  // a file in a system folder belongs to no package and outlives its removal.
  const bool installed = IsSystemFolder(executable_folder);
  if (!installed && CanTakeLog(executable_folder)) return chosen;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* user = getpwuid(getuid());
    if (user != nullptr) home = user->pw_dir;
  }
  const std::string state = StateFolderFrom(std::getenv("XDG_STATE_HOME"), home);
  const std::string beside = installed ? executable_folder + " is a system folder"
                                       : executable_folder + " cannot be written";
  if (state.empty()) {
    chosen.problem = beside + " and there is no home folder";
    return chosen;
  }
  if (!MakeFolders(state) || !CanTakeLog(state)) {
    chosen.problem = beside + " and " + state + " cannot be written";
    return chosen;
  }
  chosen.folder = state;
  chosen.beside_executable = false;
  return chosen;
}

}  // namespace vexlo
