// The chat client window on the fake platform, offscreen. The test plays the server: it
// completes the connect, delivers the server's frames on the client's socket and reads back
// what the client sent; ticks are called directly unless the timer itself is the point.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "FakePlatform.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/FailureWords.h"
#include "qt/client/Unit1.h"
#include "tests/FakeDiscovery.h"
#include "tests/WindowCases.h"
#include "tests/WireBytes.h"

namespace {

using chatclient::FailureKind;
using chatclient::TForm1;
using vexlo::FakePlatform;

using namespace vexlo::wire;
using namespace vexlo::window_cases;

// The socket the client's join creates: the fake's first one.
constexpr vexlo::Socket kSock = kClientSocket;

// The line in plain words that a failure shows between its error text and the restart hint.
QString Words(FailureKind kind) {
  return QString::fromStdString(chatclient::FailureWords(kind));
}

class ClientWindowTest : public ::testing::Test {
 protected:
  void Type(const QString& text) { form->Edit1->setText(text); }

  void ClickJoin(const QString& address = QStringLiteral("127.0.0.1")) {
    Type(address);
    form->Button1->click();
  }
  void CompleteConnect(std::uint16_t error = 0) {
    fake.PostSocketEvent(kSock, vexlo::kFdConnect, error);
    fake.DispatchAll();
  }
  // The server's side of the negotiation up to (not including) its thank-you answer.
  void NegotiateUpToThankyou(int own_id, std::initializer_list<int> others) {
    fake.Deliver(kSock, ValueFrame(kServerResponse, 0, own_id));
    fake.Deliver(kSock, ShortFrame(kServerResponse, 1));
    for (int other : others) fake.Deliver(kSock, ValueFrame(kServerResponse, 2, other));
    fake.Deliver(kSock, ValueFrame(kServerResponse, 2, 0));
  }
  // Start to joined, as own_id, with the other players already negotiated.
  void Join(int own_id, std::initializer_list<int> others) {
    ClickJoin();
    CompleteConnect();
    NegotiateUpToThankyou(own_id, others);
    fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
    form->Timer1Timer();
    ASSERT_TRUE(form->Joined);
    fake.Sent(kSock).clear();
  }
  // A chat line relayed by the server from player `from`.
  void Relay(int from, const std::string& payload) {
    fake.Deliver(kSock, DataFrame(kServerNotice, from, 0, payload));
  }

  QStringList MemoLines() const {
    const QString text = form->Memo1->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
  }

  void ExpectState(const QString& caption, bool enabled, bool timer_on) const {
    EXPECT_EQ(form->Button1->text(), caption);
    EXPECT_EQ(form->Button1->isEnabled(), enabled);
    EXPECT_EQ(form->Timer1->isActive(), timer_on);
  }

  FakePlatform fake;
  // Every window here listens for sessions on the LAN, to the fake DNS-SD service: what it
  // shows and does is the same as without.
  vexlo::testing::FakeDiscovery lan;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake, &lan);
};

// Docks group the window with its menu entry: the entry's name for Wayland, and the entry names
// the window's X11 class.
TEST_F(ClientWindowTest, BelongsToItsMenuEntry) {
  const QString entry = QGuiApplication::desktopFileName();
  QFile file(QStringLiteral(VEXLO_SOURCE_DIR "/packaging/") + entry + QStringLiteral(".desktop"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString() << ".desktop is missing";
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=chatclient\n")));
  // The window's X11 class is the program's name.
  EXPECT_TRUE(text.contains(QStringLiteral("\nStartupWMClass=chatclient\n")));
}

TEST_F(ClientWindowTest, CarriesTheProjectIcon) {
  const QIcon icon = form->windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (int size : {16, 32, 48, 64, 128, 256})
    EXPECT_EQ(icon.pixmap(size, size).width(), size) << size;
}

TEST_F(ClientWindowTest, StartsWithTheJoinButtonAndTheTimerOff) {
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Vexlo Chat 蔵"));
  ExpectState(QStringLiteral("接続"), true, false);
  EXPECT_FALSE(form->Joined);
  EXPECT_NE(form->Session, nullptr);
  EXPECT_TRUE(MemoLines().isEmpty());
  EXPECT_TRUE(form->Edit1->text().isEmpty());
  EXPECT_EQ(form->Timer1->interval(), 100);
  EXPECT_TRUE(fake.CallTexts("socket").empty());  // nothing is joined before the click
  EXPECT_EQ(form->focusWidget(), form->Edit1);    // typing starts with the address

  EXPECT_EQ(form->FindComponent(QStringLiteral("Memo1")), form->Memo1);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Button1")), form->Button1);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Edit1")), form->Edit1);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Timer1")), form->Timer1);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Label1")), nullptr);
}

