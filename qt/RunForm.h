// The start-up both programs share: --help and --version, the application, the session's events
// on the GUI thread, SIGINT, SIGTERM and SIGHUP closing the window and a lost display closing its
// session, then the message loop until the window is closed.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "PosixPlatform.h"
#include "discovery/Discovery.h"
#include "logfolder/LogFolder.h"

namespace vexlo {

// Qt's X11 platform plugin ends the process with exit(1) when its connection to the X server
// breaks ("The X11 connection broke": the server ends at log-out, the display goes away): from
// the event loop, on the GUI thread, between two events, with the window still open and no stack
// unwound. While one of these guards lives, an exit hook closes the window's session then as a
// close does, so that the session is left and its log written. After a normal close the window
// has let its session go and the hook does nothing.
template <typename Form>
class CloseSessionAtExit {
 public:
  explicit CloseSessionAtExit(Form& form) {
    open_form_ = &form;
    static const bool registered = std::atexit(&CloseOpenForm) == 0;
    static_cast<void>(registered);
  }
  ~CloseSessionAtExit() { open_form_ = nullptr; }
  CloseSessionAtExit(const CloseSessionAtExit&) = delete;
  CloseSessionAtExit& operator=(const CloseSessionAtExit&) = delete;

 private:
  static void CloseOpenForm() {
    Form* form = std::exchange(open_form_, nullptr);
    if (form != nullptr && form->Session != nullptr) form->FormClose();
  }
  static inline Form* open_form_ = nullptr;
};

// What a window program answers on its command line, on standard output, without a window.
struct ProgramTexts {
  const char* name;   // "chatclient"
  const char* usage;  // the answer to --help
};

// Form is the program's window class, constructed with the platform its session runs on and,
// when it takes one, the system's DNS-SD service (announcing or finding sessions on the LAN).
// "--help" and "--version" as the only argument are answered on standard output, with exit
// status 0, before anything of the window or the session exists; every other argument goes to
// Qt as before.
template <typename Form>
int RunForm(int argc, char* argv[], const ProgramTexts& texts) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(texts.usage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (Vexlo Chat) %s\n", texts.name, VEXLO_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // SIGINT, SIGTERM and SIGHUP (the terminal closed, the user logged out) close the window the
  // way the window manager does, so that FormClose runs and the log is written. They are
  // blocked before any thread exists, so that every thread inherits the mask, and are read from
  // a descriptor on the GUI thread. (The terminal programs take them as a flag instead,
  // terminal/posix/StopRequests.cpp: their wait is the platform's own, which the signal ends;
  // Qt's loop needs a descriptor to watch.) A hang-up that the program was started to ignore
  // (nohup) stays ignored and out of the set: blocked, it would wait for the descriptor even so.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  struct sigaction hang_up {};
  if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler != SIG_IGN)
    sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  // A write to a display that has gone away fails instead of killing the process, so that the
  // broken connection is noticed and the exit hook below writes the log.
  signal(SIGPIPE, SIG_IGN);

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
  const CloseSessionAtExit<Form> close_at_exit(form);
  if (signal_fd >= 0) {
    auto* stop_requests = new QSocketNotifier(signal_fd, QSocketNotifier::Read, &form);
    QObject::connect(stop_requests, &QSocketNotifier::activated, &form, [&form, signal_fd] {
      signalfd_siginfo info;
      while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      form.close();
    });
  }

  // What is left of the command line once Qt has taken its own options goes to a window that
  // takes it (the chat window: an address for its box).
  if constexpr (requires(const QStringList& arguments) { form.TakeArguments(arguments); })
    form.TakeArguments(QCoreApplication::arguments().mid(1));

  form.show();
  return app.exec();
}

}  // namespace vexlo
