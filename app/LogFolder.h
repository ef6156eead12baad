// Where a program's debug log "Vexlo.txt" goes: beside the executable when that folder can be
// written and is not a system folder, as in a build tree; otherwise (an installed program in
// /usr/bin, whoever runs it, root included) in the user's state folder. The session writes its log
// to its platform's ExecutableFolder(), which it asks for nothing else; LogFolderPlatform points
// that at the chosen folder.
#pragma once

#include <string>
#include <utility>

namespace vexlo {

struct LogFolder {
  std::string folder;             // with its trailing separator
  bool beside_executable = true;  // false: the state folder was chosen
  std::string problem;            // why neither folder can take the log, or empty
};

// Picks the folder for a program whose executable lies in executable_folder (with its trailing
// separator), creating the state folder when it is needed and missing. The operating system's
// part: app/posix/StateFolder.cpp on POSIX systems.
LogFolder ChooseLogFolder(const std::string& executable_folder);

// A platform whose ExecutableFolder() is the log folder chosen for it.
template <typename Base>
class LogFolderPlatform : public Base {
 public:
  void SetLogFolder(std::string folder) { log_folder_ = std::move(folder); }
  // The executable's own folder, whatever the log folder is.
  std::string RealExecutableFolder() { return Base::ExecutableFolder(); }
  std::string ExecutableFolder() override {
    return log_folder_.empty() ? Base::ExecutableFolder() : log_folder_;
  }

 private:
  std::string log_folder_;
};

}  // namespace vexlo