TEST_F(ClientWindowTest, TheFormFontHasAGlyphForEveryJapaneseText) {
  const QFont font = form->Button1->font();
  EXPECT_EQ(font.pixelSize(), 12);
  const QFontMetrics metrics(font);
  const QString texts =
      QStringLiteral("蔵接続中発言失敗再起動してちょ") +
      QStringLiteral("接続タイムアウトだおもう満員だってお・・・ﾋﾞｷﾋﾞｷバージョンが違う");
  for (const QChar c : texts) EXPECT_TRUE(metrics.inFont(c)) << QString(c).toStdString();
}

TEST_F(ClientWindowTest, MemoIsAReadOnlyLogWithBothScrollBarsAndNoWrapping) {
  EXPECT_TRUE(form->Memo1->isReadOnly());
  EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // A chat of days, or a flood at the window's pace, keeps the latest 100,000 lines.
  EXPECT_EQ(form->Memo1->maximumBlockCount(), 100000);
}

TEST_F(ClientWindowTest, ControlsKeepToTheirAnchoredEdgesWhenTheWindowGrowsOrShrinks) {
  const auto rect = [](const vexlo::form::Rect& r) {
    return QRect(r.left, r.top, r.width, r.height);
  };
  form->show();
  for (const Resized& c : kResizedClient) {
    const QSize client(c.client.width, c.client.height);
    form->resize(client);
    QApplication::sendPostedEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->size() == client; }, 2000));
    EXPECT_EQ(form->Memo1->geometry(), rect(c.memo)) << client.width() << "x" << client.height();
    EXPECT_EQ(form->Button1->geometry(), rect(c.button));
    EXPECT_EQ(form->Edit1->geometry(), rect(c.edit));
  }
}

TEST_F(ClientWindowTest, ClickJoinsTheTypedAddressAndWaits) {
  ClickJoin(QStringLiteral("127.0.0.1"));

  // Port 47624 and 127.0.0.1, both in network byte order.
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777343,16)"});
  ExpectState(QStringLiteral("接続中"), false, true);
  EXPECT_TRUE(form->Edit1->text().isEmpty());
  EXPECT_FALSE(form->Joined);

  // A tick with neither an error nor a ready server changes nothing.
  CompleteConnect();
  form->Timer1Timer();
  ExpectState(QStringLiteral("接続中"), false, true);
  EXPECT_TRUE(MemoLines().isEmpty());
}

TEST_F(ClientWindowTest, BecomesJoinedAtTheFirstTickAfterTheNegotiationIsComplete) {
  ClickJoin();
  CompleteConnect();
  NegotiateUpToThankyou(2, {1});
  form->Timer1Timer();
  ExpectState(QStringLiteral("接続中"), false, true);  // ID and list, but no thank-you yet
  EXPECT_FALSE(form->Joined);

  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  EXPECT_FALSE(form->Joined);  // the window learns it at its tick
  form->Timer1Timer();
  ExpectState(QStringLiteral("発言"), true, true);
  EXPECT_TRUE(form->Joined);
  EXPECT_TRUE(MemoLines().isEmpty());
}

TEST_F(ClientWindowTest, TheRunningTimerDrivesTheJoin) {
  ClickJoin();
  CompleteConnect();
  NegotiateUpToThankyou(1, {});
  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->Joined; }, 5000));
  EXPECT_EQ(form->Button1->text(), QStringLiteral("発言"));
}

TEST_F(ClientWindowTest, AConnectThatFailsAtOnceFailsAtTheNextTick) {
  fake.Script("connect", -1, 10051);  // unreachable at once: no connect timer runs
  ClickJoin();
  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(MemoLines(),
            (QStringList{QStringLiteral("#WSAERROR:(#^ω^)WinSockError10051だお・・・"),
                         Words(FailureKind::kUnreachable), QStringLiteral("再起動してちょ")}));
}

class ClientFailureTest : public ClientWindowTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ClientFailureTest, ShowsTheErrorAndTheRestartHintAtTheNextTickThenStaysFailed) {
  ClickJoin();
  GetParam().cause(fake);
  ExpectState(QStringLiteral("接続中"), false, true);  // not before the tick

  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(MemoLines(), (QStringList{QString::fromUtf8(GetParam().text), Words(GetParam().kind),
                                      QStringLiteral("再起動してちょ")}));
  EXPECT_FALSE(form->Joined);

  // The failed state is final: neither a click, nor Enter, nor a stray tick changes it.
  const auto sockets = fake.CallTexts("socket").size();
  Type(QStringLiteral("127.0.0.1"));
  form->Button1->click();
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(fake.CallTexts("socket").size(), sockets);
  EXPECT_EQ(MemoLines().size(), 3);
}

