// The Win32 server status window on the fake platform, under wine: the test plays the clients as
// the Qt window's test does, with the cases both share (WindowCases.h), and reads the STATIC
// labels back with WM_GETTEXT. Also where the programs put their debug log on Windows.
// clang-format off
// The platforms' interfaces before windows.h, whose PostMessage macro would rename their method.
#include "FakePlatform.h"
#include "WinsockPlatform.h"
#include "logfolder/LogFolder.h"
// clang-format on
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "WideText.h"
#include "tests/Win32Windows.h"
#include "tests/WindowCases.h"
#include "win32/server/Unit1.h"

namespace {

using chatserver::win32::TForm1;
using vexlo::FakePlatform;
using namespace vexlo::window_cases;
using namespace vexlo::win32::testing;

HWND LabelOf(const TForm1& form, int id) {
  return form.FindComponent("Label" + std::to_string(id + 1));
}

Captions LabelTexts(const TForm1& form) {
  Captions captions;
  for (int i = 0; i < 8; ++i) {
    HWND label = LabelOf(form, i);
    captions[static_cast<std::size_t>(i)] = label != nullptr ? Text(label) : "(missing)";
  }
  return captions;
}

class Win32ServerWindowTest : public ::testing::Test {
 protected:
  Win32ServerWindowTest() { form->Show(SW_SHOWNOACTIVATE); }

  Captions Tick() {
    SendMessageW(form->Handle, WM_TIMER, chatserver::win32::kTimer1Id, 0);
    return LabelTexts(*form);
  }

  FakePlatform fake;
  ServerPeers peers{fake};
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake);
};

// Standard STATIC controls, which the mouse reaches, so that the tips show.
TEST_F(Win32ServerWindowTest, TheLabelsAreStaticControlsThatTheMouseReaches) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ClassOf(LabelOf(*form, i)), L"Static") << i;
    EXPECT_NE(StyleOf(LabelOf(*form, i)) & SS_NOTIFY, 0u) << i;
  }
}

// At 150 % and 200 % the client area, the labels' places and the font grow with the DPI, and a
// label's text is never clipped.
TEST_F(Win32ServerWindowTest, ScalesWithTheMonitorsDpi) {
  peers.SendLines(peers.Connect(), 2147483);
  Tick();
  for (int dpi : {144, 192}) {
    ChangeDpi(form->Handle, dpi, {301, 125});
    const vexlo::form::Size client = ClientSize(form->Handle);
    EXPECT_EQ(client.width, vexlo::form::Scaled(301, dpi));
    EXPECT_EQ(client.height, vexlo::form::Scaled(125, dpi));
    for (int i = 0; i < 8; ++i) {
      const vexlo::form::Rect place = PlaceOf(LabelOf(*form, i));
      EXPECT_EQ(place.left, vexlo::form::Scaled(chatserver::kLabels[i].design.left, dpi));
      const SIZE text = TextSizeOf(LabelOf(*form, i));
      EXPECT_GE(place.width, text.cx) << Text(LabelOf(*form, i)) << " at " << dpi;
      EXPECT_GE(place.height, text.cy) << Text(LabelOf(*form, i)) << " at " << dpi;
      // The labels of the left column end before the right column starts.
      if (i < 4) {
        EXPECT_LT(place.left + place.width, vexlo::form::Scaled(144, dpi));
      }
    }
  }
}

TEST_F(Win32ServerWindowTest, TheEndOfTheUsersSessionClosesTheSessionAndWritesTheLog) {
  const vexlo::Socket s = peers.Connect();
  SendMessageW(form->Handle, WM_ENDSESSION, TRUE, 0);
  EXPECT_FALSE(fake.IsOpen(s));
  EXPECT_NE(LogOf(fake).find("\t->CloseSession\r\n"), std::string::npos);
  form.reset();
  EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
}

// Each further server window opens beside those already shown, none over another.
TEST_F(Win32ServerWindowTest, FurtherWindowsOpenBesideTheFirstNotOverIt) {
  FakePlatform second_platform;
  FakePlatform third_platform;
  TForm1 second(second_platform);
  second.Show(SW_SHOWNOACTIVATE);
  TForm1 third(third_platform);
  third.Show(SW_SHOWNOACTIVATE);
  const HWND windows[] = {form->Handle, second.Handle, third.Handle};
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      RECT a{}, b{}, common{};
      GetWindowRect(windows[i], &a);
      GetWindowRect(windows[j], &b);
      EXPECT_FALSE(IntersectRect(&common, &a, &b))
          << "window " << i << " at " << a.left << "," << a.top << ", window " << j << " at "
          << b.left << "," << b.top;
    }
  }
}

