// The chat window on the real platform with the system's DNS-SD service, for make lan-test: on a
// host of the emulated LAN it waits until the session named by VEXLO_LAN_SESSION is offered under
// the address box, chooses it from the list (no address typed), joins with Enter and sends a line
// that comes back through the server. VEXLO_LAN_ADDRESS is the address the offer must carry;
// VEXLO_WINDOW_SHOT=file.png keeps a picture of the window with its offer list. Skipped unless
// VEXLO_LAN_SESSION is set: it needs an announcing server and an avahi-daemon.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardItemModel>
#include <QTest>
#include <chrono>
#include <memory>

#include "PosixPlatform.h"
#include "discovery/Discovery.h"
#include "qt/client/Unit1.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

template <typename Pred>
bool Pump(Pred done, milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QTest::qWait(20);
  }
  return true;
}

// The window with its popup drawn where it shows.
QPixmap Picture(QWidget& form, QWidget* popup) {
  const QRect popup_rect =
      popup != nullptr && popup->isVisible()
          ? QRect(form.mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->size())
          : QRect();
  QPixmap picture(form.rect().united(popup_rect).size());
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.drawPixmap(0, 0, form.grab());
  if (popup_rect.isValid()) painter.drawPixmap(popup_rect.topLeft(), popup->grab());
  return picture;
}

TEST(WindowDiscoveryTest, ChoosesTheAnnouncedSessionFromTheListAndJoinsIt) {
  const QString session = qEnvironmentVariable("VEXLO_LAN_SESSION");
  if (session.isEmpty()) GTEST_SKIP() << "VEXLO_LAN_SESSION is not set (make lan-test sets it)";
  const QString address = qEnvironmentVariable("VEXLO_LAN_ADDRESS");

  vexlo::PosixPlatform platform;
  QSocketNotifier events(platform.PollFd(), QSocketNotifier::Read);
  QObject::connect(&events, &QSocketNotifier::activated,
                   [&platform] { platform.DispatchPending(); });
  const std::unique_ptr<vexlo::discovery::Discovery> lan = vexlo::discovery::MakeSystemDiscovery();
  ASSERT_GE(lan->EventFd(), 0);
  QSocketNotifier lan_events(lan->EventFd(), QSocketNotifier::Read);
  QObject::connect(&lan_events, &QSocketNotifier::activated, [&lan] { lan->DispatchEvents(); });

  // Browsing starts in the window's constructor: a few round trips to the local daemon. A window
  // without it is made as the baseline, after one that warms up what the first window loads.
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  { chatclient::TForm1 warm_up(platform); }
  auto made = Clock::now();
  auto baseline = std::make_unique<chatclient::TForm1>(platform);
  const double baseline_ms = ms_since(made);
  baseline.reset();
  made = Clock::now();
  chatclient::TForm1 form(platform, lan.get());
  std::printf("window-discovery: the window made in %.1f ms with its browser, %.1f ms without\n",
              ms_since(made), baseline_ms);
  form.show();
  form.activateWindow();
  (void)QTest::qWaitForWindowActive(&form);
  form.Edit1->setFocus();
  const auto started = Clock::now();
  auto offered_row = [&]() -> int {
    for (int i = 0; i < form.OfferList->rowCount(); ++i)
      if (form.OfferList->index(i, 0).data().toString().startsWith(session + QStringLiteral("  ")))
        return i;
    return -1;
  };
  ASSERT_TRUE(Pump([&] { return offered_row() >= 0; }, milliseconds(20000)))
      << "not offered: " << session.toStdString();
  std::printf("window-discovery: offered \"%s\" after %.1f s\n",
              form.OfferList->index(offered_row(), 0).data().toString().toUtf8().constData(),
              std::chrono::duration<double>(Clock::now() - started).count());

  QTest::keyClick(form.Edit1, Qt::Key_Down);
  QAbstractItemView* popup = form.OfferCompleter->popup();
  ASSERT_TRUE(popup->isVisible());
  const QString shot = qEnvironmentVariable("VEXLO_WINDOW_SHOT");
  if (!shot.isEmpty()) Picture(form, popup).save(shot);
  const QModelIndex row = popup->model()->index(offered_row(), 0);
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(row).center());
  if (!address.isEmpty()) {
    EXPECT_EQ(form.Edit1->text(), address);
  }

  QTest::keyClick(form.Edit1, Qt::Key_Return);
  ASSERT_TRUE(Pump([&] { return form.Joined; }, milliseconds(15000)))
      << form.Memo1->toPlainText().toStdString();
  form.Edit1->setText(QStringLiteral("こんにちは from the window"));
  QTest::keyClick(form.Edit1, Qt::Key_Return);
  EXPECT_TRUE(Pump(
      [&] {
        return form.Memo1->toPlainText().contains(QStringLiteral("こんにちは from the window"));
      },
      milliseconds(15000)))
      << form.Memo1->toPlainText().toStdString();
  std::printf("window-discovery: joined it and chatted, %.1f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  form.close();
}

}  // namespace