INSTANTIATE_TEST_SUITE_P(ErrorTexts, ClientFailureTest, ::testing::ValuesIn(kJoinFailures),
                         [](const ::testing::TestParamInfo<Failure>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(ClientWindowTest, EnterJoinsLikeAClick) {
  form->show();
  Type(QStringLiteral("127.0.0.1"));
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(fake.CallTexts("connect").size(), 1u);
  ExpectState(QStringLiteral("接続中"), false, true);
  EXPECT_TRUE(form->Edit1->text().isEmpty());
}

TEST_F(ClientWindowTest, EnterDoesNothingWhileTheButtonIsDisabled) {
  form->show();
  ClickJoin();
  Type(QStringLiteral("typed while joining"));
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(fake.CallTexts("socket").size(), 1u);  // no second join
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("typed while joining"));
}

TEST_F(ClientWindowTest, EnterSendsTheLineOnceJoined) {
  form->show();
  Join(1, {});
  Type(QStringLiteral("hi"));
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  // To ID 0 (the server) and ID 1 (the sender itself).
  EXPECT_EQ(fake.Sent(kSock), DataFrame(kClientNotice, 0, 0, TextBlock("hi")) +
                                  DataFrame(kClientNotice, 1, 0, TextBlock("hi")));
  EXPECT_TRUE(form->Edit1->text().isEmpty());
}

TEST_F(ClientWindowTest, ALineGoesToEveryReadyIdFromZeroToSevenInOrder) {
  Join(2, {1});
  Type(QStringLiteral("hi"));
  form->Button1->click();
  const std::string frame_for_0("\x10\x00\x0A\x00\x00\x00\x00\x00\x02\x00\x00\x00\x68\x69\xFF\xFF",
                                16);
  std::string frame_for_1 = frame_for_0;
  frame_for_1[3] = 1;
  std::string frame_for_2 = frame_for_0;
  frame_for_2[3] = 2;
  EXPECT_EQ(fake.Sent(kSock), frame_for_0 + frame_for_1 + frame_for_2);
  EXPECT_TRUE(form->Edit1->text().isEmpty());
}

TEST_F(ClientWindowTest, PlayersBeyondSevenAreNeverAddressed) {
  Join(8, {1});
  Type(QStringLiteral("x"));
  form->Button1->click();
  EXPECT_EQ(fake.Sent(kSock), DataFrame(kClientNotice, 0, 0, TextBlock("x")) +
                                  DataFrame(kClientNotice, 1, 0, TextBlock("x")));
}

TEST_F(ClientWindowTest, TextGoesOnTheWireAsCodePage932) {
  Join(1, {});
  for (const Typed& c : kTypedLines) {
    fake.Sent(kSock).clear();
    Type(QString::fromUtf8(c.typed));
    form->Button1->click();
    EXPECT_EQ(fake.Sent(kSock), DataFrame(kClientNotice, 0, 0, TextBlock(c.cp932)) +
                                    DataFrame(kClientNotice, 1, 0, TextBlock(c.cp932)))
        << c.typed;
  }
}

TEST_F(ClientWindowTest, AHostNameThatDoesNotResolveFailsWithTheAddressText) {
  ClickJoin(QStringLiteral("nosuchhost.local"));
  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(MemoLines(),
            (QStringList{QStringLiteral("#address:(´・ω・｀)そのアドレスもホスト名もわからないお"),
                         Words(FailureKind::kNameNotFound), QStringLiteral("再起動してちょ")}));
}

TEST_F(ClientWindowTest, AServerThatGoesAwayAfterTheJoinIsShownAtTheNextTick) {
  Join(1, {2});
  Relay(2, TextBlock("last words"));
  fake.SetPeerClosed(kSock);
  fake.PostSocketEvent(kSock, vexlo::kFdClose);
  fake.DispatchAll();
  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(MemoLines(),
            (QStringList{QStringLiteral("#disconnect:(´・ω・｀)サーバーとの接続が切れたお"),
                         Words(FailureKind::kDisconnected), QStringLiteral("再起動してちょ")}));
}

TEST_F(ClientWindowTest, ALineTypedAfterTheServerWentAwayIsNotTakenAndTheWindowSaysWhy) {
  Join(1, {});
  fake.SetPeerClosed(kSock);
  fake.PostSocketEvent(kSock, vexlo::kFdClose);
  fake.DispatchAll();
  Type(QStringLiteral("anyone?"));
  form->Button1->click();  // before the next tick
  EXPECT_TRUE(fake.Sent(kSock).empty());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("anyone?"));  // kept, not swallowed
  ExpectState(QStringLiteral("失敗"), false, false);
  EXPECT_EQ(MemoLines().size(), 3);
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(MemoLines().size(), 3);
}

