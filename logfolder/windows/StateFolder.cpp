// Where the debug log goes on Windows: beside the executable when that folder can be written and
// is not one of the system's folders for installed programs (Program Files, which a standard
// user cannot write, the Windows folder and the user's own %LOCALAPPDATA%\Programs); otherwise
// in the user's local application data folder, "%LOCALAPPDATA%\Vexlo\<program>\", one folder for each program (named as its
// executable is, without ".exe"), so that none replaces another's log. An administrator can write
// to Program Files, but a log there would be left behind by the uninstaller and hidden from the
// user who started the program.
#include "logfolder/windows/StateFolder.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "WideText.h"
#include "logfolder/LogFolder.h"

namespace vexlo {
namespace {

constexpr const wchar_t* kLogName = L"Vexlo.txt";

std::wstring Wide(const std::string& utf8) {
  return Utf8ToWide(utf8);
}

std::string Utf8(const std::wstring& wide) {
  return WideToUtf8(wide);
}

// Whether the log can be written in the folder: a new file can be made there (tried with one
// that vanishes when closed), and a log already there is not read-only.
bool CanTakeLog(const std::wstring& folder) {
  if (folder.empty()) return false;
  const std::wstring probe = folder + L"Vexlo.txt.probe";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  const DWORD attributes = GetFileAttributesW((folder + kLogName).c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// Whether path (a folder with its trailing separator) is folder or lies inside it; case does
// not matter, as in the file system.
bool Inside(const std::wstring& path, std::wstring folder) {
  if (folder.empty()) return false;
  if (folder.back() != L'\\') folder += L'\\';
  if (path.size() < folder.size()) return false;
  return CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

std::wstring Environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? std::wstring(value) : std::wstring();
}

// The running executable's file name without its ".exe" ("chatclient"), or empty.
std::wstring ExecutableName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (name.size() > 4 &&
      CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
    name.resize(name.size() - 4);
  return name;
}

// The folders that hold installed programs: the two Program Files folders, Windows itself and
// the user's own programs folder, %LOCALAPPDATA%\Programs, where a program installed for one
// user alone goes (and its uninstaller would leave the log behind).
bool InstalledProgramsFolder(std::wstring folder) {
  for (wchar_t& c : folder)
    if (c == L'/') c = L'\\';
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  std::wstring own_programs = Environment(L"LOCALAPPDATA");
  if (!own_programs.empty()) {
    if (own_programs.back() != L'\\') own_programs += L'\\';
    own_programs += L"Programs";
  }
  return Inside(folder, own_programs) || Inside(folder, Environment(L"ProgramFiles")) ||
         Inside(folder, Environment(L"ProgramFiles(x86)")) ||
         Inside(folder, Environment(L"ProgramW6432")) || Inside(folder, windows);
}

}  // namespace

LogFolder ChooseLogFolder(const std::string& executable_folder) {
  LogFolder chosen{executable_folder, true, {}};
  const std::wstring beside = Wide(executable_folder);
  if (!InstalledProgramsFolder(beside) && CanTakeLog(beside)) return chosen;
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || local[0] == L'\0') {
    chosen.problem = executable_folder + " is not for the log and LOCALAPPDATA is not set";
    return chosen;
  }
  std::wstring state = local;
  if (state.back() != L'\\') state += L'\\';
  state += L"Vexlo\\";
  CreateDirectoryW(state.c_str(), nullptr);
  const std::wstring program = ExecutableName();
  if (!program.empty()) {
    state += program + L"\\";
    CreateDirectoryW(state.c_str(), nullptr);
  }
  if (!CanTakeLog(state)) {
    chosen.problem = "neither " + executable_folder + " nor " + Utf8(state) + " can be written";
    return chosen;
  }
  chosen.folder = Utf8(state);
  chosen.beside_executable = false;
  return chosen;
}

FolderLock::FolderLock(const std::string& folder) : file_(INVALID_HANDLE_VALUE) {
  const std::wstring path = Wide(folder) + L"Vexlo.lock";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(file);
    return;
  }
  file_ = file;
}

FolderLock::~FolderLock() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(static_cast<HANDLE>(file_));  // and the lock
}

LogFileState LogFileStateOf(const std::string& path) {
  LogFileState state;
  HANDLE file = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return state;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    state.exists = true;
    state.volume = info.dwVolumeSerialNumber;
    state.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    state.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    state.written = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                    info.ftLastWriteTime.dwLowDateTime;
  }
  CloseHandle(file);
  return state;
}

bool operator==(const LogFileState& a, const LogFileState& b) {
  if (!a.exists || !b.exists) return a.exists == b.exists;
  return a.volume == b.volume && a.index == b.index && a.size == b.size && a.written == b.written;
}

bool ReplaceFileWith(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void RemoveFile(const std::string& path) {
  DeleteFileW(Wide(path).c_str());
}

FileError LastFileError() {
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L'.'))
    words.pop_back();
  if (words.empty()) words = L"error " + std::to_wstring(error);
  return FileError{Utf8(words), error == ERROR_ACCESS_DENIED};
}

}  // namespace vexlo
