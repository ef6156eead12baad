// The server status window on the fake platform, offscreen. The test plays the clients: it
// queues incoming connections on the listening socket, delivers each client's negotiation and
// chat frames, and reads the labels after ticks that it calls directly.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "FakePlatform.h"
#include "SessionAccess.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "discovery/LocalAddresses.h"
#include "qt/server/Unit1.h"
#include "tests/FakeDiscovery.h"
#include "tests/WindowCases.h"
#include "tests/WireBytes.h"

namespace {

using chatserver::TForm1;
using vexlo::FakePlatform;
using vexlo::testing::SessionAccess;

using namespace vexlo::wire;

// The listening socket the window's OpenSession creates: the fake's first socket.
constexpr vexlo::Socket kListener = 100;

using Captions = std::array<QString, 8>;

class ServerWindowTest : public ::testing::Test {
 protected:
  // Accepts one connection and returns its socket.
  vexlo::Socket Accept() {
    const vexlo::Socket s = fake.NextSocket();
    fake.QueueIncoming(vexlo::SockAddrIn{vexlo::kAfInet, 0, 0x0100007F, {}});
    fake.PostSocketEvent(kListener, vexlo::kFdAccept);
    fake.DispatchAll();
    return s;
  }
  // Accepts a client and takes it through the whole negotiation.
  vexlo::Socket Connect() {
    const vexlo::Socket s = Accept();
    fake.Deliver(s, ShortFrame(kClientRequest, 0));
    fake.Deliver(s, ValueFrame(kClientRequest, 1, 1));
    fake.Deliver(s, ShortFrame(kClientRequest, 2));
    fake.Deliver(s, ShortFrame(kClientRequest, 3));
    return s;
  }
  // Chat lines addressed to the server's own ID 0.
  void SendLines(vexlo::Socket s, int count) {
    for (int k = 0; k < count; ++k) {
      const std::string line = "line " + std::to_string(k);
      fake.Deliver(s, DataFrame(kClientNotice, 0, 0, TextBlock(line)));
    }
  }
  void Leave(vexlo::Socket s) {
    fake.SetPeerClosed(s);
    fake.PostSocketEvent(s, vexlo::kFdClose);
    fake.DispatchAll();
  }

  Captions Labels() const {
    Captions captions;
    for (int i = 0; i < 8; ++i) {
      auto* label =
          qobject_cast<QLabel*>(form->FindComponent(QStringLiteral("Label%1").arg(i + 1)));
      captions[static_cast<std::size_t>(i)] = label != nullptr ? label->text() : "(missing)";
    }
    return captions;
  }
  static Captions AllOffLineBut(std::initializer_list<std::pair<int, const char*>> online) {
    Captions captions;
    captions.fill(QStringLiteral("OffLine"));
    for (const auto& [id, text] : online) captions[static_cast<std::size_t>(id)] = text;
    return captions;
  }

  FakePlatform fake;
  // Every window here announces its session, to the fake DNS-SD service: what it shows and
  // does is the same as without.
  vexlo::testing::FakeDiscovery lan;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake, &lan);
};

// The tooltip the window shows when the pointer rests on a label.
QString ToolTipOverLabel(TForm1& form) {
  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), form.mapToGlobal(QPoint(18, 18)));
  QApplication::sendEvent(form.Label1, &help);
  return form.toolTip();
}

// The window has its session only count the lines for the server: a flood of them keeps no
// bytes and holds no reading back, and the tick shows every line once.
TEST_F(ServerWindowTest, FloodOfLinesIsCountedAndNothingIsKept) {
  SessionAccess::MaxServerWaitingBytes(*form->Session) =
      1000;  // about ten kept lines; counted ones cost none
  const vexlo::Socket s = Connect();
  std::string bytes;
  for (int k = 0; k < 100; ++k) bytes += DataFrame(kClientNotice, 0, 0, TextBlock("line"));
  fake.Deliver(s, bytes);
  EXPECT_EQ(form->Session->GetDataCount(1), 100);
  EXPECT_EQ(SessionAccess::Queues(*form->Session)[1]->Bytes, 0u);
  form->Timer1Timer();
  EXPECT_EQ(Labels(), AllOffLineBut({{1, "OnLine 100"}}));
}

