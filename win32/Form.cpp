/*
 * Runs a top-level window from a table of controls and keeps it laid out as its size and DPI
 * change. Create stores the table and design size first, because making the window sends messages
 * straight back into WindowProc, which ties the window to its object and hands over to Dispatch,
 * where the controls are made. Font, size and places are settled after that, and then FormCreate
 * runs. Closing calls FormClose while a session is held, then destroys the window, which clears
 * Handle. The tooltip and message loop code at the end works on plain window handles.
 */
#include "win32/Form.h"

#include <commctrl.h>

#include <cwchar>

#include "VXNetworkLibrary.h"
#include "WideText.h"

namespace vexlo::win32 {
namespace {

// Functions of newer Windows versions (10 1607 and later), looked up so that the programs still
// start on older ones, at the system's DPI there.
template <typename Function>
Function User32(const char* name) {
  // Null when the running system does not export the name, so a caller needs another way to get
  // its answer.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr
                           : reinterpret_cast<Function>(
                                 reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

int ScreenDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : 96;
}

int SystemDpi() {
  // Looked up once, on the first call, and kept for the life of the process.
  static const auto get = User32<UINT(WINAPI*)()>("GetDpiForSystem");
  return get != nullptr ? static_cast<int>(get()) : ScreenDpi();
}

int WindowDpi(HWND window) {
  static const auto get = User32<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  // GetDpiForWindow gives 0 for an invalid window, which falls through to the system's DPI just as
  // a missing function does.
  const int dpi = get != nullptr ? static_cast<int>(get(window)) : 0;
  return dpi > 0 ? dpi : SystemDpi();
}

// The outer size of a window whose client area is client, at dpi.
SIZE OuterSize(HWND window, SIZE client, int dpi) {
  static const auto adjust =
      User32<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  // The rectangle grows outwards from a client area at 0,0, so left and top turn negative: a 400
  // by 300 client may become -8,-31,408,308, which is 416 by 339 outside.
  RECT r{0, 0, client.cx, client.cy};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (adjust != nullptr)
    adjust(&r, style, FALSE, ex_style, static_cast<UINT>(dpi));
  else
    AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// TForm keeps one bit of an unsigned for a timer ID, and shifting by 32 or more would be
// undefined, so the ID is compared with this before a shift.
constexpr UINT_PTR kMaxTrackedTimer = 32;

}  // namespace

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One character more than the length, for the terminator that GetWindowTextW writes; the text is
  // then cut to what was really copied.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

std::string WindowTextUtf8(HWND window) {
  return WideToUtf8(WindowText(window));
}

void SetWindowTextUtf8(HWND window, const std::string& text) {
  SetWindowTextW(window, Utf8ToWide(text).c_str());
}

TForm::TForm(Platform& platform) : Net(platform) {}

// FormClose is not called from here: it is pure virtual, and the derived part is already gone. A
// window closed earlier has left Handle null, so it is not destroyed twice.
TForm::~TForm() {
  if (Handle != nullptr) {
    // Detached first: destroying the window sends it messages, and the form is going.
    HWND window = Handle;
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    Handle = nullptr;
    DestroyWindow(window);
  }
}

bool TForm::Create(const wchar_t* class_name, const char* caption, DWORD style, form::Size client,
                   form::Point place, std::span<const ControlEntry> controls) {
  // Both are set before CreateWindowExW, since WM_CREATE arrives inside that call and reads the
  // table. Only a view is kept, so the caller's table must outlive the form.
  controls_ = controls;
  design_client_ = client;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &TForm::WindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                       GetSystemMetrics(SM_CXSMICON),
                                                       GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // A system colour stands in for a brush here, and the API wants its index plus one.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = class_name;
  // A second form of the same class (tests make several) finds it registered.
  RegisterClassExW(&window_class);

  const int dpi = SystemDpi();
  // The result is not looked at, because WindowProc has set Handle by the time this returns. The
  // client size is passed as the outer size, so the window starts too small until SetDpi adds the
  // frame.
  CreateWindowExW(0, class_name, Utf8ToWide(caption).c_str(), style, form::Scaled(place.x, dpi),
                  form::Scaled(place.y, dpi), form::Scaled(client.width, dpi),
                  form::Scaled(client.height, dpi), nullptr, nullptr, instance, this);
  if (Handle == nullptr) return false;
  // The window's own DPI is the monitor's it opened on.
  SetDpi(WindowDpi(Handle), nullptr);
  FormCreate();
  return true;
}

void TForm::Show(int how) {
  ShowWindow(Handle, how);
  UpdateWindow(Handle);
}

HWND TForm::FindComponent(std::string_view name) const {
  for (const ControlEntry& entry : controls_)
    if (name == entry.place.name) return GetDlgItem(Handle, entry.id);
  return nullptr;
}

bool TForm::TimerEnabled(UINT_PTR id) const {
  return id < kMaxTrackedTimer && (timers_ & (1u << id)) != 0;
}

void TForm::StartTimer(UINT_PTR id, UINT ms) {
  // The bit is set only when the timer really started. A timer with an ID of 32 or more runs too,
  // but TimerEnabled answers false for it.
  if (::SetTimer(Handle, id, ms, nullptr) != 0 && id < kMaxTrackedTimer) timers_ |= 1u << id;
}

void TForm::StopTimer(UINT_PTR id) {
  ::KillTimer(Handle, id);
  if (id < kMaxTrackedTimer) timers_ &= ~(1u << id);
}

void TForm::CreateSession() {
  Session = std::make_unique<TVXNetworkSession>(Net);
}

void TForm::ReleaseSession(UINT_PTR timer, void (TVXNetworkSession::*end_session)()) {
  // Needs a session: the pointer is used unchecked. The null it leaves behind tells Close and
  // WM_ENDSESSION that there is nothing more to let go of.
  StopTimer(timer);
  (Session.get()->*end_session)();
  Session.reset();  // writes Vexlo.txt
}

void TForm::OnCommand(int, int) {}

void TForm::OnTimer(UINT_PTR) {}

bool TForm::OnMessage(UINT, WPARAM, LPARAM, LRESULT&) {
  return false;
}

void TForm::PlaceControls() {
  RECT client{};
  GetClientRect(Handle, &client);
  // The design size and the control's place are scaled first, so that anchoring compares them with
  // the client area in the same pixels.
  const form::Size design{form::Scaled(design_client_.width, dpi_),
                          form::Scaled(design_client_.height, dpi_)};
  for (const ControlEntry& entry : controls_) {
    const form::Control scaled{entry.place.name, form::Scaled(entry.place.design, dpi_),
                               entry.place.anchors};
    const form::Rect r = form::Anchored(scaled, design, {client.right, client.bottom});
    MoveWindow(GetDlgItem(Handle, entry.id), r.left, r.top, r.width, r.height, TRUE);
  }
}

void TForm::SetDpi(int dpi, const RECT* suggested) {
  // Stored before the window is resized, because the WM_SIZE and WM_GETMINMAXINFO sent during
  // SetWindowPos already read it.
  dpi_ = dpi;
  font_ = FormFont(dpi);
  for (const ControlEntry& entry : controls_)
    SendMessageW(GetDlgItem(Handle, entry.id), WM_SETFONT, reinterpret_cast<WPARAM>(font_.Handle()),
                 TRUE);
  if (suggested != nullptr) {
    // The system's rectangle for the new DPI keeps the window where the user put it.
    SetWindowPos(Handle, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    PlaceControls();
    return;
  }
  const SIZE outer = OuterSize(
      Handle, {form::Scaled(design_client_.width, dpi), form::Scaled(design_client_.height, dpi)},
      dpi);
  SetWindowPos(Handle, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Called even though a resize brings WM_SIZE: when the size stays the same no such message
  // comes, and the controls would keep their old places.
  PlaceControls();
}

// The frame as the window has it now (its borders at the DPI it is drawn at), around the
// smallest client area; computed from the style while the window has no client area to measure.
SIZE TForm::MinimumOuterSize() const {
  const SIZE client{form::Scaled(MinimumClient.width, dpi_),
                    form::Scaled(MinimumClient.height, dpi_)};
  RECT window{};
  RECT inside{};
  if (IsIconic(Handle) || !GetWindowRect(Handle, &window) || !GetClientRect(Handle, &inside) ||
      inside.right <= 0 || inside.bottom <= 0)
    return OuterSize(Handle, client, dpi_);
  // A client rectangle starts at 0,0, so right and bottom are its size. With a window 416 wide
  // around a client of 400 the frame takes 16, and a minimum client of 300 gives 316.
  return SIZE{client.cx + (window.right - window.left) - inside.right,
              client.cy + (window.bottom - window.top) - inside.bottom};
}

void TForm::Close() {
  if (Session != nullptr) FormClose();
  DestroyWindow(Handle);
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The first message to carry the pointer given to CreateWindowExW; from here on the window finds
  // its form.
  if (msg == WM_NCCREATE) {
    auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    form->Handle = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE or after the form is detached have no form and get the
  // default handling.
  if (form == nullptr) return DefWindowProcW(window, msg, wparam, lparam);
  return form->Dispatch(msg, wparam, lparam);
}

LRESULT TForm::Dispatch(UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  // The derived form is asked first and can replace any case below, WM_CREATE and WM_NCDESTROY
  // included.
  if (OnMessage(msg, wparam, lparam, result)) return result;
  switch (msg) {
    case WM_CREATE: {
      HINSTANCE instance = GetModuleHandleW(nullptr);
      // Asked of the window, since dpi_ is not set until SetDpi runs after creation.
      const int dpi = WindowDpi(Handle);
      // Made in the table's order, which is the tab order.
      for (const ControlEntry& entry : controls_) {
        const form::Rect r = form::Scaled(entry.place.design, dpi);
        CreateWindowExW(entry.ex_style, entry.window_class, Utf8ToWide(entry.text).c_str(),
                        entry.style | WS_CHILD | WS_VISIBLE, r.left, r.top, r.width, r.height,
                        Handle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(entry.id)), instance,
                        nullptr);
      }
      return 0;
    }
    case WM_SIZE:
      PlaceControls();
      return 0;
    case WM_DPICHANGED: {
      SetDpi(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return 0;
    }
    case WM_COMMAND:
      // The low word is the control's ID and the high word its notification code. Menus and
      // accelerators send a zero lparam and are passed over.
      if (lparam != 0) OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_TIMER:
      OnTimer(wparam);
      return 0;
    case WM_GETMINMAXINFO:
      if (MinimumClient.width > 0) {
        const SIZE outer = MinimumOuterSize();
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = {outer.cx, outer.cy};
      }
      return 0;
    case DM_GETDEFID:
      // The flag in the high word says that the low word holds a button's ID; a plain 0 means
      // there is none.
      return DefaultButton != 0 ? MAKELRESULT(DefaultButton, DC_HASDEFID) : 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        // Remembered while the window loses activation. Default handling of the next activation
        // focuses the window itself, and WM_SETFOCUS passes that on to this control.
        if (focus != nullptr && IsChild(Handle, focus)) FocusControl = focus;
      }
      return DefWindowProcW(Handle, msg, wparam, lparam);
    case WM_SETFOCUS:
      if (FocusControl != nullptr && IsWindow(FocusControl)) SetFocus(FocusControl);
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_ENDSESSION:
      // The user's session ends and the process with it: the log is written now.
      if (wparam != 0 && Session != nullptr) FormClose();
      return 0;
    case WM_DESTROY:
      // A form without EndsProgram can go while the thread's loop runs on.
      if (EndsProgram) PostQuitMessage(exit_code_);
      return 0;
    case WM_NCDESTROY: {
      // Handle is cleared before the last default call, so the window is kept in a local for it.
      HWND window = Handle;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      Handle = nullptr;
      return DefWindowProcW(window, msg, wparam, lparam);
    }
    default:
      return DefWindowProcW(Handle, msg, wparam, lparam);
  }
}

namespace {

// The balloon's own tool, beside the tools named by their control's window.
constexpr UINT_PTR kNoteTool = 1;

TOOLINFOW ToolOf(HWND owner, HWND control, UINT_PTR id, UINT flags) {
  TOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = flags;
  tool.hwnd = owner;
  // The tooltip control knows a tool by its owner and this ID together, so later calls must build
  // the same pair to reach it.
  tool.uId = control != nullptr ? reinterpret_cast<UINT_PTR>(control) : id;
  return tool;
}

std::string ToolText(HWND tip, TOOLINFOW tool) {
  // TTM_GETTEXTW takes no length: the buffer is as large as a tip's text may be.
  std::wstring text(1024, L'\0');
  // The tool is a copy, so pointing it at this buffer leaves the caller's alone.
  tool.lpszText = text.data();
  SendMessageW(tip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
  text.resize(wcslen(text.c_str()));
  return WideToUtf8(text);
}

}  // namespace

Tooltip::~Tooltip() {
  // The owner's destruction takes its tooltip window along, which leaves tip_ set but no longer a
  // window.
  if (tip_ != nullptr && IsWindow(tip_)) DestroyWindow(tip_);
}

void Tooltip::Create(HWND owner, bool balloon) {
  if (tip_ != nullptr) return;
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  owner_ = owner;
  // TTS_NOPREFIX keeps an ampersand in the text, and TTS_ALWAYSTIP shows tips while the owner is
  // inactive.
  const DWORD style = WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP | (balloon ? TTS_BALLOON : 0);
  tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, style, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
  // Long notes break into lines instead of running off the screen.
  if (tip_ != nullptr) SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
}

void Tooltip::AddTip(HWND control, const std::string& text) {
  std::wstring wide = Utf8ToWide(text);
  // TTF_SUBCLASS lets the tooltip watch the control's mouse messages itself, so the message loop
  // need not relay them.
  TOOLINFOW tool = ToolOf(owner_, control, 0, TTF_IDISHWND | TTF_SUBCLASS);
  tool.lpszText = wide.data();
  SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

std::string Tooltip::TipOf(HWND control) const {
  return ToolText(tip_, ToolOf(owner_, control, 0, TTF_IDISHWND));
}

void Tooltip::ShowNote(HWND control, const std::string& text) {
  std::wstring wide = Utf8ToWide(text);
  TOOLINFOW tool = ToolOf(owner_, nullptr, kNoteTool, TTF_TRACK | TTF_ABSOLUTE);
  tool.lpszText = wide.data();
  if (!note_added_) {
    SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    note_added_ = true;
  } else {
    // The tool is added once and reused; an earlier note is hidden before its text changes.
    SendMessageW(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  // Under the control, a little in from its left edge.
  RECT r{};
  GetWindowRect(control, &r);
  // Half the control's height is the indent: with left 100, top 200 and bottom 224 the note points
  // at 112,224.
  SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(r.left + (r.bottom - r.top) / 2, r.bottom));
  SendMessageW(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void Tooltip::HideNote() {
  if (!note_added_) return;
  TOOLINFOW tool = ToolOf(owner_, nullptr, kNoteTool, TTF_TRACK | TTF_ABSOLUTE);
  SendMessageW(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

std::string Tooltip::Note() const {
  // A hidden note keeps its text in the tool, so visibility decides whether there is one to
  // report.
  if (!note_added_ || !IsWindowVisible(tip_)) return {};
  return ToolText(tip_, ToolOf(owner_, nullptr, kNoteTool, 0));
}

void HandleMessage(HWND form, MSG& msg) {
  // True means the message has already been handled, and dispatching it again would deliver it
  // twice. Once the form is gone, messages for the thread's other windows still go through below.
  if (form != nullptr && IsWindow(form) && IsDialogMessageW(form, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

int RunMessageLoop(HWND form) {
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) HandleMessage(form, msg);
  // For WM_QUIT this is the value given to PostQuitMessage, the form's exit_code_.
  return static_cast<int>(msg.wParam);
}

}  // namespace vexlo::win32
