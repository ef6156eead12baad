#include "Unit1.h"

#include "VXNetworkLibrary.h"
#include "WideText.h"

namespace chatclient::win32 {
namespace {

using vexlo::win32::ControlEntry;

constexpr DWORD kMemoStyle = WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                             ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL;
constexpr DWORD kButtonStyle = WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kEditStyle = WS_TABSTOP | ES_AUTOHSCROLL;

// In tab order: Memo1, Button1, Edit1.
const ControlEntry kControlEntrys[] = {
    {kControls[0], L"EDIT", kMemo1Id, kMemoStyle, WS_EX_CLIENTEDGE, ""},
    {kControls[1], L"BUTTON", kButton1Id, kButtonStyle, 0, kJoinCaption},
    {kControls[2], L"EDIT", kEdit1Id, kEditStyle, WS_EX_CLIENTEDGE, ""},
};

LRESULT Send(HWND control, UINT msg, WPARAM wparam = 0, LPARAM lparam = 0) {
  return SendMessageW(control, msg, wparam, lparam);
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform) : TForm(platform) {
  DefaultButton = kButton1Id;
  Create(L"VexloChatClientForm", kFormCaption, WS_OVERLAPPEDWINDOW, kDesignClient, kFormPlace,
         kControlEntrys);
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still frees its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  Memo1 = FindComponent("Memo1");
  Button1 = FindComponent("Button1");
  Edit1 = FindComponent("Edit1");
  // The memo holds up to its character bound and one line beyond it until that is trimmed.
  Send(Memo1, EM_SETLIMITTEXT, 0);
  // Typing starts in the edit box: the address first, then the chat lines.
  FocusControl = Edit1;
  CreateSession();
}

void TForm1::Button1Click() {
  ClickStep(*Session, Joined, *this);
}

void TForm1::Timer1Timer() {
  TickStep(*Session, Joined, ConnectionStood, *this);
}

void TForm1::FormClose() {
  ReleaseSession(kTimer1Id, &vexlo::TVXNetworkSession::LeaveSession);
}

void TForm1::OnCommand(int id, int code) {
  // A disabled button raises no click.
  if (id == kButton1Id && code == BN_CLICKED && IsWindowEnabled(Button1) && Session != nullptr)
    Button1Click();
}

void TForm1::OnTimer(UINT_PTR id) {
  if (id == kTimer1Id && Session != nullptr) Timer1Timer();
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
}

void TForm1::RunTimer(bool on) {
  if (on)
    StartTimer(kTimer1Id, kTimer1Interval);
  else
    StopTimer(kTimer1Id);
}

// The notes have no place of their own yet.
void TForm1::ShowNote(const std::string&) {}

void TForm1::FocusEdit() {
  FocusControl = Edit1;
  SetFocus(Edit1);
}

void TForm1::AddLine(const std::string& line) {
  std::wstring text = vexlo::Utf8ToWide(line);
  if (MemoHasLines) text.insert(0, L"\r\n");
  MemoHasLines = true;
  const auto end = static_cast<WPARAM>(GetWindowTextLengthW(Memo1));
  Send(Memo1, EM_SETSEL, end, static_cast<LPARAM>(end));
  Send(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  TrimMemo();
  // The newest line in view.
  const auto length = static_cast<WPARAM>(GetWindowTextLengthW(Memo1));
  Send(Memo1, EM_SETSEL, length, static_cast<LPARAM>(length));
  Send(Memo1, EM_SCROLLCARET);
}

// The oldest lines go, at once, until the rest is within both bounds; the newest line stays.
void TForm1::TrimMemo() {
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
  if (first_kept == 0) return;
  const auto cut = static_cast<LPARAM>(Send(Memo1, EM_LINEINDEX, static_cast<WPARAM>(first_kept)));
  if (cut <= 0) return;
  Send(Memo1, EM_SETSEL, 0, cut);
  Send(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
}

}  // namespace chatclient::win32
