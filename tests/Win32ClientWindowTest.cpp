// The Win32 chat client window on the fake platform, under wine: typing, clicks and Enter are
// messages to its EDIT and BUTTON controls, what it shows is read back with WM_GETTEXT. The test
// plays the server as the Qt window's test does, with the cases both share (WindowCases.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakePlatform.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "WideText.h"
#include "chat/FailureWords.h"
#include "tests/Win32Windows.h"
#include "tests/WindowCases.h"
#include "tests/WireBytes.h"
#include "win32/client/Unit1.h"

namespace {

using chatclient::win32::TForm1;
using vexlo::FakePlatform;
using namespace vexlo::wire;
using namespace vexlo::window_cases;
using namespace vexlo::win32::testing;

namespace w = vexlo::win32::testing;

// The window as the cases of every toolkit's chat window drive it (WindowCases.h): messages to
// its standard controls.
class Win32ClientWindow : public ClientWindow {
 public:
  Win32ClientWindow(std::unique_ptr<TForm1>& form, std::function<std::unique_ptr<TForm1>()> make)
      : form_(form), make_(std::move(make)) {}

  // Shown from the start, without taking the foreground: the test processes under wine share
  // one desktop. Its focus, scroll bars and balloon work as it is.
  void Show() override {}
  void ShowActive() override {}

  void Type(const std::string& text) override { w::Type(form_->Edit1, text); }
  // BM_CLICK, as the mouse does it: the button takes the focus.
  void Click() override { w::Click(form_->Button1); }
  void MouseClick() override { w::Click(form_->Button1); }
  void PressEnter() override { w::PressEnter(form_->Handle, form_->Edit1); }
  void PressEnterInFocus() override { w::PressEnter(form_->Handle, GetFocus()); }
  void TypeKeys(const std::string& ascii) override { w::TypeKeys(form_->Handle, ascii); }
  void FocusButton() override { SetFocus(form_->Button1); }
  void FocusBox() override { SetFocus(form_->Edit1); }
  void PressKey(Key key, unsigned modifiers) override {
    static constexpr UINT kKeys[] = {VK_TAB, VK_PRIOR, VK_NEXT, VK_HOME, VK_END, VK_DOWN};
    w::PressKey(form_->Handle, kKeys[static_cast<int>(key)], (modifiers & kShift) != 0,
                (modifiers & kCtrl) != 0);
  }
  void PressSpaceOnButton() override { w::PressSpace(form_->Handle, form_->Button1); }
  bool Paste(const std::string& text) override {
    return w::Paste(form_->Handle, form_->Edit1, text);
  }
  void ResizeClient(vexlo::form::Size size) override {
    EXPECT_EQ(form_->Dpi(), 96);  // the test prefix runs at 100 %
    w::SetClientSize(form_->Handle, size);
  }
  void ResizeBy(int height) override {
    const vexlo::form::Size now = w::ClientSize(form_->Handle);
    w::SetClientSize(form_->Handle, {now.width, now.height + height});
  }
  void Close() override {
    if (form_->Handle != nullptr) SendMessageW(form_->Handle, WM_CLOSE, 0, 0);
  }
  void Free() override { form_.reset(); }
  void Restart() override {
    form_.reset();
    form_ = make_();
    form_->Show(SW_SHOWNOACTIVATE);
  }
  void RestartWith(const std::string& address) override {
    Restart();
    form_->TakeArguments({vexlo::Utf8ToWide(address)});
  }

  void Tick() override { SendMessageW(form_->Handle, WM_TIMER, chatclient::win32::kTimer1Id, 0); }
  bool WaitFor(const std::function<bool()>& done) override {
    return w::PumpUntil(form_->Handle, done);
  }
  // Each message is handled as it is sent.
  void LetItLayOut() override {}
  // A note goes by its own timer, or when the box moves; nothing here shows one before Enter.
  void HideNote() override {}