TEST_F(ClientWindowTest, ALineLongerThanTheMemoShowsIsCutWithAMark) {
  Join(1, {2});
  Relay(2, TextBlock(std::string(65521, 'a')));
  Relay(2, TextBlock(std::string(2000, 'b')));
  Relay(2, TextBlock("\x82\xA0" + std::string(2001, 'c')));  // "あ" first: 2,002 characters
  for (int k = 0; k < 3; ++k) form->Timer1Timer();
  EXPECT_EQ(MemoLines(),
            (QStringList{QString(2000, QLatin1Char('a')) + QStringLiteral("…（以下略）"),
                         QString(2000, QLatin1Char('b')),
                         QStringLiteral("あ") + QString(1999, QLatin1Char('c')) +
                             QStringLiteral("…（以下略）")}));
  // A character outside the basic plane is kept whole or dropped whole, never cut in two.
  const QString wide = QString(1999, QLatin1Char('d')) + QStringLiteral("😀😀");
  EXPECT_EQ(chatclient::ShownLine(wide),
            QString(1999, QLatin1Char('d')) + QStringLiteral("…（以下略）"));
}

TEST_F(ClientWindowTest, TheMemoKeepsItsCharacterBoundDroppingTheOldestLines) {
  Join(1, {2, 3, 4, 5, 6, 7});
  constexpr int kLineChars = 1900;
  const int lines = chatclient::kMemoMaxChars / kLineChars + 20;
  for (int k = 0; k < lines; ++k) {
    const char mark = static_cast<char>('A' + k % 26);
    Relay(2 + k % 6, TextBlock(std::to_string(k) + std::string(kLineChars, mark)));
    form->Timer1Timer();
  }
  const QTextDocument* document = form->Memo1->document();
  EXPECT_LE(document->characterCount(), chatclient::kMemoMaxChars);
  EXPECT_GT(document->characterCount(), chatclient::kMemoMaxChars - 2 * kLineChars);
  // The newest lines are all there, in order, and whole.
  const QStringList shown = MemoLines();
  ASSERT_FALSE(shown.isEmpty());
  for (int k = 0; k < shown.size(); ++k) {
    const int number = lines - static_cast<int>(shown.size()) + k;
    const QChar mark(static_cast<char16_t>(u'A' + number % 26));
    EXPECT_TRUE(shown[k].startsWith(QString::number(number) + mark)) << k;
    EXPECT_EQ(shown[k].size(), QString::number(number).size() + kLineChars) << k;
  }
}

TEST_F(ClientWindowTest, ShowsOneLinePerPlayerPerTickInAscendingPlayerId) {
  Join(2, {1, 3});
  Relay(3, TextBlock("c1"));
  Relay(1, TextBlock("a1"));
  Relay(3, TextBlock("c2"));
  Relay(1, TextBlock("a2"));
  Relay(3, TextBlock("c3"));

  const QStringList after_each_tick[] = {
      {"a1", "c1"},
      {"a1", "c1", "a2", "c2"},
      {"a1", "c1", "a2", "c2", "c3"},
      {"a1", "c1", "a2", "c2", "c3"},
  };
  for (const QStringList& expected : after_each_tick) {
    form->Timer1Timer();
    EXPECT_EQ(MemoLines(), expected);
  }
}

TEST_F(ClientWindowTest, LinesOfAPlayerWhoJoinedLaterAreShownToo) {
  Join(1, {});
  fake.Deliver(kSock, ShortFrame(kJoinNotice, 5));
  Relay(5, TextBlock("hello from 5"));
  form->Timer1Timer();
  EXPECT_EQ(MemoLines(), QStringList{"hello from 5"});
}

TEST_F(ClientWindowTest, OwnLineIsShownOnlyAfterItCameBackFromTheServer) {
  Join(2, {});
  Type(QStringLiteral("echo"));
  form->Button1->click();
  form->Timer1Timer();
  EXPECT_TRUE(MemoLines().isEmpty());

  Relay(2, TextBlock("echo"));
  form->Timer1Timer();
  EXPECT_EQ(MemoLines(), QStringList{"echo"});
}

class ClientReceiveTest : public ClientWindowTest,
                          public ::testing::WithParamInterface<Received> {};

TEST_P(ClientReceiveTest, ShowsTheBlockAsOneLine) {
  Join(2, {1});
  Relay(1, GetParam().payload);
  Relay(1, TextBlock("next"));  // the line after it is shown whole and on its own line
  form->Timer1Timer();
  form->Timer1Timer();
  EXPECT_EQ(MemoLines(), (QStringList{QString::fromUtf8(GetParam().shown), "next"}));
}

INSTANTIATE_TEST_SUITE_P(WellFormedAndMalformedBlocks, ClientReceiveTest,
                         ::testing::ValuesIn(kReceivedBlocks),
                         [](const ::testing::TestParamInfo<Received>& row) {
                           return std::string(row.param.name);
                         });

TEST(ChatLineOfTest, NeverReadsPastTheEndOfTheBlock) {
  // The block is cut out of a larger buffer whose tail must never reach the text.
  const std::string buffer = Le32(6) + "abcdXYZ";
  struct Case {
    std::int32_t size;
    std::string shown;
  };
  const Case cases[] = {{0, ""}, {3, ""}, {4, ""}, {5, "a"}, {8, "abcd"}, {10, "abcdXY"}};
  for (const Case& c : cases) EXPECT_EQ(chatclient::ChatLineOf(buffer.data(), c.size), c.shown);
  EXPECT_EQ(chatclient::ChatLineOf(nullptr, 0), "");
}