// Finds the thread's message box once it is up, notes its text and presses its OK button.
class MessageBoxWatcher {
 public:
  MessageBoxWatcher() {
    watcher_ = this;
    timer_ = SetTimer(nullptr, 0, 20, &MessageBoxWatcher::Look);
  }
  ~MessageBoxWatcher() {
    KillTimer(nullptr, timer_);
    watcher_ = nullptr;
  }
  bool found = false;
  std::string text;

 private:
  static BOOL CALLBACK Consider(HWND window, LPARAM) {
    if (ClassOf(window) != L"#32770" || !IsWindowVisible(window)) return TRUE;
    watcher_->found = true;
    // The box's text is its static control's (ID 0xFFFF).
    watcher_->text = Text(GetDlgItem(window, 0xFFFF));
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    return FALSE;
  }
  static void CALLBACK Look(HWND, UINT, UINT_PTR, DWORD) {
    if (watcher_ != nullptr && !watcher_->found)
      EnumThreadWindows(GetCurrentThreadId(), &Consider, 0);
  }
  static inline MessageBoxWatcher* watcher_ = nullptr;
  UINT_PTR timer_ = 0;
};

class Win32ServerWithoutPortTest : public ::testing::Test {
 protected:
  Win32ServerWithoutPortTest() { fake.Script("bind", -1, 10048); }  // the port is taken
  FakePlatform fake;
};

