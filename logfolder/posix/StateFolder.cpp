#include "logfolder/posix/StateFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "logfolder/LogFolder.h"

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

// The file name of the running executable ("chatclient"), or empty.
std::string ExecutableName() {
  std::error_code error;
  const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return program_invocation_short_name;
  return path.substr(path.rfind('/') + 1);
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
  // Each program keeps its own log there, so that none replaces another's.
  std::string state = StateFolderFrom(std::getenv("XDG_STATE_HOME"), home);
  const std::string program = ExecutableName();
  if (!state.empty() && !program.empty()) state += program + "/";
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

FolderLock::FolderLock(const std::string& folder)
    : fd_(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);  // and the lock with it
}

LogFileState LogFileStateOf(const std::string& path) {
  struct stat info {};
  LogFileState state;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return state;
  state.exists = true;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.modified = info.st_mtim;
  state.changed = info.st_ctim;
  return state;
}

bool operator==(const LogFileState& a, const LogFileState& b) {
  auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  if (!a.exists || !b.exists) return a.exists == b.exists;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

}  // namespace vexlo