  std::string Title() override { return w::Text(form_->Handle); }
  std::string Caption() override { return w::Text(form_->Button1); }
  bool ButtonEnabled() override { return IsWindowEnabled(form_->Button1) != 0; }
  bool TimerOn() override { return form_->Timer1Enabled(); }
  bool Joined() override { return form_->Joined; }
  bool HasSession() override { return form_->Session != nullptr; }
  bool Gone() override { return form_->Handle == nullptr; }
  std::vector<std::string> Memo() override { return w::Lines(form_->Memo1); }
  std::string Box() override { return w::Text(form_->Edit1); }
  std::string SelectedInBox() override {
    DWORD from = 0;
    DWORD to = 0;
    SendMessageW(form_->Edit1, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                 reinterpret_cast<LPARAM>(&to));
    return vexlo::WideToUtf8(vexlo::Utf8ToWide(Box()).substr(from, to - from));
  }
  int BoxUnits() override { return GetWindowTextLengthW(form_->Edit1); }
  int BoxLimit() override {
    return static_cast<int>(SendMessageW(form_->Edit1, EM_GETLIMITTEXT, 0, 0));
  }
  std::string Note() override { return form_->Note(); }
  bool FocusInBox() override { return GetFocus() == form_->Edit1; }
  std::string AccessibleName(ClientControl control) override {
    HWND window = Control(control);
    if (ClassOf(window) == L"Button") return w::Text(window);
    HWND label = GetWindow(window, GW_HWNDPREV);
    if (label == nullptr || ClassOf(label) != L"Static") return "";
    return w::Text(label);
  }
  // As the system tells a window that it is activated or deactivated (the test processes share
  // one desktop under wine, so the foreground is not taken from them).
  void Activate(bool active) override {
    SendMessageW(form_->Handle, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
  }
  int AttentionAsked() override { return form_->AttentionAsked; }
  std::string Focused() override {
    HWND focused = GetFocus();
    if (focused == nullptr) return "";
    if (focused == form_->Memo1) return "Memo1";
    if (focused == form_->Button1) return "Button1";
    if (focused == form_->Edit1) return "Edit1";
    return "(another)";
  }
  bool FocusGoesToTheBox() override {
    SendMessageW(form_->Handle, WM_SETFOCUS, 0, 0);
    return GetFocus() == form_->Edit1;
  }
  std::string ComponentFound(const std::string& name) override {
    HWND found = form_->FindComponent(name);
    if (found == nullptr) return "";
    if (found == form_->Memo1) return "Memo1";
    if (found == form_->Button1) return "Button1";
    if (found == form_->Edit1) return "Edit1";
    return "(another)";
  }
  vexlo::form::Size ClientSize() override { return w::ClientSize(form_->Handle); }
  vexlo::form::Rect PlaceOf(ClientControl control) override { return w::PlaceOf(Control(control)); }
  HWND Control(ClientControl control) const {
    switch (control) {
      case ClientControl::kMemo1:
        return form_->Memo1;
      case ClientControl::kButton1:
        return form_->Button1;
      case ClientControl::kEdit1:
        return form_->Edit1;
    }
    return nullptr;
  }
  int Top() override { return Bar(SB_VERT).nPos; }
  int MaxTop() override {
    const SCROLLINFO info = Bar(SB_VERT);
    return std::max(0, info.nMax - static_cast<int>(info.nPage) + 1);
  }
  void ScrollTo(int top) override {
    SendMessageW(form_->Memo1, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, top), 0);
  }
  int Left() override { return Bar(SB_HORZ).nPos; }
  bool ScrollsAcross() override {
    const SCROLLINFO across = Bar(SB_HORZ);
    return across.nMax > static_cast<int>(across.nPage);
  }
  void ScrollAcross(int left) override {
    SendMessageW(form_->Memo1, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, left), 0);
  }
  void SelectLine(int line) override {
    const auto from = SendMessageW(form_->Memo1, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    const auto length = SendMessageW(form_->Memo1, EM_LINELENGTH, static_cast<WPARAM>(from), 0);
    SendMessageW(form_->Memo1, EM_SETSEL, static_cast<WPARAM>(from), from + length);
  }
  std::string Selected() override {
    DWORD from = 0;
    DWORD to = 0;
    SendMessageW(form_->Memo1, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                 reinterpret_cast<LPARAM>(&to));
    const std::wstring text = vexlo::Utf8ToWide(w::Text(form_->Memo1));
    return vexlo::WideToUtf8(text.substr(from, to - from));
  }
  int MemoViewHeight() override {
    RECT view{};
    GetClientRect(form_->Memo1, &view);
    return view.bottom;
  }
  int LineHeight() override {
    HDC dc = GetDC(form_->Memo1);
    HGDIOBJ old = SelectObject(dc, form_->Font().Handle());
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(form_->Memo1, dc);
    return metrics.tmHeight + metrics.tmExternalLeading;
  }
  int WideCharWidth() override {
    return vexlo::win32::TextExtent(form_->Font().Handle(), L"あ").cx;
  }

 private:
  SCROLLINFO Bar(int which) const {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    GetScrollInfo(form_->Memo1, which, &info);
    return info;
  }

  std::unique_ptr<TForm1>& form_;
  std::function<std::unique_ptr<TForm1>()> make_;
};

class Win32ClientWindowTest : public ::testing::Test {
 protected:
  // Shown without taking the foreground: the test processes under wine share one desktop.
  Win32ClientWindowTest() { form->Show(SW_SHOWNOACTIVATE); }