// Once the window is up, a message box says that the port is taken; closing it closes the
// window and ends the program with status 1, and the log is written as before.
TEST_F(Win32ServerWithoutPortTest, SaysSoInAMessageBoxAndEndsTheProgramWithStatusOne) {
  auto form = std::make_unique<TForm1>(fake);
  form->EndsProgram = true;
  form->Show(SW_SHOWNORMAL);
  MessageBoxWatcher watcher;
  int status = -1;
  HWND window = form->Handle;
  const auto deadline = GetTickCount64() + 5000;
  while (status < 0 && GetTickCount64() < deadline) {
    Pump(window, &status);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  EXPECT_TRUE(watcher.found);
  EXPECT_NE(watcher.text.find("47624"), std::string::npos) << watcher.text;
  EXPECT_NE(watcher.text.find("他のサーバー"), std::string::npos) << watcher.text;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(form->Handle, nullptr);
  EXPECT_TRUE(LogOf(fake).ends_with("\tWSACleanup\r\n"));
}

TEST_F(Win32ServerWindowTest, AWindowThatHostsItsSessionShowsNoMessageBox) {
  MessageBoxWatcher watcher;
  PumpUntil(
      form->Handle, [] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(watcher.found);
}

// ---------------------------------------------------------------------------------------------
// The cases every toolkit's server window runs (WindowCases.h), read off this window's STATIC
// labels.

class Win32ServerWindow : public ServerWindow {
 public:
  explicit Win32ServerWindow(std::unique_ptr<TForm1>& form) : form_(form) {}

  Captions Tick() override {
    SendMessageW(form_->Handle, WM_TIMER, chatserver::win32::kTimer1Id, 0);
    return Labels();
  }
  Captions Labels() override { return LabelTexts(*form_); }
  std::int32_t ReceivedCount(int id) override { return form_->ReceivedCount[id]; }
  vexlo::TVXNetworkSession& Session() override { return *form_->Session; }
  bool HasSession() override { return form_->Session != nullptr; }

  std::string Title() override { return Text(form_->Handle); }
  bool TimerOn() override { return form_->Timer1Enabled(); }
  std::string TipOf(int id) override {
    const std::string name = "Label" + std::to_string(id + 1);
    return form_->TipOf(name.c_str());
  }
  vexlo::form::Rect PlaceOf(int id) override {
    return vexlo::win32::testing::PlaceOf(LabelOf(*form_, id));
  }
  bool ShowsItsWholeText(int id) override {
    const vexlo::form::Rect place = PlaceOf(id);
    const SIZE text = TextSizeOf(LabelOf(*form_, id));
    return place.width >= text.cx && place.height >= text.cy;
  }
  vexlo::form::Size ClientSize() override {
    return vexlo::win32::testing::ClientSize(form_->Handle);
  }
  bool Resizable() override {
    return (StyleOf(form_->Handle) & (WS_THICKFRAME | WS_MAXIMIZEBOX)) != 0;
  }

  bool WaitFor(const std::function<bool()>& done) override {
    return PumpUntil(form_->Handle, done);
  }
  // Shown from the start, without taking the foreground.
  void Show() override {}
  void Close() override {
    if (form_->Handle != nullptr) SendMessageW(form_->Handle, WM_CLOSE, 0, 0);
  }
  bool Gone() override { return form_->Handle == nullptr; }
  void Free() override { form_.reset(); }

 private:
  std::unique_ptr<TForm1>& form_;
};

class SharedServerCase : public ::testing::TestWithParam<ServerCase> {
 protected:
  SharedServerCase() {
    if (GetParam().port_taken) fake.Script("bind", -1, 10048);
    form = std::make_unique<TForm1>(fake);
    form->Show(SW_SHOWNOACTIVATE);
  }

  FakePlatform fake;
  std::unique_ptr<TForm1> form;
  Win32ServerWindow window{form};
};

TEST_P(SharedServerCase, Runs) {
  ServerPeers peers(fake);
  GetParam().run(peers, window, fake);
}

INSTANTIATE_TEST_SUITE_P(Win32, SharedServerCase, ::testing::ValuesIn(kServerCases),
                         ServerCaseName);

// ---------------------------------------------------------------------------------------------
// The debug log's folder.

class LogFolderTest : public ::testing::Test {
 protected:
  LogFolderTest() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    root_ =
        std::wstring(temp) + L"vexlo-log-folder-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(root_.c_str(), nullptr);
    local_ = root_ + L"Local\\";
    CreateDirectoryW(local_.c_str(), nullptr);
    _wputenv_s(L"LOCALAPPDATA", local_.c_str());
    // Each program has a folder of its own there, named as its executable: this test's.
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring name = exe;
    name = name.substr(name.find_last_of(L'\\') + 1);
    state_ = local_ + L"Vexlo\\" + name.substr(0, name.size() - 4) + L"\\";
  }
  ~LogFolderTest() override {
    RemoveDirectoryW(state_.c_str());
    RemoveDirectoryW((local_ + L"Vexlo\\").c_str());
    RemoveDirectoryW(local_.c_str());
    RemoveDirectoryW((root_ + L"Program Files Extra\\").c_str());
    RemoveDirectoryW(root_.c_str());
  }
  static std::string Utf8(const std::wstring& wide) { return vexlo::WideToUtf8(wide); }

  std::wstring root_;
  std::wstring local_;
  std::wstring state_;  // the folder of this program in %LOCALAPPDATA%\Vexlo
};

TEST_F(LogFolderTest, BesideTheProgramInAFolderTheUserCanWrite) {
  const vexlo::LogFolder chosen = vexlo::ChooseLogFolder(Utf8(root_));
  EXPECT_EQ(chosen.folder, Utf8(root_));
  EXPECT_TRUE(chosen.beside_executable);
  EXPECT_TRUE(chosen.problem.empty());
}

TEST_F(LogFolderTest, InTheLocalApplicationDataForAnInstalledProgram) {
  const wchar_t* program_files = _wgetenv(L"ProgramFiles");
  ASSERT_NE(program_files, nullptr);
  // Case does not matter, the folder need not exist yet, and the Windows folder counts too.
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  std::wstring lower = program_files;
  CharLowerW(lower.data());
  // The user's own programs folder (an install for one user), which the user can write.
  const std::wstring own_programs = local_ + L"Programs\\";
  const std::wstring own_install = own_programs + L"Vexlo Chat\\";
  CreateDirectoryW(own_programs.c_str(), nullptr);
  CreateDirectoryW(own_install.c_str(), nullptr);
  for (const std::wstring& installed :
       {std::wstring(program_files) + L"\\Vexlo Chat\\", lower + L"\\Vexlo Chat\\",
        std::wstring(windows) + L"\\System32\\", own_install}) {
    const vexlo::LogFolder chosen = vexlo::ChooseLogFolder(Utf8(installed));
    EXPECT_EQ(chosen.folder, Utf8(state_)) << Utf8(installed);
    EXPECT_FALSE(chosen.beside_executable);
    EXPECT_TRUE(chosen.problem.empty()) << chosen.problem;
  }
  RemoveDirectoryW(own_install.c_str());
  RemoveDirectoryW(own_programs.c_str());
  EXPECT_NE(GetFileAttributesW(state_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LogFolderTest, AFolderWhoseNameOnlyBeginsLikeProgramFilesIsNotIt) {
  const wchar_t* found = _wgetenv(L"ProgramFiles");
  ASSERT_NE(found, nullptr);
  const std::wstring program_files = found;
  // "C:\Program Files Extra\" is not inside "C:\Program Files\"; here it is a writable folder.
  const std::wstring lookalike = root_ + L"Program Files Extra\\";
  CreateDirectoryW(lookalike.c_str(), nullptr);
  _wputenv_s(L"ProgramFiles", (root_ + L"Program Files").c_str());
  const vexlo::LogFolder chosen = vexlo::ChooseLogFolder(Utf8(lookalike));
  _wputenv_s(L"ProgramFiles", program_files.c_str());
  EXPECT_EQ(chosen.folder, Utf8(lookalike));
  EXPECT_TRUE(chosen.beside_executable);
}

TEST_F(LogFolderTest, InTheLocalApplicationDataWhenTheProgramsFolderCannotBeWritten) {
  const vexlo::LogFolder chosen = vexlo::ChooseLogFolder(Utf8(root_ + L"no such folder\\"));
  EXPECT_EQ(chosen.folder, Utf8(state_));
  EXPECT_FALSE(chosen.beside_executable);
}

// Two instances of one program share their log's folder: the log the other one wrote while
// this one ran is kept beside it, what was there before the run is replaced.
TEST_F(LogFolderTest, ALogWrittenWhileAProgramRanIsKeptAndOnlyThat) {
  using Program = vexlo::LogFolderPlatform<vexlo::WinsockPlatform>;
  const std::string folder = Utf8(root_);
  auto path = [&](const char* name) { return folder + name; };
  auto contents = [&](const char* name) {
    HANDLE file = CreateFileW(vexlo::Utf8ToWide(path(name)).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string("(none)");
    char buffer[64] = {};
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
  };
  auto start = [&] {
    auto program = std::make_unique<Program>();
    program->SetLogFolder(folder);
    return program;
  };
  auto end = [&](Program& program, const std::string& log) {
    ASSERT_TRUE(program.WriteWholeFile(program.ExecutableFolder() + vexlo::kLogFileName, log));
  };
  std::vector<std::unique_ptr<Program>> programs;
  {
    auto before = start();
    end(*before, "before");
  }
  auto first = start();
  auto second = start();
  end(*first, "first");  // what was there when it started is replaced
  EXPECT_EQ(first->KeptLog(), "");
  EXPECT_EQ(contents("Vexlo.txt"), "first");
  EXPECT_EQ(contents("Vexlo.1.txt"), "(none)");
  end(*second, "second");  // the first one's came while it ran
  EXPECT_EQ(second->KeptLog(), path("Vexlo.1.txt"));
  EXPECT_EQ(contents("Vexlo.txt"), "second");
  EXPECT_EQ(contents("Vexlo.1.txt"), "first");
  EXPECT_EQ(contents("Vexlo.txt.new"), "(none)");
  // Ten more, ended in order: the newest nine others are kept.
  for (int k = 0; k < 10; ++k) programs.push_back(start());
  for (int k = 0; k < 10; ++k) end(*programs[k], "run " + std::to_string(k));
  EXPECT_EQ(contents("Vexlo.txt"), "run 9");
  for (int n = 1; n <= vexlo::kKeptLogs; ++n) {
    const std::string name = "Vexlo." + std::to_string(n) + ".txt";
    EXPECT_EQ(contents(name.c_str()), "run " + std::to_string(9 - n)) << name;
  }
  EXPECT_EQ(contents("Vexlo.10.txt"), "(none)");
  for (const char* name : {"Vexlo.txt", "Vexlo.lock"})
    DeleteFileW(vexlo::Utf8ToWide(path(name)).c_str());
  for (int n = 1; n <= vexlo::kKeptLogs; ++n)
    DeleteFileW(vexlo::Utf8ToWide(path(("Vexlo." + std::to_string(n) + ".txt").c_str())).c_str());
}

}  // namespace
