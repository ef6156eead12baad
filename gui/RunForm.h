// The start-up both programs share: the application, the session's events on the GUI thread,
// and SIGINT/SIGTERM closing the window, then the message loop until the window is closed.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <memory>
#include <type_traits>

#include "Discovery.h"
#include "LogFolder.h"
#include "PosixPlatform.h"

namespace vexlo {

// Form is the program's window class, constructed with the platform its session runs on and,
// when it takes one, the system's DNS-SD service (announcing or finding sessions on the LAN).
template <typename Form>
int RunForm(int argc, char* argv[]) {
  // SIGINT and SIGTERM close the window the way the window manager does, so that FormClose
  // runs and the log is written. They are blocked before any thread exists, so that every
  // thread inherits the mask, and are read from a descriptor on the GUI thread. (The terminal
  // programs take them as a flag instead, terminal/posix/StopRequests.cpp: their wait is the
  // platform's own, which the signal ends; Qt's loop needs a descriptor to watch.)
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  QApplication app(argc, argv);

  // The session's socket and timer messages are handed out on the GUI thread, one at a time,
  // between clicks and timer ticks.
  // The debug log goes beside the executable when that folder can be written, otherwise to the
  // user's state folder.
  LogFolderPlatform<PosixPlatform> platform;
  platform.SetLogFolder(ChooseLogFolder(platform.RealExecutableFolder()).folder);
  QSocketNotifier session_events(platform.PollFd(), QSocketNotifier::Read);
  QObject::connect(&session_events, &QSocketNotifier::activated,
                   [&platform] { platform.DispatchPending(); });

  // DNS-SD's answers (Avahi's D-Bus traffic) are handed out on the GUI thread as well.
  const std::unique_ptr<discovery::Discovery> lan = discovery::MakeSystemDiscovery();
  std::unique_ptr<QSocketNotifier> lan_events;
  if (lan->EventFd() >= 0) {
    lan_events = std::make_unique<QSocketNotifier>(lan->EventFd(), QSocketNotifier::Read);
    QObject::connect(lan_events.get(), &QSocketNotifier::activated,
                     [&lan] { lan->DispatchEvents(); });
  }

  auto make_form = [&]() -> std::unique_ptr<Form> {
    if constexpr (std::is_constructible_v<Form, Platform&, discovery::Discovery*>)
      return std::make_unique<Form>(platform, lan.get());
    else
      return std::make_unique<Form>(platform);
  };
  const std::unique_ptr<Form> owned_form = make_form();
  Form& form = *owned_form;
  if (signal_fd >= 0) {
    auto* stop_requests = new QSocketNotifier(signal_fd, QSocketNotifier::Read, &form);
    QObject::connect(stop_requests, &QSocketNotifier::activated, &form, [&form, signal_fd] {
      signalfd_siginfo info;
      while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      form.close();
    });
  }

  form.show();
  return app.exec();
}

}  // namespace vexlo