// With the lines kept (a session that does not only count them), a client that sends the server
// lines faster than the window's ticks take them is no longer read while they wait; each tick
// lets it go on, and in the end every line is counted once.
TEST_F(ServerWindowTest, FloodOfKeptLinesIsCountedWholeTickByTick) {
  form->Session->CountServerData(false);
  SessionAccess::MaxServerWaitingBytes(*form->Session) = 1000;  // about ten lines
  const vexlo::Socket s = Connect();
  std::string bytes;
  for (int k = 0; k < 100; ++k) {
    const std::string line = "line " + std::to_string(k);
    bytes += DataFrame(kClientNotice, 0, 0, TextBlock(line));
  }
  fake.Feed(s, bytes);
  fake.PostSocketEvent(s, vexlo::kFdRead);
  fake.DispatchAll();
  const std::int32_t first = form->Session->GetDataCount(1);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 20);
  for (int tick = 0; tick < 40; ++tick) {
    form->Timer1Timer();
    fake.DispatchAll();
  }
  form->Timer1Timer();
  EXPECT_EQ(Labels(), AllOffLineBut({{1, "OnLine 100"}}));
}

// A screen reader names each label by its player ID and what it shows, and says what the
// numbers are.
TEST_F(ServerWindowTest, EachLabelIsNamedByItsPlayerIdAndItsState) {
  const vexlo::Socket s = Connect();
  SendLines(s, 3);
  form->Timer1Timer();
  ASSERT_EQ(Labels(), AllOffLineBut({{1, "OnLine 3"}}));
  for (int i = 0; i < 8; ++i) {
    auto* label = qobject_cast<QLabel*>(form->FindComponent(QStringLiteral("Label%1").arg(i + 1)));
    ASSERT_NE(label, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(accessible, nullptr);
    const std::string state = i == 1 ? "OnLine 3" : "OffLine";
    const std::string id = i == 0 ? "ID 0（このサーバー自身）" : "ID " + std::to_string(i);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), id + ": " + state);
    EXPECT_EQ(accessible->text(QAccessible::Description).toStdString(),
              chatserver::kStatusLineDescription);
  }
  Leave(s);
  form->Timer1Timer();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Label2)->text(QAccessible::Name),
            QStringLiteral("ID 1: OffLine"));
}

TEST_F(ServerWindowTest, TheFormFontHasAGlyphForTheCaption) {
  const QFont font = form->Label1->font();
  EXPECT_EQ(font.pixelSize(), 12);
  EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0x9BD6)));  // 鯖
}

// The Timer1 component of the server window ticks once a second.
TEST_F(ServerWindowTest, Timer1TicksOnceASecond) {
  EXPECT_EQ(form->Timer1->interval(), 1000);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Timer1")), form->Timer1);
}

// The cases every toolkit's server window runs (WindowCases.h), read off this window's labels.
class QtServerWindow : public vexlo::window_cases::ServerWindow {
 public:
  explicit QtServerWindow(std::unique_ptr<TForm1>& form) : form_(form) {}

  vexlo::window_cases::Captions Tick() override {
    form_->Timer1Timer();
    return Labels();
  }
  vexlo::window_cases::Captions Labels() override {
    vexlo::window_cases::Captions captions;
    for (std::size_t i = 0; i < 8; ++i) {
      const QLabel* label = Label(static_cast<int>(i));
      captions[i] = label != nullptr ? label->text().toStdString() : "(missing)";
    }
    return captions;
  }
  std::int32_t ReceivedCount(int id) override { return form_->ReceivedCount[id]; }
  vexlo::TVXNetworkSession& Session() override { return *form_->Session; }
  bool HasSession() override { return form_->Session != nullptr; }

