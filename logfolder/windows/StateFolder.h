// The Windows side of keeping a log that another program wrote to the same file meanwhile: two
// instances of one program, which both write "Vexlo.txt" in their folder. The same rules as on
// POSIX systems (logfolder/posix/StateFolder.h); paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo {

// Holds an exclusive lock for its life on the folder's lock file "Vexlo.lock" (made when
// missing, left in place), so that two programs ending at once write their logs there one after
// the other.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  void* file_;  // the lock file's HANDLE, or INVALID_HANDLE_VALUE
};

// What a log file was like at one moment: there or not, and which file (volume and file index),
// how long, last written when. Two states are equal when nothing has written or replaced the
// file in between.
struct LogFileState {
  bool exists = false;
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
};
LogFileState LogFileStateOf(const std::string& path);
bool operator==(const LogFileState& a, const LogFileState& b);

// Puts the file from in the place of to, replacing it; false when it could not.
bool ReplaceFileWith(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// Why the file call that failed last failed: in words (the system's message), and whether access
// was denied, as by a folder that takes no new file while a file already in it may still be
// written over. Taken at once after the failure, before another call can change it.
struct FileError {
  std::string words;
  bool denied = false;
};
FileError LastFileError();

}  // namespace vexlo
