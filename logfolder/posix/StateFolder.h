// The POSIX side of where the debug log goes: the XDG state folder of this system's programs,
// from the two environment variables it depends on (the rest of ChooseLogFolder asks the file
// system), and what keeps a log that another program wrote to the same file meanwhile.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vexlo {

// "$XDG_STATE_HOME/vexlo/" when that variable holds an absolute path, otherwise
// "$HOME/.local/state/vexlo/"; empty when neither can be formed. Null stands for unset.
std::string StateFolderFrom(const char* xdg_state_home, const char* home);

// Whether a folder (with its trailing '/') lies under a prefix that the system and its
// packages own (/usr, /opt, /bin, ...): an installed program's folder.
bool IsSystemFolder(const std::string& folder);

// Holds an exclusive lock on the folder (flock) for its life, so that two programs ending at
// once write their logs there one after the other.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// What a log file was like at one moment: there or not, and which file, how long, last changed
// when. Two states are equal when nothing has written or replaced the file in between.
struct LogFileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};
LogFileState LogFileStateOf(const std::string& path);
bool operator==(const LogFileState& a, const LogFileState& b);

// Puts the file from in the place of to, replacing it; false when it could not.
inline bool ReplaceFileWith(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
inline void RemoveFile(const std::string& path) {
  std::remove(path.c_str());
}

// Why the file call that failed last failed: in words ("No space left on device"), and whether
// permission was refused, as by a folder that takes no new file while a file already in it may
// still be written over. Taken at once after the failure, before another call can change it.
struct FileError {
  std::string words;
  bool denied = false;
};
inline FileError LastFileError() {
  const int error = errno;
  return FileError{std::strerror(error), error == EACCES || error == EPERM};
}

}  // namespace vexlo