  std::string Title() override { return form_->windowTitle().toStdString(); }
  bool TimerOn() override { return form_->Timer1->isActive(); }
  std::string TipOf(int id) override { return Label(id)->toolTip().toStdString(); }
  vexlo::form::Rect PlaceOf(int id) override {
    const QRect r = Label(id)->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
  }
  bool ShowsItsWholeText(int id) override {
    return Label(id)->width() >= Label(id)->sizeHint().width();
  }
  vexlo::form::Size ClientSize() override { return {form_->width(), form_->height()}; }
  bool Resizable() override { return form_->minimumSize() != form_->maximumSize(); }

  bool WaitFor(const std::function<bool()>& done) override { return QTest::qWaitFor(done, 5000); }
  void Show() override { form_->show(); }
  void Close() override { form_->close(); }
  bool Gone() override { return !form_->isVisible(); }
  void Free() override { form_.reset(); }

 private:
  QLabel* Label(int id) const {
    return qobject_cast<QLabel*>(form_->FindComponent(QStringLiteral("Label%1").arg(id + 1)));
  }

  std::unique_ptr<TForm1>& form_;
};

class SharedServerCase : public ::testing::TestWithParam<vexlo::window_cases::ServerCase> {
 protected:
  SharedServerCase() {
    if (GetParam().port_taken) fake.Script("bind", -1, 10048);
    form = std::make_unique<TForm1>(fake, &lan);
  }

  FakePlatform fake;
  vexlo::testing::FakeDiscovery lan;
  std::unique_ptr<TForm1> form;
  QtServerWindow window{form};
};

TEST_P(SharedServerCase, Runs) {
  vexlo::window_cases::ServerPeers peers(fake);
  GetParam().run(peers, window, fake);
}

INSTANTIATE_TEST_SUITE_P(Qt, SharedServerCase,
                         ::testing::ValuesIn(vexlo::window_cases::kServerCases),
                         vexlo::window_cases::ServerCaseName);

class ServerWithoutPortTest : public ::testing::Test {
 protected:
  ServerWithoutPortTest() { fake.Script("bind", -1, 10048); }  // the port is taken
  FakePlatform fake;
};

// Once the window is up, a message box says that the port is taken; closing it ends the
// program with status 1, and the log is written as before.
TEST_F(ServerWithoutPortTest, SaysSoInAMessageBoxAndEndsTheProgramWithStatusOne) {
  auto form = std::make_unique<TForm1>(fake);
  form->show();
  QString shown;
  bool box_found = false;
  QTimer finder;
  QObject::connect(&finder, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      box_found = true;
      shown = box->text();
      box->accept();
    }
  });
  finder.start(20);
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // nothing came
  const int status = QApplication::exec();
  finder.stop();
  EXPECT_TRUE(box_found);
  EXPECT_TRUE(shown.contains(QStringLiteral("47624"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("他のサーバー"))) << shown.toStdString();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(
      vexlo::Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]).ends_with("\tWSACleanup\r\n"));
}

TEST_F(ServerWindowTest, AWindowThatHostsItsSessionShowsNoMessageBox) {
  QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(QApplication::exec(), 0);
  for (QWidget* widget : QApplication::topLevelWidgets())
    EXPECT_EQ(qobject_cast<QMessageBox*>(widget), nullptr);
}

// The announcement on the LAN, against the fake DNS-SD service: it lives as long as the open
// session, follows the players, and the tooltip says where the server is. The window's own
// texts and layout are those of the window without it.
using AnnouncingServerWindowTest = ServerWindowTest;

TEST_F(AnnouncingServerWindowTest, AnnouncesTheOpenSessionAndFollowsItsPlayers) {
  ASSERT_EQ(lan.calls, std::vector<std::string>{"start 47624 txtvers=1 protocol=1 players=0/8"});
  lan.Establish("fakehost");
  Connect();
  Connect();
  // The drain timer passes the count on; the first update may go a second after the start.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return lan.calls.back() == "update txtvers=1 protocol=1 players=2/8"; }, 5000))
      << lan.calls.back();
  // The window's own texts are those of a window that does not announce.
  form->Timer1Timer();
  EXPECT_EQ(Labels(), AllOffLineBut({{1, "OnLine 0"}, {2, "OnLine 0"}}));
  EXPECT_EQ(form->size(), QSize(301, 125));
}