TEST_F(ClientWindowTest, ClosingBeforeJoiningLogsTheRefusedLeaveAndWritesTheLogOnce) {
  form->show();
  form->close();
  EXPECT_EQ(form->Session, nullptr);
  ASSERT_EQ(fake.Files().count("/fake/bin/Vexlo.txt"), 1u);
  const std::string log = vexlo::Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
  EXPECT_NE(
      log.find(
          "\t【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！\r\n"),
      std::string::npos);
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));

  form->close();
  form.reset();
  EXPECT_EQ(fake.CallTexts("writefile").size(), 1u);
}

TEST_F(ClientWindowTest, ClosingAfterJoiningLeavesTheSessionBeforeTheLogIsWritten) {
  Join(1, {});
  form->close();
  const auto calls = fake.CallTexts();
  const auto closed = std::find(calls.begin(), calls.end(), "closesocket(100)");
  const auto written = std::find_if(
      calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("writefile"); });
  EXPECT_NE(closed, calls.end());
  EXPECT_LT(closed, written);
  const std::string log = vexlo::Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
  EXPECT_NE(log.find("\t->LeaveSession\r\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));
  EXPECT_FALSE(form->Timer1->isActive());  // no tick reaches the freed session
}

TEST_F(ClientWindowTest, AWindowFreedWithoutClosingStillLeavesItsSessionAndWritesTheLogOnce) {
  Join(1, {});
  form.reset();
  EXPECT_FALSE(fake.IsOpen(kSock));
  ASSERT_EQ(fake.CallTexts("writefile").size(), 1u);
  const std::string log = vexlo::Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
  EXPECT_NE(log.find("\t->LeaveSession\r\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));
}

// The sessions heard on the LAN, offered under the address box while the window is in its start
// state: the fake DNS-SD service plays the LAN.
class OfferedSessionsTest : public ClientWindowTest {
 protected:
  OfferedSessionsTest() {
    form->show();
    form->activateWindow();
    (void)QTest::qWaitForWindowActive(form.get());
    form->Edit1->setFocus();
  }

  static vexlo::discovery::FoundSession Heard(const std::string& name, const std::string& address,
                                              const std::string& players) {
    return {name, address, vexlo::SessionPort, players, 2};
  }
  // The rows the completer offers for what is typed now, in order.
  QStringList Offered() const {
    QStringList rows;
    QCompleter* completer = form->Edit1->completer();
    if (completer == nullptr) return rows;
    for (int i = 0; completer->setCurrentRow(i); ++i) rows << completer->currentCompletion();
    return rows;
  }
  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < form->OfferList->rowCount(); ++i)
      rows << form->OfferList->index(i, 0).data().toString();
    return rows;
  }
};

TEST_F(OfferedSessionsTest, OffersNameAddressAndPlayersNewestAnswerFirst) {
  ASSERT_TRUE(lan.browsing);
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  EXPECT_EQ(Rows(), (QStringList{"beta  10.0.0.2  0/8", "alpha  10.0.0.1  1/8"}));
  lan.Hear(Heard("alpha", "10.0.0.1", "2/8"));  // alpha's players changed
  EXPECT_EQ(Rows(), (QStringList{"alpha  10.0.0.1  2/8", "beta  10.0.0.2  0/8"}));
  lan.Lose("beta", 2);
  EXPECT_EQ(Rows(), QStringList{"alpha  10.0.0.1  2/8"});
  // The box itself is as it was: empty, the start state's caption on the button.
  EXPECT_TRUE(form->Edit1->text().isEmpty());
  ExpectState(QStringLiteral("接続"), true, false);
}

TEST_F(OfferedSessionsTest, TypingShowsTheSessionsWhoseNameOrAddressHoldsTheText) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "192.168.5.9", "0/8"));
  QTest::keyClicks(form->Edit1, QStringLiteral("bet"));
  EXPECT_TRUE(form->OfferCompleter->popup()->isVisible());
  EXPECT_EQ(Offered(), QStringList{"192.168.5.9"});  // what choosing it puts into the box
  QAbstractItemView* popup = form->OfferCompleter->popup();
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                    popup->visualRect(popup->model()->index(0, 0)).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("192.168.5.9"));
  form->Edit1->clear();
  form->OfferCompleter->setCompletionPrefix(QStringLiteral("10.0"));
  EXPECT_EQ(Offered(), QStringList{"10.0.0.1"});
}

