// window_driver.exe: drives a running chatclient.exe or chatserver.exe from another process, as
// a test tool or a screen reader would, through messages to its standard controls: finds the
// window by its caption, types into a control (WM_SETTEXT), clicks (BM_CLICK), presses Enter
// (a posted WM_KEYDOWN that the window's own loop handles), reads a control's text
// (WM_GETTEXT) and closes the window. Arguments and output are UTF-8.
//
//   window_driver.exe wait  CAPTION [SECONDS]           the window is there
//   window_driver.exe type  CAPTION CONTROL TEXT
//   window_driver.exe click CAPTION CONTROL
//   window_driver.exe enter CAPTION CONTROL
//   window_driver.exe get   CAPTION CONTROL             prints the text
//   window_driver.exe until CAPTION CONTROL TEXT [SECONDS]  waits for the text to be contained
//   window_driver.exe close CAPTION
//   window_driver.exe size  CAPTION WIDTH HEIGHT           asks for that outer size
//   window_driver.exe paste CAPTION CONTROL TEXT          TEXT to the clipboard, then WM_PASTE
//   window_driver.exe scroll CAPTION CONTROL LINE         drags the vertical thumb to LINE
//   window_driver.exe point CAPTION CONTROL               the mouse to the control's middle
// CONTROL is a component name: Memo1, Button1, Edit1, Label1 .. Label8. With VEXLO_DESKTOP set,
// the window is looked for on that desktop (wine's "explorer /desktop=NAME" makes one). Exit status
// 0 on success, 1 when the window, the control or the text did not come, 2 for a wrong command.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Component {
  const wchar_t* name;
  int id;
};
// The control IDs of the two windows (win32/client/Unit1.h, win32/server/Unit1.h).
constexpr Component kComponents[] = {
    {L"Memo1", 101},  {L"Button1", 102}, {L"Edit1", 103},  {L"Label1", 201},
    {L"Label2", 202}, {L"Label3", 203},  {L"Label4", 204}, {L"Label5", 205},
    {L"Label6", 206}, {L"Label7", 207},  {L"Label8", 208},
};

void Print(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                      nullptr, nullptr);
  bytes += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

HWND FindForm(const wchar_t* caption, double seconds) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  const wchar_t* desktop = _wgetenv(L"VEXLO_DESKTOP");
  bool on_desktop = desktop == nullptr;
  for (;;) {
    // The desktop comes with the first program started on it.
    if (!on_desktop) {
      HDESK handle = OpenDesktopW(desktop, 0, FALSE, GENERIC_ALL);
      on_desktop = handle != nullptr && SetThreadDesktop(handle);
    }
    HWND form = on_desktop ? FindWindowW(nullptr, caption) : nullptr;
    if (form != nullptr) return form;
    if (GetTickCount64() > deadline) return nullptr;
    Sleep(50);
  }
}

HWND FindControl(HWND form, const wchar_t* name) {
  for (const Component& c : kComponents)
    if (std::wcscmp(c.name, name) == 0) return GetDlgItem(form, c.id);
  return nullptr;
}

std::wstring TextOf(HWND window) {
  const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const auto got = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

bool SetClipboardText(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool set = false;
  if (data != nullptr) {
    auto* to = static_cast<wchar_t*>(GlobalLock(data));
    std::wmemcpy(to, text.c_str(), text.size() + 1);
    GlobalUnlock(data);
    set = SetClipboardData(CF_UNICODETEXT, data) != nullptr;
    if (!set) GlobalFree(data);
  }
  CloseClipboard();
  return set;
}

int Fail(const std::wstring& why) {
  Print(L"window_driver: " + why);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 3) return 2;
  const std::wstring command = argv[1];
  const wchar_t* caption = argv[2];
  const bool waits = command == L"wait";
  HWND form = FindForm(caption, waits && argc > 3 ? _wtof(argv[3]) : 10.0);
  if (form == nullptr) return Fail(L"no window \"" + std::wstring(caption) + L"\"");
  if (waits) return 0;
  if (command == L"close") {
    PostMessageW(form, WM_CLOSE, 0, 0);
    return 0;
  }
  if (command == L"size" && argc > 4) {
    SetWindowPos(form, nullptr, 0, 0, _wtoi(argv[3]), _wtoi(argv[4]),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  if (argc < 4) return 2;
  HWND control = FindControl(form, argv[3]);
  if (control == nullptr) return Fail(L"no control " + std::wstring(argv[3]));
  if (command == L"type" && argc > 4) {
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]));
  } else if (command == L"click") {
    SendMessageW(control, BM_CLICK, 0, 0);
  } else if (command == L"enter") {
    PostMessageW(control, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(control, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001u));
  } else if (command == L"paste" && argc > 4) {
    if (!SetClipboardText(argv[4])) return Fail(L"the clipboard is taken");
    SendMessageW(control, WM_PASTE, 0, 0);
  } else if (command == L"scroll" && argc > 4) {
    SendMessageW(control, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, _wtoi(argv[4])), 0);
  } else if (command == L"point") {
    RECT r{};
    GetWindowRect(control, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // The move as the control sees it, for a desktop whose pointer moved without telling it.
    PostMessageW(control, WM_MOUSEMOVE, 0,
                 MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2));
  } else if (command == L"get") {
    Print(TextOf(control));
  } else if (command == L"until" && argc > 4) {
    const double seconds = argc > 5 ? _wtof(argv[5]) : 10.0;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (TextOf(control).find(argv[4]) == std::wstring::npos) {
      if (GetTickCount64() > deadline)
        return Fail(L"no \"" + std::wstring(argv[4]) + L"\" in " + argv[3] + L": \"" +
                    TextOf(control) + L"\"");
      Sleep(50);
    }
  } else {
    return 2;
  }
  return 0;
}