TEST_F(AnnouncingServerWindowTest, IsWithdrawnWhileTheSessionIsStillOpenWhenTheWindowCloses) {
  bool open_at_withdraw = false;
  lan.on_withdraw = [&] {
    open_at_withdraw = form->Session != nullptr && form->Session->IsServer();
  };
  form->close();
  EXPECT_EQ(lan.calls.back(), "withdraw");
  EXPECT_TRUE(open_at_withdraw);
  form.reset();
  EXPECT_EQ(std::count(lan.calls.begin(), lan.calls.end(), "withdraw"), 1);
}

TEST_F(AnnouncingServerWindowTest, TheToolTipSaysWhereTheServerIsAndUnderWhichName) {
  EXPECT_TRUE(ToolTipOverLabel(*form).startsWith(QStringLiteral("接続先: ")));
  EXPECT_TRUE(ToolTipOverLabel(*form).contains(QStringLiteral("fakehost.local")));
  lan.Establish("fakehost #2");
  const QString tip = ToolTipOverLabel(*form);
  EXPECT_TRUE(tip.contains(QStringLiteral("LANに「fakehost #2」として公開中: fakehost.local")))
      << tip.toStdString();
  // Each of the host's addresses.
  for (const std::string& address : vexlo::LocalIPv4Addresses())
    EXPECT_TRUE(tip.contains(QString::fromStdString(address))) << address;

  // It shows as a tooltip over the labels. VEXLO_WINDOW_SHOT=file.png keeps a picture of the
  // window with it.
  form->show();
  ToolTipOverLabel(*form);
  QWidget* shown = nullptr;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (widget->inherits("QTipLabel") && widget->isVisible()) shown = widget;
        return shown != nullptr;
      },
      2000));
  // The label's own ID first, then where the server is.
  if (auto* shown_tip = qobject_cast<QLabel*>(shown); shown_tip != nullptr) {
    EXPECT_EQ(shown_tip->text(),
              QString::fromUtf8(vexlo::window_cases::kLabelTips[0]) + QLatin1Char('\n') + tip);
  }
  const QString shot = qEnvironmentVariable("VEXLO_WINDOW_SHOT");
  if (shown == nullptr || shot.isEmpty()) return;
  const QPoint at = form->mapFromGlobal(shown->mapToGlobal(QPoint(0, 0)));
  QPixmap picture(form->rect().united(QRect(at, shown->size())).size());
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.drawPixmap(0, 0, form->grab());
  painter.drawPixmap(at, shown->grab());
  painter.end();
  picture.save(shot);
}

TEST(ServerWithoutDaemonTest, TheToolTipSaysWhyAndTheWindowWorksAsBefore) {
  FakePlatform fake;
  vexlo::testing::FakeDiscovery lan;
  lan.start_failure = "avahi-daemon is not running (Daemon not running)";
  auto form = std::make_unique<TForm1>(fake, &lan);
  const QString tip = ToolTipOverLabel(*form);
  EXPECT_TRUE(tip.contains(QStringLiteral("LANには公開してないお: avahi-daemon is not running")))
      << tip.toStdString();
  form->Timer1Timer();
  EXPECT_EQ(form->Label2->text(), QStringLiteral("OffLine"));
  EXPECT_TRUE(form->Timer1->isActive());
  form->close();
  EXPECT_EQ(lan.calls.size(), 1u);  // the failed start, and nothing after it
}

TEST_F(ServerWithoutPortTest, ASessionThatDidNotOpenIsNotAnnounced) {
  vexlo::testing::FakeDiscovery lan;
  auto form = std::make_unique<TForm1>(fake, &lan);
  EXPECT_TRUE(lan.calls.empty());
}

}  // namespace