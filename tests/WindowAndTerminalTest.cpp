// The chat window on the real platform, offscreen, in a session hosted by chatserverd with
// chatcli as the other player: lines typed in the window reach the terminal and lines piped
// into chatcli appear in the window, Japanese both ways. VEXLO_WINDOW_SHOT=file.png keeps a
// picture of the window at the end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <string>

#include "PosixPlatform.h"
#include "qt/client/Unit1.h"
#include "tests/ProgramProcess.h"

namespace {

using std::chrono::milliseconds;
using vexlo::testing::Clock;
using vexlo::testing::ProgramOptions;
using vexlo::testing::ProgramProcess;

// Runs the window's event loop until done() or the deadline.
template <typename Pred>
bool Pump(Pred done, milliseconds patience = milliseconds(10000)) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QTest::qWait(20);
  }
  return true;
}

TEST(WindowAndTerminalTest, ChatWindowAndChatcliTalkThroughChatserverd) {
  ProgramProcess daemon(CHATSERVERD_BINARY);
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(daemon.WaitForOutput("hosting a session"));
  ProgramProcess cli(CHATCLI_BINARY);
  ASSERT_TRUE(cli.Start(ProgramOptions{{"127.0.0.1"}, {{"LC_ALL", "C.UTF-8"}}}));
  ASSERT_TRUE(cli.WaitForError("joined 127.0.0.1 as ID 1\n")) << cli.Errors();

  vexlo::PosixPlatform platform;
  QSocketNotifier events(platform.PollFd(), QSocketNotifier::Read);
  QObject::connect(&events, &QSocketNotifier::activated,
                   [&platform] { platform.DispatchPending(); });
  {
    chatclient::TForm1 form(platform);
    form.show();
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    ASSERT_TRUE(Pump([&] { return form.Joined; }));
    EXPECT_EQ(form.Button1->text(), QStringLiteral("発言"));

    form.Edit1->setText(QStringLiteral("こんにちは、端末さん"));
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    EXPECT_TRUE(cli.WaitForOutput("[2] こんにちは、端末さん\n")) << cli.Output();

    auto memo = [&form] { return form.Memo1->toPlainText(); };
    // The window's own line comes back to it too; lines waiting at the same tick would be shown
    // in ascending player ID.
    EXPECT_TRUE(Pump([&] { return !memo().isEmpty(); }));

    ASSERT_TRUE(cli.Write("hello from the terminal, 窓さん\n"));
    EXPECT_TRUE(Pump([&] { return memo().contains(QStringLiteral("窓さん")); }))
        << memo().toStdString();
    EXPECT_EQ(memo(), QStringLiteral("こんにちは、端末さん\nhello from the terminal, 窓さん"));

    // Each player sent one line to the server, which counts it at its next tick.
    EXPECT_TRUE(daemon.WaitForOutput("ID 1: OnLine 1\n")) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput("ID 2: OnLine 1\n")) << daemon.Output();

    cli.CloseInput();
    EXPECT_EQ(cli.WaitForExit(), "exit 0") << cli.Errors();
    EXPECT_EQ(cli.Output(),
              "-- 2 joined\n[2] こんにちは、端末さん\n[1] hello from the terminal, 窓さん\n");
    const QString shot = qEnvironmentVariable("VEXLO_WINDOW_SHOT");
    if (!shot.isEmpty()) form.grab().save(shot);
    form.close();
  }
  EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0");
}

}  // namespace
