// What the two Win32 windows share: the window class and its procedure, the controls made from
// one table, their places scaled with the window's DPI, the form's font, the polling timers on
// the window, the one session the window owns and the order in which a closing window lets go
// of it, and the message loop that gives Tab, Enter and the default button their meaning.
//
// The window's state lives in its TForm, reached through GWLP_USERDATA from the window
// procedure; the session's own messages go to its platform's hidden window on the same thread
// and message loop. Text is UTF-16 inside the window and UTF-8 at the form's interface.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "forms/FormLayout.h"
#include "win32/FormFont.h"

namespace vexlo {
class Platform;
class TVXNetworkSession;
}  // namespace vexlo

namespace vexlo::win32 {

// One child control as the form makes it: its name and place, its window class and style.
struct ControlEntry {
  const form::Control& place;
  const wchar_t* window_class;  // L"EDIT", L"BUTTON" or L"STATIC"
  int id;
  DWORD style;
  DWORD ex_style;
  const char* text;  // UTF-8
};

class TForm {
 public:
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  HWND Handle = nullptr;

  // Owned by the window from FormCreate to FormClose; freeing it writes Vexlo.txt.
  std::unique_ptr<TVXNetworkSession> Session;

  // The window's control with that component name, or null.
  HWND FindComponent(std::string_view name) const;
  bool TimerEnabled(UINT_PTR id) const;
  int Dpi() const { return dpi_; }
  const FormFont& Font() const { return font_; }
  // The status the program ends with once this window is gone.
  int ExitCode() const { return exit_code_; }
  // Whether destroying the window ends the thread's message loop (the program's window does).
  bool EndsProgram = false;

  void Show(int how);

 protected:
  explicit TForm(Platform& platform);

  // Makes the window and its controls at the design size for the DPI of the place it opens at.
  // False when the window could not be made.
  bool Create(const wchar_t* class_name, const char* caption, DWORD style, form::Size client,
              form::Point place, std::span<const ControlEntry> controls);

  // The form's events: OnCreate once the window and its controls exist, before the window is
  // first shown; OnClose when the window is closed, or the session of the user ends.
  virtual void FormCreate() = 0;
  virtual void FormClose() = 0;
  virtual void OnCommand(int id, int code);
  virtual void OnTimer(UINT_PTR id);
  // Places the controls for the client area now, in pixels at the window's DPI.
  virtual void PlaceControls();
  // A message of the window's own that the form handles; true when it did, with its answer.
  virtual bool OnMessage(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result);

  void CreateSession();
  // FormClose of both windows, in this order: stop the polling timer, so that no tick reaches
  // the session from here on; end the session's part in the network (CloseSession on the
  // server, LeaveSession on a client); free the session.
  void ReleaseSession(UINT_PTR timer, void (TVXNetworkSession::*end_session)());

  void StartTimer(UINT_PTR id, UINT ms);
  void StopTimer(UINT_PTR id);

  // The button Enter clicks (DM_GETDEFID), 0 for none.
  int DefaultButton = 0;
  // The smallest client area the user can size the window to, at 96 DPI (WM_GETMINMAXINFO);
  // none when zero.
  form::Size MinimumClient{};
  // The control that has the focus when the window is active again (at first: the one typing
  // starts in).
  HWND FocusControl = nullptr;
  int exit_code_ = 0;
  Platform& Net;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Dispatch(UINT msg, WPARAM wparam, LPARAM lparam);
  // The font and the controls' places for dpi, in the window the system suggests (WM_DPICHANGED)
  // or, without one, in a window sized for the client area at its design size.
  void SetDpi(int dpi, const RECT* suggested);
  // The outer size of the window at MinimumClient.
  SIZE MinimumOuterSize() const;
  void Close();

  std::span<const ControlEntry> controls_;
  form::Size design_client_{};
  int dpi_ = 96;
  FormFont font_;
  unsigned timers_ = 0;  // bit id for each running timer id below 32
};

// A tooltip control of the owner's: the tips its controls show when pointed at (AddTip), or a
// balloon that the window shows at a control on its own (ShowNote). Standard tooltips, so that
// screen readers and test tools read them (TTM_GETTEXT).
class Tooltip {
 public:
  Tooltip() = default;
  Tooltip(const Tooltip&) = delete;
  Tooltip& operator=(const Tooltip&) = delete;
  ~Tooltip();

  // Makes the control (once) for the owner: a balloon that is shown and hidden by the window
  // (a tracking tooltip), or tips shown when a control is pointed at.
  void Create(HWND owner, bool balloon);
  HWND Handle() const { return tip_; }

  // The tip of control when pointed at (UTF-8).
  void AddTip(HWND control, const std::string& text);
  // The text of control's tip.
  std::string TipOf(HWND control) const;

  // The balloon with text under control; hidden again by HideNote.
  void ShowNote(HWND control, const std::string& text);
  void HideNote();
  // The balloon's text while it shows, otherwise empty.
  std::string Note() const;

 private:
  HWND tip_ = nullptr;
  HWND owner_ = nullptr;
  bool note_added_ = false;
};

// Text of a window or control as the API holds it (UTF-16), as UTF-8, and setting it from UTF-8.
std::wstring WindowText(HWND window);
std::string WindowTextUtf8(HWND window);
void SetWindowTextUtf8(HWND window, const std::string& text);

// One message taken from the thread's queue, as the program's loop handles it: keys for the
// form's controls through IsDialogMessage (Tab, Enter for the default button), the rest
// dispatched.
void HandleMessage(HWND form, MSG& msg);
// The program's message loop until WM_QUIT; its exit code.
int RunMessageLoop(HWND form);

}  // namespace vexlo::win32