TEST_F(OfferedSessionsTest, TheDownKeyShowsAllAndChoosingOnePutsItsAddressIntoTheBox) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  form->Edit1->setFocus();
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  QAbstractItemView* popup = form->OfferCompleter->popup();
  ASSERT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->model()->rowCount(), 2);
  const QModelIndex alpha = popup->model()->index(1, 0);  // the older answer
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(alpha).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("10.0.0.1"));
  EXPECT_FALSE(popup->isVisible());
  // Then Enter joins that address, as if it had been typed.
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777226,16)"});
  ExpectState(QStringLiteral("接続中"), false, true);
}

// The row the user has gone to stays the one chosen while answers come and go; the list
// catches up once it closes.
TEST_F(OfferedSessionsTest, AListOnShowKeepsItsRowsWhileAnswersComeAndGo) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  QAbstractItemView* popup = form->OfferCompleter->popup();
  ASSERT_TRUE(popup->isVisible());
  popup->setCurrentIndex(popup->model()->index(1, 0));  // alpha
  lan.Hear(Heard("gamma", "10.0.0.3", "0/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "1/8"));
  lan.Lose("gamma", 2);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(Rows(), (QStringList{"beta  10.0.0.2  0/8", "alpha  10.0.0.1  1/8"}));
  EXPECT_EQ(popup->currentIndex().data().toString(), QStringLiteral("alpha  10.0.0.1  1/8"));
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                    popup->visualRect(popup->currentIndex()).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("10.0.0.1"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return Rows() == QStringList{"beta  10.0.0.2  1/8", "alpha  10.0.0.1  1/8"};
      },
      2000))
      << Rows().join(QStringLiteral(" | ")).toStdString();
}

TEST_F(OfferedSessionsTest, TheDownKeyWithNothingHeardDoesWhatItDidBefore) {
  QTest::keyClicks(form->Edit1, QStringLiteral("127.0.0.1"));
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  EXPECT_FALSE(form->OfferCompleter->popup()->isVisible());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("127.0.0.1"));
}

TEST_F(OfferedSessionsTest, JoiningEndsBrowsingAndTheBoxOffersNothingMore) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  Join(1, {});
  EXPECT_FALSE(lan.browsing);
  EXPECT_EQ(form->Edit1->completer(), nullptr);
  EXPECT_TRUE(form->Edit1->toolTip().isEmpty());
  // A chat line that looks like a session is sent as typed.
  QTest::keyClicks(form->Edit1, QStringLiteral("alpha"));
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("alpha"));
}

TEST(ClientWithoutDaemonTest, TheWindowWorksAsWithoutDiscovery) {
  FakePlatform fake;
  vexlo::testing::FakeDiscovery lan;
  lan.browse_failure = "avahi-daemon is not running (Daemon not running)";
  auto form = std::make_unique<TForm1>(fake, &lan);
  EXPECT_EQ(lan.browsers_started, 1);
  form->Edit1->setText(QStringLiteral("127.0.0.1"));
  form->Button1->click();
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777343,16)"});
  EXPECT_EQ(form->Button1->text(), QStringLiteral("接続中"));
}

// ---------------------------------------------------------------------------------------------
// The window as people use it. The cases in WindowCases.h are those of every toolkit's
// window; what follows reads them off this window's controls.

// The fixture of the window on screen (offscreen): focus, scroll bars and tooltips need it.
class ClientWindowInUseTest : public ClientWindowTest {
 protected:
  void SetUp() override {
    QToolTip::hideText();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  void TearDown() override { QToolTip::hideText(); }

  QString Note() const { return QToolTip::isVisible() ? QToolTip::text() : QString(); }
  // What one line sent with tag 0 to IDs 0 and 1 (a client of ID 1 alone with the server) is.
  static std::string SentToBoth(const std::string& cp932) {
    return DataFrame(kClientNotice, 0, 0, TextBlock(cp932)) +
           DataFrame(kClientNotice, 1, 0, TextBlock(cp932));
  }
  // count lines from player 2, one per tick.
  void ReceiveLines(int count, const QString& prefix = QStringLiteral("line ")) {
    for (int k = 0; k < count; ++k) {
      Relay(2, TextBlock((prefix + QString::number(k)).toStdString()));
      form->Timer1Timer();
    }
  }
  QScrollBar* Lines() const { return form->Memo1->verticalScrollBar(); }
  QScrollBar* Across() const { return form->Memo1->horizontalScrollBar(); }
};

class SharedFailureTest : public ClientWindowTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SharedFailureTest, ShowsThePlainWordsBetweenTheErrorTextAndTheRestartHint) {
  const FailureCase& c = GetParam();
  if (c.before) c.before(fake);
  ClickJoin(QString::fromUtf8(c.address));
  c.cause(fake, [this] { form->Timer1Timer(); });
  form->Timer1Timer();
  ExpectState(QStringLiteral("失敗"), false, false);
  // The design's two lines keep their bytes and their order.
  EXPECT_EQ(MemoLines(), (QStringList{QString::fromUtf8(c.error_text), Words(c.kind),
                                      QStringLiteral("再起動してちょ")}));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SharedFailureTest,
                         ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                           return std::string(row.param.name);
                         });