  // The user's settings under a key of the test's own in the test prefix's registry, gone again
  // at the end: the tests run side by side under wine.
  ~Win32ClientWindowTest() override {
    form.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, settings_key.c_str());
  }
  const std::wstring settings_key = std::wstring(chatclient::win32::kSettingsKey) + L"\\test " +
                                    std::to_wstring(GetCurrentProcessId()) + L" " +
                                    std::to_wstring(reinterpret_cast<std::uintptr_t>(this));
  FakePlatform fake;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake, settings_key);
  Win32ClientWindow window{form, [this] { return std::make_unique<TForm1>(fake, settings_key); }};
  ClientPlay play{fake, window};  // the server's side
};

TEST_F(Win32ClientWindowTest, IsMadeOfStandardControlsInTheirTabOrder) {
  EXPECT_EQ(ClassOf(form->Memo1), L"Edit");
  EXPECT_EQ(ClassOf(form->Button1), L"Button");
  EXPECT_EQ(ClassOf(form->Edit1), L"Edit");
  const DWORD memo = StyleOf(form->Memo1);
  for (DWORD bit : {DWORD{ES_MULTILINE}, DWORD{ES_READONLY}, DWORD{WS_VSCROLL}, DWORD{WS_HSCROLL},
                    DWORD{ES_AUTOHSCROLL}})
    EXPECT_EQ(memo & bit, bit) << std::hex << bit;  // read-only, both scroll bars, no wrapping
  EXPECT_EQ(StyleOf(form->Button1) & BS_TYPEMASK, DWORD{BS_DEFPUSHBUTTON});
  EXPECT_EQ(SendMessageW(form->Handle, DM_GETDEFID, 0, 0),
            MAKELRESULT(chatclient::win32::kButton1Id, DC_HASDEFID));
  // Tab goes Memo1, Button1, Edit1 and round again.
  EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->Memo1, FALSE), form->Button1);
  EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->Button1, FALSE), form->Edit1);
  EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->Edit1, FALSE), form->Memo1);
  // The names before the edit controls take no room and no focus.
  for (HWND edit : {form->Memo1, form->Edit1}) {
    HWND label = GetWindow(edit, GW_HWNDPREV);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(ClassOf(label), L"Static");
    EXPECT_EQ(StyleOf(label) & WS_TABSTOP, 0u);
    EXPECT_EQ(PlaceOf(label).width, 0);
    EXPECT_EQ(PlaceOf(label).height, 0);
  }
  // The window can be resized and maximized.
  EXPECT_EQ(StyleOf(form->Handle) & WS_THICKFRAME, DWORD{WS_THICKFRAME});
}

TEST_F(Win32ClientWindowTest, ScalesWithTheMonitorsDpi) {
  for (int dpi : {144, 192, 96}) {
    ChangeDpi(form->Handle, dpi, {326, 227});
    EXPECT_EQ(form->Dpi(), dpi);
    const vexlo::form::Size client = ClientSize(form->Handle);
    EXPECT_EQ(client.width, vexlo::form::Scaled(326, dpi)) << dpi;
    EXPECT_EQ(client.height, vexlo::form::Scaled(227, dpi)) << dpi;
    EXPECT_EQ(PlaceOf(form->Button1),
              vexlo::form::Scaled(vexlo::form::Rect{245, 187, 75, 25}, dpi));
    EXPECT_EQ(PlaceOf(form->Memo1), vexlo::form::Scaled(vexlo::form::Rect{8, 8, 310, 172}, dpi));
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form->Button1, WM_GETFONT, 0, 0)), sizeof(font),
               &font);
    EXPECT_EQ(font.lfHeight, -vexlo::form::Scaled(12, dpi));
    for (const char* caption : {"接続", "接続中", "発言", "失敗"}) {
      vexlo::win32::SetWindowTextUtf8(form->Button1, caption);
      const SIZE text = TextSizeOf(form->Button1);
      EXPECT_LT(text.cx, PlaceOf(form->Button1).width) << caption << " at " << dpi;
      EXPECT_LT(text.cy, PlaceOf(form->Button1).height) << caption << " at " << dpi;
    }
  }
}

TEST_F(Win32ClientWindowTest, TheFormFontIsTheFirstOfItsFacesWithEveryGlyph) {
  const std::wstring face = form->Font().Face();
  RecordProperty("face", vexlo::WideToUtf8(face));
  const auto listed =
      std::find_if(std::begin(vexlo::win32::kFormFaces), std::end(vexlo::win32::kFormFaces),
                   [&](const wchar_t* f) { return face == f; });
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, form->Font().Handle());
  const bool glyphs = vexlo::win32::HasGlyphs(dc, vexlo::win32::kJapaneseSample);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  // One of the Japanese faces with every glyph, or else the system's message font.
  if (listed != std::end(vexlo::win32::kFormFaces)) {
    EXPECT_TRUE(glyphs);
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  if (listed == std::end(vexlo::win32::kFormFaces)) {
    EXPECT_EQ(face, metrics.lfMessageFont.lfFaceName);
  }
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(form->Memo1, WM_GETFONT, 0, 0)),
            form->Font().Handle());
}

