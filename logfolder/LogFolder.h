// Where a program's debug log "Vexlo.txt" goes: beside the executable when that folder can be
// written and is not a system folder, as in a build tree; otherwise (an installed program in
// /usr/bin, whoever runs it, root included) in the user's state folder, where each program keeps
// a folder of its own. The session writes its log to its platform's ExecutableFolder(), which it
// asks for nothing else; LogFolderPlatform points that at the chosen folder.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#ifdef _WIN32
#include "logfolder/windows/StateFolder.h"
#else
#include "logfolder/posix/StateFolder.h"
#endif

namespace vexlo {

// The file the session writes its log to, in the folder its platform names.
inline constexpr const char* kLogFileName = "Vexlo.txt";
// What ends a folder's name in a path: '/' on POSIX systems, either slash on Windows.
#ifdef _WIN32
inline constexpr const char* kFolderSeparators = "\\/";
#else
inline constexpr const char* kFolderSeparators = "/";
#endif

// How many logs of other runs are kept beside a log: Vexlo.1.txt (the newest) to Vexlo.9.txt.
constexpr int kKeptLogs = 9;

// The name the n-th kept log of the log at path goes under: "…/Vexlo.txt" gives "…/Vexlo.1.txt".
inline std::string KeptLogName(const std::string& path, int n) {
  const std::size_t dot = path.rfind('.');
  const std::size_t folder_end = path.find_last_of(kFolderSeparators);
  if (dot == std::string::npos || (folder_end != std::string::npos && dot < folder_end))
    return path + "." + std::to_string(n);
  return path.substr(0, dot) + "." + std::to_string(n) + path.substr(dot);
}

// Called just before a log is written to path, with what was there when this program's run
// began. A file there that has been written or replaced since is another program's log, written
// while this one ran (two instances, or two programs from one build folder): it is kept as
// "Vexlo.1.txt" beside it, the logs kept before move a number up, and the kKeptLogs-th goes.
// Returns the kept file's path, or empty when nothing was kept. A log from before this run is
// left to be replaced.
inline std::string KeepLogWrittenSince(const std::string& path, const LogFileState& at_start) {
  const LogFileState now = LogFileStateOf(path);
  if (!now.exists || now == at_start) return {};
  for (int n = kKeptLogs - 1; n >= 1; --n)
    ReplaceFileWith(KeptLogName(path, n), KeptLogName(path, n + 1));
  const std::string kept = KeptLogName(path, 1);
  return ReplaceFileWith(path, kept) ? kept : std::string();
}

struct LogFolder {
  std::string folder;             // with its trailing separator
  bool beside_executable = true;  // false: the state folder was chosen
  std::string problem;            // why neither folder can take the log, or empty
};

// Picks the folder for a program whose executable lies in executable_folder (with its trailing
// separator), creating the state folder when it is needed and missing. The operating system's
// part: logfolder/posix/StateFolder.cpp on POSIX systems, where the state folder is
// "$XDG_STATE_HOME/vexlo/<program>/" (by default "~/.local/state/vexlo/<program>/"), the program
// named as its executable file is.
LogFolder ChooseLogFolder(const std::string& executable_folder);

// A platform whose ExecutableFolder() is the log folder chosen for it.
//
// It also keeps a log that another program wrote into the same file while this one ran: two
// instances of one program, or two programs run from one build folder, which all write
// "Vexlo.txt" there. The program that ends last leaves its log under that name, as always;
// the other's is kept beside it as "Vexlo.1.txt" (KeepLogWrittenSince), and KeptLog() names it.
// What was there when the run began (SetLogFolder) is replaced, as the session's log always
// replaces an older one.
template <typename Base>
class LogFolderPlatform : public Base {
 public:
  // Also notes what the log file there is like now, at the start of the run.
  void SetLogFolder(std::string folder) {
    log_folder_ = std::move(folder);
    at_start_ = LogFileStateOf(ExecutableFolder() + kLogFileName);
    noted_ = true;
  }
  // The executable's own folder, whatever the log folder is.
  std::string RealExecutableFolder() { return Base::ExecutableFolder(); }
  std::string ExecutableFolder() override {
    return log_folder_.empty() ? Base::ExecutableFolder() : log_folder_;
  }

  bool WriteWholeFile(const std::string& path, const std::string& bytes) override {
    if (!noted_) return Base::WriteWholeFile(path, bytes);
    const FolderLock lock(path.substr(0, path.find_last_of(kFolderSeparators) + 1));
    kept_log_ = KeepLogWrittenSince(path, at_start_);
    // Written beside and then put in the log's place: a reader never sees half a log, and every
    // log written is a new file, which the next one to end tells from the one it found.
    const std::string fresh = path + ".new";
    if (Base::WriteWholeFile(fresh, bytes) && ReplaceFileWith(fresh, path)) return Written({});
    FileError error = LastFileError();
    RemoveFile(fresh);
    // A folder that takes no new file may still let the log already there be written over. Any
    // other failure (a full disk, a read-only file system) would only spoil that log: it is
    // left as it is.
    if (error.denied) {
      if (Base::WriteWholeFile(path, bytes)) return Written({});
      error = LastFileError();
    }
    return Written(error.words.empty() ? "it could not be written" : error.words);
  }

  // Where the log that another program wrote meanwhile was kept, or empty.
  const std::string& KeptLog() const { return kept_log_; }
  // Whether the session's log has been written to its file: false before it has been and when
  // it could not be; then LogProblem() says why.
  bool LogWritten() const { return log_written_; }
  const std::string& LogProblem() const { return log_problem_; }

 private:
  bool Written(std::string problem) {
    log_written_ = problem.empty();
    log_problem_ = std::move(problem);
    return log_written_;
  }

  std::string log_folder_;
  std::string kept_log_;
  bool log_written_ = false;
  std::string log_problem_ = "it has not been written yet";
  LogFileState at_start_;
  bool noted_ = false;
};

}  // namespace vexlo