class SharedPasteTest : public ClientWindowInUseTest,
                        public ::testing::WithParamInterface<PasteCase> {};

TEST_P(SharedPasteTest, TheBoxShowsWhatIsSent) {
  Join(1, {});
  QGuiApplication::clipboard()->setText(QString::fromStdString(GetParam().pasted));
  form->Edit1->paste();
  EXPECT_EQ(form->Edit1->text().toStdString(), GetParam().shown);
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(fake.Sent(kSock), SentToBoth(vexlo::Utf8ToCp932(GetParam().shown)));
  EXPECT_TRUE(form->Edit1->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(SeveralLines, SharedPasteTest,
                         ::testing::ValuesIn(PasteCases()),
                         [](const ::testing::TestParamInfo<PasteCase>& row) {
                           return std::string(row.param.name);
                         });

class SharedLineTest : public ClientWindowInUseTest,
                       public ::testing::WithParamInterface<LineCase> {};

TEST_P(SharedLineTest, SendsWhatFitsAndSaysWhatHappenedToTheLine) {
  const LineCase& c = GetParam();
  Join(1, {});
  const std::string typed = c.typed();
  Type(QString::fromStdString(typed));
  ASSERT_EQ(form->Edit1->text().toStdString(), typed);  // the box holds it whole
  QToolTip::hideText();
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  if (c.sent) {
    EXPECT_EQ(fake.Sent(kSock), SentToBoth(vexlo::Utf8ToCp932(typed)));
    EXPECT_TRUE(form->Edit1->text().isEmpty());
  } else {
    EXPECT_TRUE(fake.Sent(kSock).empty());
    EXPECT_EQ(form->Edit1->text().toStdString(), typed);  // kept, to be shortened
  }
  EXPECT_EQ(Note().toStdString(), c.note);
  EXPECT_EQ(form->focusWidget(), form->Edit1);
  EXPECT_EQ(MemoLines(), QStringList{});  // notes are not chat lines
}

INSTANTIATE_TEST_SUITE_P(LongAndUnconvertible, SharedLineTest,
                         ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<LineCase>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(ClientWindowInUseTest, APasteLongerThanOneChatLineIsKeptWholeAndReportedAtOnce) {
  Join(1, {});
  QGuiApplication::clipboard()->setText(QString(70000, QLatin1Char('a')));
  form->Edit1->paste();
  EXPECT_EQ(form->Edit1->text().size(), 70000);
  EXPECT_EQ(Note().toStdString(), chatclient::TooLongNote(70000));
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_TRUE(fake.Sent(kSock).empty());

  // Beyond what the box holds the paste is cut, but what is left is still too long: never sent
  // cut.
  form->Edit1->clear();
  QToolTip::hideText();
  QGuiApplication::clipboard()->setText(QString(chatclient::kMaxBoxUnits + 500, QLatin1Char('b')));
  form->Edit1->paste();
  EXPECT_EQ(form->Edit1->text().size(), chatclient::kMaxBoxUnits);
  EXPECT_EQ(Note().toStdString(),
            chatclient::TooLongNote(static_cast<std::size_t>(chatclient::kMaxBoxUnits)));
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_TRUE(fake.Sent(kSock).empty());
}

TEST_F(ClientWindowInUseTest, TheFocusIsBackInTheEditBoxAfterTheButtonWasUsed) {
  // The join button clicked with the mouse.
  Type(QStringLiteral("127.0.0.1"));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_EQ(form->focusWidget(), form->Edit1);
  CompleteConnect();
  NegotiateUpToThankyou(1, {});
  fake.Deliver(kSock, ShortFrame(kServerResponse, 3));
  form->Timer1Timer();
  ASSERT_TRUE(form->Joined);
  fake.Sent(kSock).clear();

  // The send button clicked with the mouse: what is typed next goes into the box, and spaces
  // there do not press the button.
  Type(QStringLiteral("first"));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_EQ(form->focusWidget(), form->Edit1);
  fake.Sent(kSock).clear();
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("a b  c"));
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("a b  c"));
  EXPECT_TRUE(fake.Sent(kSock).empty());

  // Enter.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(fake.Sent(kSock), SentToBoth("a b  c"));
  EXPECT_EQ(form->focusWidget(), form->Edit1);

  // The button reached by Tab and pressed with the space bar.
  form->Button1->setFocus();
  Type(QStringLiteral("by keyboard"));
  QTest::keyClick(form->Button1, Qt::Key_Space);
  EXPECT_TRUE(form->Edit1->text().isEmpty());
  EXPECT_EQ(form->focusWidget(), form->Edit1);
}

TEST_F(ClientWindowInUseTest, AnArrivingLineKeepsTheSelectionAndTheScrollPosition) {
  Join(1, {2});
  ReceiveLines(60);
  ASSERT_GT(Lines()->maximum(), 0);
  EXPECT_EQ(Lines()->value(), Lines()->maximum());  // the view followed to the bottom

  // A reader scrolls up and selects a line.
  Lines()->setValue(5);
  QTextCursor selection(form->Memo1->document()->findBlockByNumber(7));
  selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  form->Memo1->setTextCursor(selection);
  ASSERT_EQ(form->Memo1->textCursor().selectedText(), QStringLiteral("line 7"));

  ReceiveLines(10, QStringLiteral("more "));
  EXPECT_EQ(Lines()->value(), 5);
  EXPECT_EQ(form->Memo1->textCursor().selectedText(), QStringLiteral("line 7"));

  // Back at the bottom, the view follows again.
  Lines()->setValue(Lines()->maximum());
  const int bottom = Lines()->maximum();
  ReceiveLines(3, QStringLiteral("last "));
  EXPECT_EQ(Lines()->maximum(), bottom + 3);
  EXPECT_EQ(Lines()->value(), Lines()->maximum());
  EXPECT_EQ(form->Memo1->textCursor().selectedText(), QStringLiteral("line 7"));
}

TEST_F(ClientWindowInUseTest, ALongLineLeavesTheViewAtTheLeftEdge) {
  Join(1, {2});
  ReceiveLines(1);
  Relay(2, TextBlock(std::string(1500, 'x') + "END"));
  form->Timer1Timer();
  QApplication::processEvents();
  EXPECT_GT(Across()->maximum(), 0);  // the scroll bar reaches the long line's end
  EXPECT_EQ(Across()->value(), 0);
  // A reader who scrolled sideways stays where they are.
  Across()->setValue(40);
  ReceiveLines(1, QStringLiteral("next "));
  EXPECT_EQ(Across()->value(), 40);
}

TEST_F(ClientWindowInUseTest, TheFailedStateShowsItsLinesFromTheirFirstCharacter) {
  ClickJoin(QStringLiteral("nosuchhost.local"));
  form->Timer1Timer();
  QApplication::processEvents();
  EXPECT_EQ(Across()->value(), 0);
  EXPECT_TRUE(MemoLines().value(0).startsWith(QStringLiteral("#address:")));
}

TEST_F(ClientWindowInUseTest, ShrinkingKeepsTheNewestLineInView) {
  Join(1, {2});
  ReceiveLines(40);
  ASSERT_EQ(Lines()->value(), Lines()->maximum());
  const int before = Lines()->maximum();
  form->resize(form->width(), form->height() - 60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lines()->maximum() > before; }, 2000));
  EXPECT_EQ(Lines()->value(), Lines()->maximum());

  // A reader who scrolled up keeps the lines being read.
  Lines()->setValue(3);
  form->resize(form->width(), form->height() - 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lines()->maximum() > before + 2; }, 2000));
  EXPECT_EQ(Lines()->value(), 3);
}

