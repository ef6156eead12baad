// Driving the Win32 windows from a test on the window's thread: the program's own handling of
// each message (HandleMessage, with Tab and Enter through IsDialogMessage), typing, clicking and
// pressing keys as messages to the standard controls, and reading them back with WM_GETTEXT.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "WideText.h"
#include "win32/Form.h"

namespace vexlo::win32::testing {

// Handles every message waiting for this thread as the program's loop does; a WM_QUIT is left
// for whoever asks (its exit code in *quit, when given).
inline void Pump(HWND form, int* quit = nullptr) {
  MSG msg{};
  for (int k = 0; k < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++k) {
    if (msg.message == WM_QUIT) {
      if (quit != nullptr) *quit = static_cast<int>(msg.wParam);
      return;
    }
    HandleMessage(form, msg);
  }
}

// Pumps until done() or the limit; whether done() came true.
inline bool PumpUntil(HWND form, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(form);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

inline void Type(HWND edit, const std::string& utf8) {
  SetWindowTextUtf8(edit, utf8);  // WM_SETTEXT
}

inline void Click(HWND button) {
  SendMessageW(button, BM_CLICK, 0, 0);
}

// Enter in the control, as the keyboard would post it, handled by the form's loop.
inline void PressEnter(HWND form, HWND control) {
  PostMessageW(control, WM_KEYDOWN, VK_RETURN, 0x001C0001);
  PostMessageW(control, WM_CHAR, L'\r', 0x001C0001);
  PostMessageW(control, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001u));
  Pump(form);
}

// The clipboard holds text (UTF-8 here, CF_UNICODETEXT there); whether it took it.
inline bool SetClipboardText(HWND owner, const std::string& utf8) {
  const std::wstring text = Utf8ToWide(utf8);
  if (!OpenClipboard(owner)) return false;
  EmptyClipboard();
  HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool set = false;
  if (data != nullptr) {
    auto* to = static_cast<wchar_t*>(GlobalLock(data));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, to);
    GlobalUnlock(data);
    set = SetClipboardData(CF_UNICODETEXT, data) != nullptr;
    if (!set) GlobalFree(data);
  }
  CloseClipboard();
  return set;
}

// Pastes text into the edit box (WM_PASTE) through the clipboard. The test processes running
// beside this one under wine share the clipboard: a named mutex keeps theirs from coming
// between the text put there and the paste. Whether the paste was of this text.
inline bool Paste(HWND form, HWND edit, const std::string& utf8) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\VexloWindowTestClipboard");
  if (mutex == nullptr) return false;
  const bool owned = WaitForSingleObject(mutex, 10000) != WAIT_TIMEOUT;
  bool pasted = false;
  if (owned) {
    for (int attempt = 0; attempt < 50 && !pasted; ++attempt) {
      pasted = SetClipboardText(form, utf8);
      if (!pasted) Sleep(20);  // opened by a window of another program
    }
    if (pasted) SendMessageW(edit, WM_PASTE, 0, 0);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
  return pasted;
}

// Characters typed into whichever control has the focus, as the keyboard would post them.
inline void TypeKeys(HWND form, const std::string& ascii) {
  for (char c : ascii) {
    PostMessageW(GetFocus(), WM_CHAR, static_cast<WPARAM>(c), 1);
    Pump(form);
  }
}

// A key pressed and let go in whichever control has the focus, as the keyboard posts it, handled
// by the form's loop (IsDialogMessage: Tab and Shift+Tab move the focus). Shift and Ctrl are held
// in the thread's key state meanwhile, where the dialog navigation and the controls look.
inline void PressKey(HWND form, UINT key, bool shift = false, bool ctrl = false) {
  BYTE before[256] = {};
  GetKeyboardState(before);
  BYTE held[256];
  std::copy(std::begin(before), std::end(before), std::begin(held));
  if (shift) held[VK_SHIFT] = held[VK_LSHIFT] = 0x80;
  if (ctrl) held[VK_CONTROL] = held[VK_LCONTROL] = 0x80;
  SetKeyboardState(held);
  const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
  // The cursor and paging keys are extended ones.
  const bool extended =
      key == VK_PRIOR || key == VK_NEXT || key == VK_HOME || key == VK_END || key == VK_DOWN;
  const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16) | (extended ? 1 << 24 : 0);
  PostMessageW(GetFocus(), WM_KEYDOWN, key, down);
  Pump(form);
  PostMessageW(GetFocus(), WM_KEYUP, key, static_cast<LPARAM>(down | 0xC0000000u));
  Pump(form);
  SetKeyboardState(before);
}

// The space bar pressed on a control, handled by the form's loop.
inline void PressSpace(HWND form, HWND control) {
  PostMessageW(control, WM_KEYDOWN, VK_SPACE, 0x00390001);
  PostMessageW(control, WM_CHAR, L' ', 0x00390001);
  PostMessageW(control, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0390001u));
  Pump(form);
}

inline std::string Text(HWND window) {
  return WindowTextUtf8(window);  // WM_GETTEXT
}

// The memo's lines (CR LF between them).
inline std::vector<std::string> Lines(HWND memo) {
  const std::string text = Text(memo);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("\r\n", from);
    lines.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return lines;
    from = at + 2;
  }
}

inline std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

inline DWORD StyleOf(HWND window) {
  return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
}

// The control's rectangle in its parent's client area.
inline form::Rect PlaceOf(HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

inline form::Size ClientSize(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right, r.bottom};
}

// Gives the window a client area of that size.
inline void SetClientSize(HWND window, form::Size size) {
  RECT r{0, 0, size.width, size.height};
  AdjustWindowRectEx(&r, StyleOf(window), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The window moved to a monitor of that DPI, as the system tells it: WM_DPICHANGED with the
// window's rectangle for its client area at the design size, scaled.
inline void ChangeDpi(HWND window, int dpi, form::Size design) {
  RECT r{0, 0, form::Scaled(design.width, dpi), form::Scaled(design.height, dpi)};
  AdjustWindowRectEx(&r, StyleOf(window), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  RECT now{};
  GetWindowRect(window, &now);
  RECT suggested{now.left, now.top, now.left + r.right - r.left, now.top + r.bottom - r.top};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// The size of the control's text in the control's font.
inline SIZE TextSizeOf(HWND control) {
  auto* font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  wchar_t text[256] = {};
  GetWindowTextW(control, text, 256);
  return TextExtent(font, text);
}

}  // namespace vexlo::win32::testing
