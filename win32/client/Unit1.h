// The chat client window in Win32, with the standard EDIT and BUTTON controls: joins a session at
// the address typed into the edit box, then sends every line typed there to each player that is
// ready and shows the lines that come back. Its texts, layout, states and steps are the
// toolkit-free ones of forms/ClientForm.h; the timer is a window timer on the form.
//
// What is Win32's here: the focus goes back to the edit box after the button's click; the box
// holds kMaxBoxUnits (EM_LIMITTEXT) and takes a paste of several lines as one line (its
// WM_PASTE); notes show in a balloon under the box; Tab and Shift+Tab go round the memo, the
// button and the box (the memo lets Tab go, WM_GETDLGCODE), the memo is read and selected with the
// cursor keys, and PageUp, PageDown and Ctrl+End in the box scroll it; the memo and the box are
// named for screen readers by static controls of no size before them; a line from another
// player while the window is not active flashes its caption and taskbar button until it is
// (FlashWindowEx), once for a burst of them; the last address that joined is kept in the user's
// registry (HKEY_CURRENT_USER\Software\Vexlo Chat, LastAddress) and stands, selected, in the box
// at start; an arriving line leaves the
// memo's selection and scroll position alone, and the view follows new lines only while it is at
// the bottom (also while the window shrinks); the window keeps a minimum size (WM_GETMINMAXINFO).
// The chat lines go between the controls' UTF-16 and code page 932 straight (EditLine,
// AddReceivedLine); a long paste is converted once, for its note and for the click.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "forms/ChatBox.h"
#include "forms/ClientForm.h"
#include "win32/Form.h"

namespace chatclient::win32 {

// The control IDs (not IDOK or IDCANCEL, which Enter and Esc send when no default button takes
// them).
constexpr int kMemo1Id = 101;
constexpr int kButton1Id = 102;
constexpr int kEdit1Id = 103;
// The names a screen reader gives the memo and the box (static controls of no size).
constexpr int kMemo1NameId = 104;
constexpr int kEdit1NameId = 105;
constexpr UINT_PTR kTimer1Id = 1;
// Hides a note some seconds after it came up.
constexpr UINT_PTR kNoteTimerId = 2;
constexpr UINT kNoteShownMs = 8000;
// The user's settings of the client, under HKEY_CURRENT_USER: the value kLastAddressValue holds
// the last address that joined.
inline constexpr wchar_t kSettingsKey[] = L"Software\\Vexlo Chat";
inline constexpr wchar_t kLastAddressValue[] = L"LastAddress";

class TForm1 : public vexlo::win32::TForm, private ClientView {
 public:
  // Makes the window (not yet shown) and runs FormCreate.
  // settings_key: the user's registry key (under HKEY_CURRENT_USER) the last address that joined
  // is kept in.
  explicit TForm1(vexlo::Platform& platform, std::wstring settings_key = kSettingsKey);
  ~TForm1() override;

  void FormCreate() override;
  void Button1Click();
  void Timer1Timer();
  void FormClose() override;
  // The program's arguments: an address stands, selected, in the box instead of the last one
  // that joined.
  void TakeArguments(const std::vector<std::wstring>& arguments);

  HWND Memo1 = nullptr;    // the chat log, read-only, both scroll bars
  HWND Button1 = nullptr;  // join, then send; the default button
  HWND Edit1 = nullptr;    // the server address, then the chat line

  bool Joined = false;  // set once, when the join has completed
  // The address the join was started with; remembered for the user once the join has completed.
  std::wstring JoiningAddress;
  const std::wstring SettingsKey;
  // How often the window asked for the user's attention (FlashWindowEx).
  int AttentionAsked = 0;
  bool Timer1Enabled() const { return TimerEnabled(kTimer1Id); }

  // The memo's bounds (kMemoMaxLines, kMemoMaxChars); tests lower them.
  int MemoMaxLines = kMemoMaxLines;
  int MemoMaxChars = kMemoMaxChars;

  // The note under the edit box while it shows (the balloon's text), otherwise empty.
  std::string Note() const { return Notes.Note(); }

 private:
  void OnCommand(int id, int code) override;
  void OnTimer(UINT_PTR id) override;
  bool OnMessage(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) override;

  // ClientView: the controls as the steps use them.
  std::string EditText() override;
  void ClearEdit() override;
  void ShowButton(const char* caption, bool enabled) override;
  void RunTimer(bool on) override;
  void AddLine(const std::string& line) override;
  void ShowNote(const std::string& note) override;
  void FocusEdit() override;
  void LinesFromAnother() override;
  // Straight between the controls' UTF-16 and code page 932.
  LineCheck EditLine() override;
  void AddReceivedLine(const std::string& cp932) override;

  void PlaceControls() override;
  // The last address that joined, as the user's registry keeps it (empty for none).
  std::wstring LoadLastAddress() const;
  void SaveLastAddress(const std::wstring& address) const;

  // What TrimMemo took from the start of the memo.
  struct Trimmed {
    int lines = 0;
    int chars = 0;  // UTF-16 code units
  };
  Trimmed TrimMemo();
  // Whether the memo's last line is in view (every line is when they all fit).
  bool MemoAtBottom() const;
  // Scrolls the memo so that its first visible line is first_line, or as near as it goes; a
  // negative one scrolls to the bottom.
  void ScrollMemoTo(int first_line);
  // The box's WM_PASTE: a text of several lines goes in as the one line it is sent as.
  static LRESULT CALLBACK EditProc(HWND edit, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                   DWORD_PTR form);
  void PasteAsOneLine();
  static LRESULT CALLBACK MemoProc(HWND memo, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                   DWORD_PTR unused);
  // PageUp, PageDown and Ctrl+End in the box; whether the key was one of them.
  bool ScrollHistoryByKey(WPARAM key);
  // Says so as soon as a paste leaves more in the box than one chat line carries.
  void CheckBoxLength();
  // The box's text as one line, and that line checked for the wire: converted once for what
  // the box holds, for the length note and for the click alike.
  LineCheck BoxLine(const std::u16string& text);
  // Appends a line to Memo1 as AddLine says.
  void AddMemoLine(std::wstring text);

  vexlo::win32::Tooltip Notes;
  std::size_t BoxUnits = 0;  // the box's length at its last change
  // The last text of the box that BoxLine checked, and what it found.
  std::u16string CheckedText;
  std::string CheckedCp932;
  bool CheckedLossless = true;

  AttentionNudge Nudge;
  bool Active = false;        // as WM_ACTIVATE last said
  bool MemoHasLines = false;  // an empty memo and a memo of one empty line look alike
};

}  // namespace chatclient::win32