TEST_F(ClientWindowInUseTest, AReaderAtTheTopFollowsOnceTheWindowGrewToShowEveryLine) {
  Join(1, {2});
  ReceiveLines(12);
  Lines()->setValue(0);
  ASSERT_GT(Lines()->maximum(), 0);
  form->resize(form->width(), form->height() + 300);  // every line in view: top and bottom at once
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lines()->maximum() == 0; }, 2000));
  form->resize(form->width(), form->height() - 300);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lines()->maximum() > 0; }, 2000));
  EXPECT_EQ(Lines()->value(), Lines()->maximum());
}

TEST_F(ClientWindowInUseTest, AtItsMinimumSizeEveryControlIsUsable) {
  form->resize(50, 50);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form->size() == QSize(chatclient::kMinWidth, chatclient::kMinHeight); }, 2000));
  const QRect memo = form->Memo1->geometry();
  const QRect button = form->Button1->geometry();
  const QRect edit = form->Edit1->geometry();
  const QRect client = form->rect();
  EXPECT_TRUE(client.contains(memo) && client.contains(button) && client.contains(edit));
  EXPECT_FALSE(memo.intersects(button));
  EXPECT_FALSE(memo.intersects(edit));
  EXPECT_FALSE(button.intersects(edit));
  EXPECT_EQ(button.size(), QSize(75, 25));
  const QFontMetrics metrics(form->Memo1->font());
  EXPECT_GE(form->Memo1->viewport()->height(), 3 * metrics.lineSpacing());
  EXPECT_GE(edit.width(), 15 * metrics.horizontalAdvance(QChar(u'あ')) / 2);
}

TEST_F(ClientWindowTest, TheEditBoxHoldsAWholeChatLine) {
  EXPECT_EQ(form->Edit1->maxLength(), chatclient::kMaxBoxUnits);
}

}  // namespace
