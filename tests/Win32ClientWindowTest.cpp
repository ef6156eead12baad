// The Win32 chat client window on the fake platform, under wine: typing, clicks and Enter are
// messages to its EDIT and BUTTON controls, what it shows is read back with WM_GETTEXT. The test
// plays the server as the Qt window's test does, with the cases both share (WindowCases.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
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
using Lines_ = std::vector<std::string>;

constexpr vexlo::Socket kSock = kClientSocket;

// The line in plain words that a failure shows between its error text and the restart hint.
std::string Words(chatclient::FailureKind kind) {
  return chatclient::FailureWords(kind);
}

class Win32ClientWindowTest : public ::testing::Test {
 protected:
  // Shown without taking the foreground: the test processes under wine share one desktop.
  Win32ClientWindowTest() { form->Show(SW_SHOWNOACTIVATE); }

  void ClickJoin(const std::string& address = "127.0.0.1") {
    Type(form->Edit1, address);
    Click(form->Button1);
  }
  void CompleteConnect(std::uint16_t error = 0) {
    fake.PostSocketEvent(kSock, vexlo::kFdConnect, error);
    fake.DispatchAll();
  }
  // The server's side of the negotiation, as own_id with the others already there.
  void Join(int own_id, std::initializer_list<int> others) {
    ClickJoin();
    CompleteConnect();
    fake.Deliver(kSock, ValueFrame(kServerResponse, 0, own_id));
    fake.Deliver(kSock, ShortFrame(kServerResponse, 1));
    for (int other : others) fake.Deliver(kSock, ValueFrame(kServerResponse, 2, other));
    fake.Deliver(kSock, ValueFrame(kServerResponse, 2, 0));
    fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
    form->Timer1Timer();
    ASSERT_TRUE(form->Joined);
    fake.Sent(kSock).clear();
  }
  void Relay(int from, const std::string& payload) {
    fake.Deliver(kSock, DataFrame(kServerNotice, from, 0, payload));
  }
  void Tick() { SendMessageW(form->Handle, WM_TIMER, chatclient::win32::kTimer1Id, 0); }
  Lines_ MemoLines() const { return Lines(form->Memo1); }

  void ExpectState(const char* caption, bool enabled, bool timer_on) const {
    EXPECT_EQ(Text(form->Button1), caption);
    EXPECT_EQ(IsWindowEnabled(form->Button1) != 0, enabled);
    EXPECT_EQ(form->Timer1Enabled(), timer_on);
  }
  std::string Log() { return vexlo::Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]); }

  FakePlatform fake;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake);
};

TEST_F(Win32ClientWindowTest, StartsWithTheJoinButtonAndTheTimerOff) {
  EXPECT_EQ(Text(form->Handle), "Vexlo Chat 蔵");
  ExpectState("接続", true, false);
  EXPECT_FALSE(form->Joined);
  EXPECT_NE(form->Session, nullptr);
  EXPECT_TRUE(MemoLines().empty());
  EXPECT_EQ(Text(form->Edit1), "");
  EXPECT_TRUE(fake.CallTexts("socket").empty());  // nothing is joined before the click
  // Typing starts with the address: the window hands the focus to the edit box.
  SendMessageW(form->Handle, WM_SETFOCUS, 0, 0);
  EXPECT_EQ(GetFocus(), form->Edit1);

  EXPECT_EQ(form->FindComponent("Memo1"), form->Memo1);
  EXPECT_EQ(form->FindComponent("Button1"), form->Button1);
  EXPECT_EQ(form->FindComponent("Edit1"), form->Edit1);
  EXPECT_EQ(form->FindComponent("Label1"), nullptr);
}

// Standard controls, so that screen readers, UI Automation and test tools know them.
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
  // The window can be resized and maximized.
  EXPECT_EQ(StyleOf(form->Handle) & WS_THICKFRAME, DWORD{WS_THICKFRAME});
}

