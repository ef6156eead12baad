// The POSIX side of where the debug log goes: the XDG state folder of this system's programs,
// from the two environment variables it depends on (the rest of ChooseLogFolder asks the file
// system), and what keeps a log that another program wrote to the same file meanwhile.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdio>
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

// How many logs of other runs are kept beside a log: Vexlo.1.txt (the newest) to Vexlo.9.txt.
constexpr int kKeptLogs = 9;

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

// Called just before a log is written to path, with what was there when this program's run
// began. A file there that has been written or replaced since is another program's log, written
// while this one ran (two instances, or two programs from one build folder): it is kept as
// "Vexlo.1.txt" beside it, the logs kept before move a number up, and the kKeptLogs-th goes.
// Returns the kept file's path, or empty when nothing was kept. A log from before this run is
// left to be replaced.
std::string KeepLogWrittenSince(const std::string& path, const LogFileState& at_start);

// Puts the file from in the place of to, replacing it; false when it could not.
inline bool ReplaceFileWith(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
inline void RemoveFile(const std::string& path) {
  std::remove(path.c_str());
}

}  // namespace vexlo
