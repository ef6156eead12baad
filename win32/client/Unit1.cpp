#include "win32/client/Unit1.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "VXNetworkLibrary.h"
#include "WideCp932.h"
#include "WideText.h"
#include "forms/ChatBox.h"

namespace chatclient::win32 {
namespace {

using vexlo::win32::ControlEntry;

constexpr DWORD kMemoStyle = WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                             ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL;
constexpr DWORD kButtonStyle = WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kEditStyle = WS_TABSTOP | ES_AUTOHSCROLL;

// A screen reader's name for an edit control is the text of the static control just before it
// (the standard accessibility proxy reads it so); these take no room, so that the window looks as
// it did. A button is named by its caption.
constexpr DWORD kNameStyle = SS_LEFT | SS_NOPREFIX;
constexpr vexlo::form::Control kMemo1Name{
    "Memo1Name", {8, 8, 0, 0}, vexlo::form::kLeft | vexlo::form::kTop};
constexpr vexlo::form::Control kEdit1Name{
    "Edit1Name", {8, 195, 0, 0}, vexlo::form::kLeft | vexlo::form::kBottom};

// In tab order: Memo1, Button1, Edit1, each edit control after its name.
const ControlEntry kControlEntrys[] = {
    {kMemo1Name, L"STATIC", kMemo1NameId, kNameStyle, 0, kMemoAccessible.name},
    {kControls[0], L"EDIT", kMemo1Id, kMemoStyle, WS_EX_CLIENTEDGE, ""},
    {kControls[1], L"BUTTON", kButton1Id, kButtonStyle, 0, kJoinCaption},
    {kEdit1Name, L"STATIC", kEdit1NameId, kNameStyle, 0, kAddressBoxAccessible.name},
    {kControls[2], L"EDIT", kEdit1Id, kEditStyle, WS_EX_CLIENTEDGE, ""},
};

LRESULT Send(HWND control, UINT msg, WPARAM wparam = 0, LPARAM lparam = 0) {
  return SendMessageW(control, msg, wparam, lparam);
}

// The Windows API's UTF-16 and the toolkit-free steps' (wchar_t is 16 bits wide here).
std::u16string AsUtf16(const std::wstring& wide) {
  return {wide.begin(), wide.end()};
}
std::wstring AsWide(const std::u16string& utf16) {
  return {utf16.begin(), utf16.end()};
}

std::u16string ControlText(HWND control) {
  return AsUtf16(vexlo::win32::WindowText(control));
}

// A surrogate without its other half becomes U+FFFD, as UTF-8 would carry it.
void ReplaceLoneSurrogates(std::u16string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool high = text[at] >= 0xD800 && text[at] <= 0xDBFF;
    const bool low = text[at] >= 0xDC00 && text[at] <= 0xDFFF;
    if (high && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
      ++at;
    } else if (high || low) {
      text[at] = 0xFFFD;
    }
  }
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform, std::wstring settings_key)
    : TForm(platform), SettingsKey(std::move(settings_key)) {
  DefaultButton = kButton1Id;
  MinimumClient = {kMinWidth, kMinHeight};
  Create(L"VexloChatClientForm", kFormCaption, WS_OVERLAPPEDWINDOW, kDesignClient, kFormPlace,
         kControlEntrys);
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still frees its session and writes its log.
  if (Session != nullptr) FormClose();
  if (Edit1 != nullptr && IsWindow(Edit1)) RemoveWindowSubclass(Edit1, &TForm1::EditProc, 0);
  if (Memo1 != nullptr && IsWindow(Memo1)) RemoveWindowSubclass(Memo1, &TForm1::MemoProc, 0);
}

void TForm1::FormCreate() {
  Memo1 = FindComponent("Memo1");
  Button1 = FindComponent("Button1");
  Edit1 = FindComponent("Edit1");
  // The memo holds up to its character bound and one line beyond it until that is trimmed.
  Send(Memo1, EM_SETLIMITTEXT, 0);
  // The box holds every line that fits one chat line; a paste it cuts is still too long.
  Send(Edit1, EM_SETLIMITTEXT, static_cast<WPARAM>(kMaxBoxUnits));
  SetWindowSubclass(Edit1, &TForm1::EditProc, 0, reinterpret_cast<DWORD_PTR>(this));
  SetWindowSubclass(Memo1, &TForm1::MemoProc, 0, 0);
  Notes.Create(Handle, true);
  // Typing starts in the edit box: the address first, then the chat lines.
  FocusControl = Edit1;
  CreateSession();
  // The last address that joined stands in the box, selected, so that Enter joins it again and
  // typing replaces it.
  if (const std::wstring last = LoadLastAddress(); !last.empty()) {
    SetWindowTextW(Edit1, last.c_str());
    Send(Edit1, EM_SETSEL, 0, -1);
  }
}

std::wstring TForm1::LoadLastAddress() const {
  wchar_t value[256] = {};
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, SettingsKey.c_str(), kLastAddressValue, RRF_RT_REG_SZ,
                   nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return value;
}

void TForm1::SaveLastAddress(const std::wstring& address) const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, kLastAddressValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                 static_cast<DWORD>((address.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void TForm1::Button1Click() {
  // A note is about the line it came with.
  Notes.HideNote();
  if (!Joined) JoiningAddress = vexlo::win32::WindowText(Edit1);
  ClickStep(*Session, Joined, *this);
}

void TForm1::TakeArguments(const std::vector<std::wstring>& arguments) {
  if (arguments.empty() || Joined || Timer1Enabled() || !IsWindowEnabled(Button1)) return;
  SetWindowTextW(Edit1, arguments.front().c_str());
  Send(Edit1, EM_SETSEL, 0, -1);
}

void TForm1::Timer1Timer() {
  const bool joined_before = Joined;
  TickStep(*Session, Joined, *this);
  if (Joined && !joined_before) SaveLastAddress(JoiningAddress);
}

void TForm1::FormClose() {
  ReleaseSession(kTimer1Id, &vexlo::TVXNetworkSession::LeaveSession);
}

void TForm1::OnCommand(int id, int code) {
  // A disabled button raises no click.
  if (id == kButton1Id && code == BN_CLICKED && IsWindowEnabled(Button1) && Session != nullptr)
    Button1Click();
  if (id == kEdit1Id && code == EN_CHANGE) CheckBoxLength();
}

void TForm1::OnTimer(UINT_PTR id) {
  if (id == kTimer1Id && Session != nullptr) Timer1Timer();
  if (id == kNoteTimerId) {
    StopTimer(kNoteTimerId);
    Notes.HideNote();
  }
}

bool TForm1::OnMessage(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  // A read-only edit control is drawn like a label; the memo keeps the colours of a text box.
  if (msg == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lparam) == Memo1) {
    HDC dc = reinterpret_cast<HDC>(wparam);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    return true;
  }
  if (msg == WM_ACTIVATE) {
    Active = LOWORD(wparam) != WA_INACTIVE;
    if (Active) Nudge.Activated();
    return false;  // the form puts the focus back
  }
  // A note stays where the box was; once the window moves or changes its size it goes.
  if (msg == WM_MOVE || msg == WM_SIZE) Notes.HideNote();
  return false;
}

std::string TForm1::EditText() {
  return vexlo::win32::WindowTextUtf8(Edit1);
}

void TForm1::ClearEdit() {
  SetWindowTextW(Edit1, L"");
}

void TForm1::ShowButton(const char* caption, bool enabled) {
  vexlo::win32::SetWindowTextUtf8(Button1, caption);
  EnableWindow(Button1, enabled ? TRUE : FALSE);
  // The box's name: the address until the join has completed, then the line.
  vexlo::win32::SetWindowTextUtf8(GetDlgItem(Handle, kEdit1NameId), BoxAccessible(caption).name);
}

void TForm1::RunTimer(bool on) {
  if (on)
    StartTimer(kTimer1Id, kTimer1Interval);
  else
    StopTimer(kTimer1Id);
}

// The line goes in at the end; the selection, and the view's place across the line and
// sideways, are put back as they were, less the oldest lines that left. At the bottom the view
// follows. The edit control scrolls to its caret as it takes the line, so the memo is not
// redrawn until everything is back.
void TForm1::AddLine(const std::string& line) {
  AddMemoLine(vexlo::Utf8ToWide(line));
}

void TForm1::AddReceivedLine(const std::string& cp932) {
  AddMemoLine(AsWide(ShownLine(AsUtf16(vexlo::Cp932ToWide(cp932)))));
}

void TForm1::AddMemoLine(std::wstring text) {
  const bool follow = MemoAtBottom();
  DWORD sel_start = 0;
  DWORD sel_end = 0;
  Send(Memo1, EM_GETSEL, reinterpret_cast<WPARAM>(&sel_start), reinterpret_cast<LPARAM>(&sel_end));
  const int first = static_cast<int>(Send(Memo1, EM_GETFIRSTVISIBLELINE));
  const int left = GetScrollPos(Memo1, SB_HORZ);
  Send(Memo1, WM_SETREDRAW, FALSE);

  if (MemoHasLines) text.insert(0, L"\r\n");
  MemoHasLines = true;
  const auto end = static_cast<WPARAM>(GetWindowTextLengthW(Memo1));
  Send(Memo1, EM_SETSEL, end, static_cast<LPARAM>(end));
  Send(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  const Trimmed cut = TrimMemo();

  // A selection in the lines that left shrinks to what is left of it, or to the start.
  const auto kept = [&](DWORD at) {
    return static_cast<WPARAM>(at > static_cast<DWORD>(cut.chars) ? at - cut.chars : 0);
  };
  Send(Memo1, EM_SETSEL, kept(sel_start), static_cast<LPARAM>(kept(sel_end)));
  ScrollMemoTo(follow ? -1 : std::max(0, first - cut.lines));
  Send(Memo1, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, left), 0);

  Send(Memo1, WM_SETREDRAW, TRUE);
  InvalidateRect(Memo1, nullptr, TRUE);
}

bool TForm1::MemoAtBottom() const {
  SCROLLINFO info{};
  info.cbSize = sizeof(info);
  info.fMask = SIF_ALL;
  if (!GetScrollInfo(Memo1, SB_VERT, &info)) return true;
  return info.nPos + static_cast<int>(info.nPage) > info.nMax;
}

void TForm1::ScrollMemoTo(int first_line) {
  if (first_line < 0) {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_PAGE;
    GetScrollInfo(Memo1, SB_VERT, &info);
    const int lines = static_cast<int>(Send(Memo1, EM_GETLINECOUNT));
    first_line = std::max(0, lines - std::max(1, static_cast<int>(info.nPage)));
  }
  const int now = static_cast<int>(Send(Memo1, EM_GETFIRSTVISIBLELINE));
  if (first_line != now) Send(Memo1, EM_LINESCROLL, 0, first_line - now);
}

// A window that shrinks keeps the newest line in view when it was; a reader who scrolled up
// keeps the first line being read.
void TForm1::PlaceControls() {
  const bool follow = Memo1 != nullptr && MemoAtBottom();
  TForm::PlaceControls();
  if (follow) ScrollMemoTo(-1);
}

void TForm1::ShowNote(const std::string& note) {
  Notes.ShowNote(Edit1, note);
  StartTimer(kNoteTimerId, kNoteShownMs);
}

void TForm1::FocusEdit() {
  FocusControl = Edit1;
  SetFocus(Edit1);
}

void TForm1::LinesFromAnother() {
  if (!Nudge.LinesFromAnother(Active)) return;
  ++AttentionAsked;
  FLASHWINFO flash{};
  flash.cbSize = sizeof(flash);
  flash.hwnd = Handle;
  flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;  // until the window comes to the foreground
  FlashWindowEx(&flash);
}

void TForm1::CheckBoxLength() {
  const std::size_t before = BoxUnits;
  BoxUnits = static_cast<std::size_t>(GetWindowTextLengthW(Edit1));
  if (!BoxChangeToCheck(BoxUnits, before, Joined)) return;
  // The note is about the box's text as it is (LengthNote), which the click then sends as one
  // line: the same line unless the text holds a line break.
  const std::u16string text = ControlText(Edit1);
  const LineCheck line = AsOneLine(text) == text ? BoxLine(text) : [&] {
    bool lossless = true;
    std::string cp932 = vexlo::WideToCp932(AsWide(text), &lossless);
    const auto marks = lossless ? 0 : std::count(text.begin(), text.end(), u'?');
    return CheckedLine(std::move(cp932), lossless, static_cast<std::size_t>(marks));
  }();
  if (!line.fits) ShowNote(TooLongNote(line.cp932.size()));
}

LineCheck TForm1::EditLine() {
  return BoxLine(AsOneLine(ControlText(Edit1)));
}

LineCheck TForm1::BoxLine(const std::u16string& text) {
  if (text != CheckedText) {
    CheckedText = text;
    CheckedLossless = true;
    CheckedCp932 = vexlo::WideToCp932(AsWide(text), &CheckedLossless);
  }
  const auto marks = CheckedLossless ? 0 : std::count(text.begin(), text.end(), u'?');
  return CheckedLine(CheckedCp932, CheckedLossless, static_cast<std::size_t>(marks));
}

LRESULT CALLBACK TForm1::EditProc(HWND edit, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                  DWORD_PTR form) {
  if (msg == WM_PASTE && (GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY) == 0) {
    reinterpret_cast<TForm1*>(form)->PasteAsOneLine();
    return 0;
  }
  if (msg == WM_KEYDOWN && reinterpret_cast<TForm1*>(form)->ScrollHistoryByKey(wparam)) return 0;
  return DefSubclassProc(edit, msg, wparam, lparam);
}

// A multi-line edit control asks for every key, Tab among them, and so would keep the focus:
// the memo leaves Tab to the dialog navigation, which moves on (Shift+Tab back).
LRESULT CALLBACK TForm1::MemoProc(HWND memo, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                  DWORD_PTR) {
  if (msg == WM_GETDLGCODE) {
    LRESULT code = DefSubclassProc(memo, msg, wparam, lparam);
    const auto* key = reinterpret_cast<const MSG*>(lparam);
    if (key != nullptr && (key->message == WM_KEYDOWN || key->message == WM_CHAR) &&
        key->wParam == VK_TAB)
      code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTTAB);
    return code;
  }
  return DefSubclassProc(memo, msg, wparam, lparam);
}

// PageUp and PageDown in the box scroll the history a page, Ctrl+End takes it to the newest line
// (which it then follows again); the box keeps the focus, its text and its caret.
bool TForm1::ScrollHistoryByKey(WPARAM key) {
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  if (shift || GetKeyState(VK_MENU) < 0) return false;
  if (key == VK_PRIOR && !ctrl) {
    Send(Memo1, WM_VSCROLL, SB_PAGEUP);
  } else if (key == VK_NEXT && !ctrl) {
    Send(Memo1, WM_VSCROLL, SB_PAGEDOWN);
  } else if (key == VK_END && ctrl) {
    ScrollMemoTo(-1);
  } else {
    return false;
  }
  return true;
}

// The clipboard's text replaces the selection as one line; the box's limit cuts it as it would
// cut any paste.
void TForm1::PasteAsOneLine() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(Handle)) return;
  std::wstring pasted;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data)); text != nullptr) {
      pasted = text;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  std::u16string line = AsOneLine(AsUtf16(pasted));
  ReplaceLoneSurrogates(line);
  Send(Edit1, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(AsWide(line).c_str()));
}

// The oldest lines go, at once, until the rest is within both bounds; the newest line stays.
TForm1::Trimmed TForm1::TrimMemo() {
  const int lines = static_cast<int>(Send(Memo1, EM_GETLINECOUNT));
  const int length = GetWindowTextLengthW(Memo1);
  int first_kept = 0;  // the first line that stays
  if (lines > MemoMaxLines) first_kept = lines - MemoMaxLines;
  if (length > MemoMaxChars) {
    const int excess = length - MemoMaxChars;
    const int line = static_cast<int>(Send(Memo1, EM_LINEFROMCHAR, static_cast<WPARAM>(excess)));
    // The line the excess ends in goes too, unless it is the newest.
    const int keep_from = line + 1 < lines ? line + 1 : line;
    if (keep_from > first_kept) first_kept = keep_from;
  }
  if (first_kept == 0) return {};
  const auto cut = static_cast<LPARAM>(Send(Memo1, EM_LINEINDEX, static_cast<WPARAM>(first_kept)));
  if (cut <= 0) return {};
  Send(Memo1, EM_SETSEL, 0, cut);
  Send(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
  return {first_kept, static_cast<int>(cut)};
}

}  // namespace chatclient::win32