TEST_F(Win32ClientWindowTest, ControlsKeepToTheirAnchoredEdgesWhenTheWindowGrowsOrShrinks) {
  ASSERT_EQ(form->Dpi(), 96);  // the test prefix runs at 100 %
  for (const Resized& c : kResizedClient) {
    SetClientSize(form->Handle, c.client);
    ASSERT_EQ(ClientSize(form->Handle).width, c.client.width);
    EXPECT_EQ(PlaceOf(form->Memo1), c.memo) << c.client.width << "x" << c.client.height;
    EXPECT_EQ(PlaceOf(form->Button1), c.button);
    EXPECT_EQ(PlaceOf(form->Edit1), c.edit);
  }
}

// At 150 % and 200 % the window, its controls and its font grow with the DPI, and every caption
// the button takes still fits it.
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

TEST_F(Win32ClientWindowTest, ClickJoinsTheTypedAddressAndWaits) {
  ClickJoin("127.0.0.1");
  // Port 47624 and 127.0.0.1, both in network byte order.
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777343,16)"});
  ExpectState("接続中", false, true);
  EXPECT_EQ(Text(form->Edit1), "");
  EXPECT_FALSE(form->Joined);

  CompleteConnect();
  Tick();
  ExpectState("接続中", false, true);
  EXPECT_TRUE(MemoLines().empty());
}

TEST_F(Win32ClientWindowTest, BecomesJoinedAtTheFirstTickAfterTheNegotiationIsComplete) {
  ClickJoin();
  CompleteConnect();
  fake.Deliver(kSock, ValueFrame(kServerResponse, 0, 2));
  fake.Deliver(kSock, ShortFrame(kServerResponse, 1));
  fake.Deliver(kSock, ValueFrame(kServerResponse, 2, 0));
  Tick();
  ExpectState("接続中", false, true);  // ID and list, but no thank-you yet
  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  EXPECT_FALSE(form->Joined);  // the window learns it at its tick
  Tick();
  ExpectState("発言", true, true);
  EXPECT_TRUE(form->Joined);
}

// The window timer on the form, every 100 ms, drives the join.
TEST_F(Win32ClientWindowTest, TheRunningTimerDrivesTheJoin) {
  ClickJoin();
  CompleteConnect();
  fake.Deliver(kSock, ValueFrame(kServerResponse, 0, 1));
  fake.Deliver(kSock, ShortFrame(kServerResponse, 1));
  fake.Deliver(kSock, ValueFrame(kServerResponse, 2, 0));
  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  EXPECT_TRUE(PumpUntil(form->Handle, [&] { return form->Joined; }));
  EXPECT_EQ(Text(form->Button1), "発言");
}

class Win32ClientFailureTest : public Win32ClientWindowTest,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(Win32ClientFailureTest, ShowsTheErrorAndTheRestartHintAtTheNextTickThenStaysFailed) {
  ClickJoin();
  GetParam().cause(fake);
  ExpectState("接続中", false, true);  // not before the tick

  Tick();
  ExpectState("失敗", false, false);
  EXPECT_EQ(MemoLines(), (Lines_{GetParam().text, Words(GetParam().kind), "再起動してちょ"}));
  EXPECT_FALSE(form->Joined);