TEST_F(Win32ClientWindowTest, TheMemoKeepsItsBoundsDroppingTheOldestLines) {
  play.Join(1, {2});
  form->MemoMaxLines = 10;
  for (int k = 0; k < 15; ++k) {
    play.Relay(2, TextBlock("line " + std::to_string(k)));
    window.Tick();
  }
  MemoLines expected;
  for (int k = 5; k < 15; ++k) expected.push_back("line " + std::to_string(k));
  EXPECT_EQ(window.Memo(), expected);

  form->MemoMaxChars = 1000;
  for (int k = 0; k < 10; ++k) {
    play.Relay(2, TextBlock(std::to_string(k) + std::string(300, 'x')));
    window.Tick();
  }
  EXPECT_LE(GetWindowTextLengthW(form->Memo1), 1000);
  const MemoLines shown = window.Memo();
  ASSERT_EQ(shown.size(), 3u);  // 3 x 301 characters and the line breaks
  EXPECT_EQ(shown.back(), "9" + std::string(300, 'x'));
  EXPECT_EQ(shown.front(), "7" + std::string(300, 'x'));

  // A line longer than the bound on its own still stays, the newest line always does.
  form->MemoMaxChars = 100;
  play.Relay(2, TextBlock(std::string(500, 'y')));
  window.Tick();
  EXPECT_EQ(window.Memo(), MemoLines{std::string(500, 'y')});
}

TEST_F(Win32ClientWindowTest, TheEndOfTheUsersSessionWritesTheLog) {
  play.Join(1, {});
  SendMessageW(form->Handle, WM_QUERYENDSESSION, 0, 0);
  EXPECT_EQ(fake.CallTexts("writefile").size(), 0u);
  SendMessageW(form->Handle, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(form->Session, nullptr);
  EXPECT_NE(play.Log().find("\t->LeaveSession\r\n"), std::string::npos);
  form.reset();
  EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The window as people use it, where what it does is Win32's own: the memo's lowered bounds, the
// balloon, the DPI.

using Win32ClientInUseTest = Win32ClientWindowTest;

TEST_F(Win32ClientInUseTest, TheOldestLinesLeavingKeepTheReadersPlace) {
  form->MemoMaxLines = 30;
  play.Join(1, {2});
  play.ReceiveLines(40);  // the memo holds "line 10" .. "line 39"
  window.ScrollTo(5);
  window.SelectLine(7);
  ASSERT_EQ(Lines(form->Memo1).front(), "line 10");
  ASSERT_EQ(window.Selected(), "line 17");
  play.ReceiveLines(3, "more ");
  EXPECT_EQ(Lines(form->Memo1).front(), "line 13");
  EXPECT_EQ(window.Top(), 2);  // still "line 15" at the top
  EXPECT_EQ(window.Selected(), "line 17");
}

TEST_F(Win32ClientInUseTest, ANoteGoesOnceTheWindowIsResized) {
  play.Join(1, {});
  Type(form->Edit1, "ok 😀");
  PressEnter(form->Handle, form->Edit1);
  ASSERT_EQ(form->Note(), chatclient::UnconvertibleNote(1));
  window.ResizeBy(-20);
  EXPECT_EQ(form->Note(), "");
}

TEST_F(Win32ClientInUseTest, TheMinimumSizeGrowsWithTheDpi) {
  SetClientSize(form->Handle, {50, 50});
  ASSERT_EQ(ClientSize(form->Handle).width, chatclient::kMinWidth);
  ASSERT_EQ(ClientSize(form->Handle).height, chatclient::kMinHeight);
  // At 150 % the bound grows with everything else.
  ChangeDpi(form->Handle, 144, chatclient::kDesignClient);
  SetClientSize(form->Handle, {50, 50});
  EXPECT_EQ(ClientSize(form->Handle).width, vexlo::form::Scaled(chatclient::kMinWidth, 144));
  EXPECT_EQ(ClientSize(form->Handle).height, vexlo::form::Scaled(chatclient::kMinHeight, 144));
}

// ---------------------------------------------------------------------------------------------
// The cases of every toolkit's chat window (WindowCases.h), as messages to this window's
// standard controls.

class SharedClientCase : public Win32ClientWindowTest,
                         public ::testing::WithParamInterface<ClientCase> {};

TEST_P(SharedClientCase, Runs) {
  GetParam().run(play);
}

INSTANTIATE_TEST_SUITE_P(Win32, SharedClientCase, ::testing::ValuesIn(ClientCases()),
                         ClientCaseName);

}  // namespace