  // The failed state is final: neither a click, nor Enter, nor a stray tick changes it.
  const auto sockets = fake.CallTexts("socket").size();
  Type(form->Edit1, "127.0.0.1");
  Click(form->Button1);
  PressEnter(form->Handle, form->Edit1);
  Tick();
  ExpectState("失敗", false, false);
  EXPECT_EQ(fake.CallTexts("socket").size(), sockets);
  EXPECT_EQ(MemoLines().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(ErrorTexts, Win32ClientFailureTest, ::testing::ValuesIn(kJoinFailures),
                         [](const ::testing::TestParamInfo<Failure>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(Win32ClientWindowTest, EnterJoinsLikeAClick) {
  Type(form->Edit1, "127.0.0.1");
  PressEnter(form->Handle, form->Edit1);
  EXPECT_EQ(fake.CallTexts("connect").size(), 1u);
  ExpectState("接続中", false, true);
  EXPECT_EQ(Text(form->Edit1), "");
}

TEST_F(Win32ClientWindowTest, EnterDoesNothingWhileTheButtonIsDisabled) {
  ClickJoin();
  Type(form->Edit1, "typed while joining");
  PressEnter(form->Handle, form->Edit1);
  EXPECT_EQ(fake.CallTexts("socket").size(), 1u);  // no second join
  EXPECT_EQ(Text(form->Edit1), "typed while joining");
}

TEST_F(Win32ClientWindowTest, EnterSendsTheLineOnceJoined) {
  Join(1, {});
  Type(form->Edit1, "hi");
  PressEnter(form->Handle, form->Edit1);
  // To ID 0 (the server) and ID 1 (the sender itself).
  EXPECT_EQ(fake.Sent(kSock), DataFrame(kClientNotice, 0, 0, TextBlock("hi")) +
                                  DataFrame(kClientNotice, 1, 0, TextBlock("hi")));
  EXPECT_EQ(Text(form->Edit1), "");
}

TEST_F(Win32ClientWindowTest, ALineGoesToEveryReadyIdFromZeroToSevenInOrder) {
  Join(2, {1, 9});
  Type(form->Edit1, "hi");
  Click(form->Button1);
  const std::string frame_for_0("\x10\x00\x0A\x00\x00\x00\x00\x00\x02\x00\x00\x00\x68\x69\xFF\xFF",
                                16);
  std::string frame_for_1 = frame_for_0;
  frame_for_1[3] = 1;
  std::string frame_for_2 = frame_for_0;
  frame_for_2[3] = 2;
  EXPECT_EQ(fake.Sent(kSock), frame_for_0 + frame_for_1 + frame_for_2);  // never to ID 9
}

TEST_F(Win32ClientWindowTest, TextGoesOnTheWireAsCodePage932) {
  Join(1, {});
  for (const Typed& c : kTypedLines) {
    fake.Sent(kSock).clear();
    Type(form->Edit1, c.typed);
    Click(form->Button1);
    EXPECT_EQ(fake.Sent(kSock), DataFrame(kClientNotice, 0, 0, TextBlock(c.cp932)) +
                                    DataFrame(kClientNotice, 1, 0, TextBlock(c.cp932)))
        << c.typed;
  }
}

TEST_F(Win32ClientWindowTest, AHostNameThatDoesNotResolveFailsWithTheAddressText) {
  ClickJoin("nosuchhost.local");
  Tick();
  ExpectState("失敗", false, false);
  EXPECT_EQ(MemoLines(), (Lines_{"#address:(´・ω・｀)そのアドレスもホスト名もわからないお",
                                 Words(chatclient::FailureKind::kNameNotFound), "再起動してちょ"}));
}

TEST_F(Win32ClientWindowTest, AServerThatGoesAwayAfterTheJoinIsShownAtTheNextTick) {
  Join(1, {2});
  fake.SetPeerClosed(kSock);
  fake.PostSocketEvent(kSock, vexlo::kFdClose);
  fake.DispatchAll();
  Tick();
  ExpectState("失敗", false, false);
  EXPECT_EQ(MemoLines(), (Lines_{"#disconnect:(´・ω・｀)サーバーとの接続が切れたお",
                                 Words(chatclient::FailureKind::kDisconnected), "再起動してちょ"}));
}

TEST_F(Win32ClientWindowTest, ALineTypedAfterTheServerWentAwayIsNotTakenAndTheWindowSaysWhy) {
  Join(1, {});
  fake.SetPeerClosed(kSock);
  fake.PostSocketEvent(kSock, vexlo::kFdClose);
  fake.DispatchAll();
  Type(form->Edit1, "anyone?");
  Click(form->Button1);  // before the next tick
  EXPECT_TRUE(fake.Sent(kSock).empty());
  EXPECT_EQ(Text(form->Edit1), "anyone?");  // kept, not swallowed
  ExpectState("失敗", false, false);
  EXPECT_EQ(MemoLines().size(), 3u);
}

TEST_F(Win32ClientWindowTest, ShowsOneLinePerPlayerPerTickInAscendingPlayerId) {
  Join(2, {1, 3});
  Relay(3, TextBlock("c1"));
  Relay(1, TextBlock("a1"));
  Relay(3, TextBlock("c2"));
  Relay(1, TextBlock("a2"));
  Relay(3, TextBlock("c3"));
  const Lines_ after_each_tick[] = {
      {"a1", "c1"},
      {"a1", "c1", "a2", "c2"},
      {"a1", "c1", "a2", "c2", "c3"},
      {"a1", "c1", "a2", "c2", "c3"},
  };
  for (const Lines_& expected : after_each_tick) {
    Tick();
    EXPECT_EQ(MemoLines(), expected);
  }
}

TEST_F(Win32ClientWindowTest, OwnLineIsShownOnlyAfterItCameBackFromTheServer) {
  Join(2, {});
  Type(form->Edit1, "echo");
  Click(form->Button1);
  Tick();
  EXPECT_TRUE(MemoLines().empty());
  Relay(2, TextBlock("echo"));
  Tick();
  EXPECT_EQ(MemoLines(), Lines_{"echo"});
}

TEST_F(Win32ClientWindowTest, ALineLongerThanTheMemoShowsIsCutWithAMark) {
  Join(1, {2});
  Relay(2, TextBlock(std::string(65521, 'a')));
  Relay(2, TextBlock(std::string(2000, 'b')));
  Relay(2, TextBlock("\x82\xA0" + std::string(2001, 'c')));  // "あ" first: 2,002 characters
  for (int k = 0; k < 3; ++k) Tick();
  EXPECT_EQ(MemoLines(), (Lines_{std::string(2000, 'a') + "…（以下略）", std::string(2000, 'b'),
                                 "あ" + std::string(1999, 'c') + "…（以下略）"}));
}

// The bounds are lowered here; the window applies them as it does its own.
TEST_F(Win32ClientWindowTest, TheMemoKeepsItsBoundsDroppingTheOldestLines) {
  Join(1, {2});
  form->MemoMaxLines = 10;
  for (int k = 0; k < 15; ++k) {
    Relay(2, TextBlock("line " + std::to_string(k)));
    Tick();
  }
  Lines_ expected;
  for (int k = 5; k < 15; ++k) expected.push_back("line " + std::to_string(k));
  EXPECT_EQ(MemoLines(), expected);

  form->MemoMaxChars = 1000;
  for (int k = 0; k < 10; ++k) {
    Relay(2, TextBlock(std::to_string(k) + std::string(300, 'x')));
    Tick();
  }
  EXPECT_LE(GetWindowTextLengthW(form->Memo1), 1000);
  const Lines_ shown = MemoLines();
  ASSERT_EQ(shown.size(), 3u);  // 3 x 301 characters and the line breaks
  EXPECT_EQ(shown.back(), "9" + std::string(300, 'x'));
  EXPECT_EQ(shown.front(), "7" + std::string(300, 'x'));

  // A line longer than the bound on its own still stays, the newest line always does.
  form->MemoMaxChars = 100;
  Relay(2, TextBlock(std::string(500, 'y')));
  Tick();
  EXPECT_EQ(MemoLines(), Lines_{std::string(500, 'y')});
}

class Win32ClientReceiveTest : public Win32ClientWindowTest,
                               public ::testing::WithParamInterface<Received> {};

TEST_P(Win32ClientReceiveTest, ShowsTheBlockAsOneLine) {
  Join(2, {1});
  Relay(1, GetParam().payload);
  Relay(1, TextBlock("next"));  // the line after it is shown whole and on its own line
  Tick();
  Tick();
  const Received& block = GetParam();
  const char* shown = block.shown_on_windows != nullptr ? block.shown_on_windows : block.shown;
  EXPECT_EQ(MemoLines(), (Lines_{shown, "next"}));
}

INSTANTIATE_TEST_SUITE_P(WellFormedAndMalformedBlocks, Win32ClientReceiveTest,
                         ::testing::ValuesIn(kReceivedBlocks),
                         [](const ::testing::TestParamInfo<Received>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(Win32ClientWindowTest, ClosingBeforeJoiningLogsTheRefusedLeaveAndWritesTheLogOnce) {
  SendMessageW(form->Handle, WM_CLOSE, 0, 0);
  EXPECT_EQ(form->Session, nullptr);
  EXPECT_EQ(form->Handle, nullptr);  // the window is gone
  EXPECT_NE(
      Log().find(
          "\t【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！\r\n"),
      std::string::npos);
  EXPECT_TRUE(Log().ends_with("\tWSACleanup\r\n"));
  form.reset();
  EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
}

TEST_F(Win32ClientWindowTest, ClosingAfterJoiningLeavesTheSessionBeforeTheLogIsWritten) {
  Join(1, {});
  SendMessageW(form->Handle, WM_CLOSE, 0, 0);
  const auto calls = fake.CallTexts();
  const auto closed = std::find(calls.begin(), calls.end(), "closesocket(100)");
  const auto written = std::find_if(
      calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("writefile"); });
  EXPECT_NE(closed, calls.end());
  EXPECT_LT(closed, written);
  EXPECT_NE(Log().find("\t->LeaveSession\r\n"), std::string::npos);
  EXPECT_FALSE(form->Timer1Enabled());  // no tick reaches the freed session
}

// At log-off or shutdown Windows ends the process after WM_ENDSESSION: the log is written then.
TEST_F(Win32ClientWindowTest, TheEndOfTheUsersSessionWritesTheLog) {
  Join(1, {});
  SendMessageW(form->Handle, WM_QUERYENDSESSION, 0, 0);
  EXPECT_EQ(fake.CallTexts("writefile").size(), 0u);
  SendMessageW(form->Handle, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(form->Session, nullptr);
  EXPECT_NE(Log().find("\t->LeaveSession\r\n"), std::string::npos);
  form.reset();
  EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
}

TEST_F(Win32ClientWindowTest, AWindowFreedWithoutClosingStillLeavesItsSessionAndWritesTheLogOnce) {
  Join(1, {});
  form.reset();
  EXPECT_FALSE(fake.IsOpen(kSock));
  ASSERT_EQ(fake.CallTexts("writefile").size(), 1u);
  EXPECT_NE(Log().find("\t->LeaveSession\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The window as people use it, with the cases the Qt window's test plays too (WindowCases.h).

class Win32ClientInUseTest : public Win32ClientWindowTest {
 protected:
  // What one line sent with tag 0 to IDs 0 and 1 (a client of ID 1 alone with the server) is.
  static std::string SentToBoth(const std::string& cp932) {
    return DataFrame(kClientNotice, 0, 0, TextBlock(cp932)) +
           DataFrame(kClientNotice, 1, 0, TextBlock(cp932));
  }
  // count lines from player 2, one per tick.
  void ReceiveLines(int count, const std::string& prefix = "line ") {
    for (int k = 0; k < count; ++k) {
      Relay(2, TextBlock(prefix + std::to_string(k)));
      Tick();
    }
  }

  SCROLLINFO Bar(int which) const {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    GetScrollInfo(form->Memo1, which, &info);
    return info;
  }
  // The memo's first visible line, and the last it can be.
  int Top() const { return Bar(SB_VERT).nPos; }
  int MaxTop() const {
    const SCROLLINFO info = Bar(SB_VERT);
    return std::max(0, info.nMax - static_cast<int>(info.nPage) + 1);
  }
  int Left() const { return Bar(SB_HORZ).nPos; }
  // The reader drags a scroll bar's thumb.
  void ScrollTo(int top) {
    SendMessageW(form->Memo1, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, top), 0);
  }
  void ScrollAcross(int left) {
    SendMessageW(form->Memo1, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, left), 0);
  }
  // The reader selects the memo's line of that index.
  void SelectLine(int line) {
    const auto from = SendMessageW(form->Memo1, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    const auto length = SendMessageW(form->Memo1, EM_LINELENGTH, static_cast<WPARAM>(from), 0);
    SendMessageW(form->Memo1, EM_SETSEL, static_cast<WPARAM>(from), from + length);
  }
  std::string Selected() const {
    DWORD from = 0;
    DWORD to = 0;
    SendMessageW(form->Memo1, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                 reinterpret_cast<LPARAM>(&to));
    const std::wstring text = vexlo::Utf8ToWide(Text(form->Memo1));
    return vexlo::WideToUtf8(text.substr(from, to - from));
  }
  void ResizeBy(int height) {
    const vexlo::form::Size now = ClientSize(form->Handle);
    SetClientSize(form->Handle, {now.width, now.height + height});
  }
};

class Win32SharedFailureTest : public Win32ClientWindowTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Win32SharedFailureTest, ShowsThePlainWordsBetweenTheErrorTextAndTheRestartHint) {
  const FailureCase& c = GetParam();
  if (c.before) c.before(fake);
  ClickJoin(c.address);
  c.cause(fake, [this] { Tick(); });
  Tick();
  ExpectState("失敗", false, false);
  // The design's two lines keep their bytes and their order.
  EXPECT_EQ(MemoLines(), (Lines_{c.error_text, Words(c.kind), "再起動してちょ"}));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Win32SharedFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                           return std::string(row.param.name);
                         });

class Win32SharedPasteTest : public Win32ClientInUseTest,
                             public ::testing::WithParamInterface<PasteCase> {};

TEST_P(Win32SharedPasteTest, TheBoxShowsWhatIsSent) {
  Join(1, {});
  ASSERT_TRUE(Paste(form->Handle, form->Edit1, GetParam().pasted));
  EXPECT_EQ(Text(form->Edit1), GetParam().shown);
  PressEnter(form->Handle, form->Edit1);
  EXPECT_EQ(fake.Sent(kSock), SentToBoth(vexlo::Utf8ToCp932(GetParam().shown)));
  EXPECT_EQ(Text(form->Edit1), "");
}

INSTANTIATE_TEST_SUITE_P(SeveralLines, Win32SharedPasteTest, ::testing::ValuesIn(PasteCases()),
                         [](const ::testing::TestParamInfo<PasteCase>& row) {
                           return std::string(row.param.name);
                         });

class Win32SharedLineTest : public Win32ClientInUseTest,
                            public ::testing::WithParamInterface<LineCase> {};

TEST_P(Win32SharedLineTest, SendsWhatFitsAndSaysWhatHappenedToTheLine) {
  const LineCase& c = GetParam();
  Join(1, {});
  const std::string typed = c.typed();
  Type(form->Edit1, typed);
  ASSERT_EQ(Text(form->Edit1), typed);  // the box holds it whole
  PressEnter(form->Handle, form->Edit1);
  if (c.sent) {
    EXPECT_EQ(fake.Sent(kSock), SentToBoth(vexlo::Utf8ToCp932(typed)));
    EXPECT_EQ(Text(form->Edit1), "");
  } else {
    EXPECT_TRUE(fake.Sent(kSock).empty());
    EXPECT_EQ(Text(form->Edit1), typed);  // kept, to be shortened
  }
  EXPECT_EQ(form->Note(), c.note);
  EXPECT_EQ(GetFocus(), form->Edit1);
  EXPECT_TRUE(MemoLines().empty());  // notes are not chat lines
}

INSTANTIATE_TEST_SUITE_P(LongAndUnconvertible, Win32SharedLineTest,
                         ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<LineCase>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(Win32ClientInUseTest, APasteLongerThanOneChatLineIsKeptWholeAndReportedAtOnce) {
  Join(1, {});
  ASSERT_TRUE(Paste(form->Handle, form->Edit1, std::string(70000, 'a')));
  EXPECT_EQ(GetWindowTextLengthW(form->Edit1), 70000);
  EXPECT_EQ(form->Note(), chatclient::TooLongNote(70000));
  PressEnter(form->Handle, form->Edit1);
  EXPECT_TRUE(fake.Sent(kSock).empty());

  // Beyond what the box holds the paste is cut, but what is left is still too long: never sent
  // cut.
  Type(form->Edit1, "");
  ASSERT_TRUE(Paste(form->Handle, form->Edit1, std::string(chatclient::kMaxBoxUnits + 500, 'b')));
  EXPECT_EQ(GetWindowTextLengthW(form->Edit1), chatclient::kMaxBoxUnits);
  EXPECT_EQ(form->Note(),
            chatclient::TooLongNote(static_cast<std::size_t>(chatclient::kMaxBoxUnits)));
  PressEnter(form->Handle, form->Edit1);
  EXPECT_TRUE(fake.Sent(kSock).empty());
}

TEST_F(Win32ClientInUseTest, AnArrivingLineKeepsTheSelectionAndTheScrollPosition) {
  Join(1, {2});
  ReceiveLines(60);
  ASSERT_GT(MaxTop(), 0);
  EXPECT_EQ(Top(), MaxTop());  // the view followed to the bottom

  // A reader scrolls up and selects a line.
  ScrollTo(5);
  ASSERT_EQ(Top(), 5);
  SelectLine(7);
  ASSERT_EQ(Selected(), "line 7");

  ReceiveLines(10, "more ");
  EXPECT_EQ(Top(), 5);
  EXPECT_EQ(Selected(), "line 7");

  // Back at the bottom, the view follows again.
  ScrollTo(MaxTop());
  const int bottom = MaxTop();
  ReceiveLines(3, "last ");
  EXPECT_EQ(MaxTop(), bottom + 3);
  EXPECT_EQ(Top(), MaxTop());
  EXPECT_EQ(Selected(), "line 7");
}

// The oldest lines leaving the memo do not move the lines being read, nor the selection.
TEST_F(Win32ClientInUseTest, TheOldestLinesLeavingKeepTheReadersPlace) {
  form->MemoMaxLines = 30;
  Join(1, {2});
  ReceiveLines(40);  // the memo holds "line 10" .. "line 39"
  ScrollTo(5);
  SelectLine(7);
  ASSERT_EQ(Lines(form->Memo1).front(), "line 10");
  ASSERT_EQ(Selected(), "line 17");
  ReceiveLines(3, "more ");
  EXPECT_EQ(Lines(form->Memo1).front(), "line 13");
  EXPECT_EQ(Top(), 2);  // still "line 15" at the top
  EXPECT_EQ(Selected(), "line 17");
}

TEST_F(Win32ClientInUseTest, ALongLineLeavesTheViewAtTheLeftEdge) {
  Join(1, {2});
  ReceiveLines(1);
  Relay(2, TextBlock(std::string(1500, 'x') + "END"));
  Tick();
  const SCROLLINFO across = Bar(SB_HORZ);
  EXPECT_GT(across.nMax, static_cast<int>(across.nPage));  // the scroll bar reaches its end
  EXPECT_EQ(Left(), 0);
  // A reader who scrolled sideways stays where they are.
  ScrollAcross(40);
  ASSERT_EQ(Left(), 40);
  ReceiveLines(1, "next ");
  EXPECT_EQ(Left(), 40);
}

TEST_F(Win32ClientInUseTest, TheFailedStateShowsItsLinesFromTheirFirstCharacter) {
  ClickJoin("nosuchhost.local");
  Tick();
  ASSERT_EQ(MemoLines().size(), 3u);
  EXPECT_TRUE(MemoLines()[0].starts_with("#address:"));
  EXPECT_EQ(Left(), 0);
}

TEST_F(Win32ClientInUseTest, ShrinkingKeepsTheNewestLineInView) {
  Join(1, {2});
  ReceiveLines(40);
  ASSERT_EQ(Top(), MaxTop());
  const int before = MaxTop();
  ResizeBy(-60);
  ASSERT_GT(MaxTop(), before);
  EXPECT_EQ(Top(), MaxTop());

  // A reader who scrolled up keeps the lines being read.
  ScrollTo(3);
  ResizeBy(-20);
  ASSERT_GT(MaxTop(), before + 2);
  EXPECT_EQ(Top(), 3);
}

TEST_F(Win32ClientInUseTest, AReaderAtTheTopFollowsOnceTheWindowGrewToShowEveryLine) {
  Join(1, {2});
  ReceiveLines(12);
  ScrollTo(0);
  ASSERT_GT(MaxTop(), 0);
  ResizeBy(300);  // every line in view: top and bottom at once
  ASSERT_EQ(MaxTop(), 0);
  ResizeBy(-300);
  ASSERT_GT(MaxTop(), 0);
  EXPECT_EQ(Top(), MaxTop());
}

TEST_F(Win32ClientInUseTest, AtItsMinimumSizeEveryControlIsUsable) {
  SetClientSize(form->Handle, {50, 50});
  ASSERT_EQ(ClientSize(form->Handle).width, chatclient::kMinWidth);
  ASSERT_EQ(ClientSize(form->Handle).height, chatclient::kMinHeight);
  const vexlo::form::Rect memo = PlaceOf(form->Memo1);
  const vexlo::form::Rect button = PlaceOf(form->Button1);
  const vexlo::form::Rect edit = PlaceOf(form->Edit1);
  const auto inside = [](const vexlo::form::Rect& r) {
    return r.left >= 0 && r.top >= 0 && r.left + r.width <= chatclient::kMinWidth &&
           r.top + r.height <= chatclient::kMinHeight;
  };
  const auto apart = [](const vexlo::form::Rect& a, const vexlo::form::Rect& b) {
    return a.left + a.width <= b.left || b.left + b.width <= a.left || a.top + a.height <= b.top ||
           b.top + b.height <= a.top;
  };
  EXPECT_TRUE(inside(memo) && inside(button) && inside(edit));
  EXPECT_TRUE(apart(memo, button));
  EXPECT_TRUE(apart(memo, edit));
  EXPECT_TRUE(apart(button, edit));
  EXPECT_EQ(button.width, 75);
  EXPECT_EQ(button.height, 25);
  // Three lines between the memo's scroll bars, some eight Japanese characters in the box.
  HDC dc = GetDC(form->Memo1);
  HGDIOBJ old = SelectObject(dc, form->Font().Handle());
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(form->Memo1, dc);
  RECT view{};
  GetClientRect(form->Memo1, &view);
  EXPECT_GE(view.bottom, 3 * (metrics.tmHeight + metrics.tmExternalLeading));
  EXPECT_GE(edit.width, 15 * vexlo::win32::TextExtent(form->Font().Handle(), L"あ").cx / 2);

  // At 150 % the bound grows with everything else.
  ChangeDpi(form->Handle, 144, chatclient::kDesignClient);
  SetClientSize(form->Handle, {50, 50});
  EXPECT_EQ(ClientSize(form->Handle).width, vexlo::form::Scaled(chatclient::kMinWidth, 144));
  EXPECT_EQ(ClientSize(form->Handle).height, vexlo::form::Scaled(chatclient::kMinHeight, 144));
}

// The balloon stands at the box on the screen: once the box is elsewhere it goes.
TEST_F(Win32ClientInUseTest, ANoteGoesOnceTheWindowIsResized) {
  Join(1, {});
  Type(form->Edit1, "ok 😀");
  PressEnter(form->Handle, form->Edit1);
  ASSERT_EQ(form->Note(), chatclient::UnconvertibleNote(1));
  ResizeBy(-20);
  EXPECT_EQ(form->Note(), "");
}

TEST_F(Win32ClientWindowTest, TheEditBoxHoldsAWholeChatLine) {
  EXPECT_EQ(SendMessageW(form->Edit1, EM_GETLIMITTEXT, 0, 0), chatclient::kMaxBoxUnits);
}

TEST_F(Win32ClientInUseTest, TheFocusIsBackInTheEditBoxAfterTheButtonWasUsed) {
  // The join button clicked (BM_CLICK, as the mouse does it: the button takes the focus).
  Type(form->Edit1, "127.0.0.1");
  Click(form->Button1);
  EXPECT_EQ(GetFocus(), form->Edit1);
  CompleteConnect();
  fake.Deliver(kSock, ValueFrame(kServerResponse, 0, 1));
  fake.Deliver(kSock, ShortFrame(kServerResponse, 1));
  fake.Deliver(kSock, ValueFrame(kServerResponse, 2, 0));
  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  Tick();
  ASSERT_TRUE(form->Joined);
  fake.Sent(kSock).clear();

  // The send button clicked: what is typed next goes into the box, and spaces there do not
  // press the button.
  Type(form->Edit1, "first");
  Click(form->Button1);
  EXPECT_EQ(GetFocus(), form->Edit1);
  fake.Sent(kSock).clear();
  TypeKeys(form->Handle, "a b  c");
  EXPECT_EQ(Text(form->Edit1), "a b  c");
  EXPECT_TRUE(fake.Sent(kSock).empty());

  // Enter.
  PressEnter(form->Handle, GetFocus());
  EXPECT_EQ(fake.Sent(kSock), SentToBoth("a b  c"));
  EXPECT_EQ(GetFocus(), form->Edit1);

  // The button reached by Tab and pressed with the space bar.
  SetFocus(form->Button1);
  Type(form->Edit1, "by keyboard");
  PressSpace(form->Handle, form->Button1);
  EXPECT_EQ(Text(form->Edit1), "");
  EXPECT_EQ(GetFocus(), form->Edit1);
}

}  // namespace
