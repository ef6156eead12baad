// What every backend of Platform.h promises the session, in two tables, and the differences
// between backends that the contract allows, each by name. tests/PlatformEventTest.cpp is the
// contract's executable form: its cases run against the real backend of each system and branch
// on nothing but the differences named here (and, under wine, on wine's own departures, which
// the tests name where they meet them).
//
// The reports. A socket registered with AsyncSelect posts each event of its mask as one message;
// none is posted again before the call that takes it:
//   event       posted when                                      posted again only after
//   FD_ACCEPT   a connection waits on a listening socket         Accept
//   FD_CONNECT  a connect attempt has its outcome (error word)   a new Connect
//   FD_WRITE    the connection has come up                       a Send that would have
//                                                                blocked, once there is room
//   FD_READ     bytes from the peer wait                         Recv
//   FD_CLOSE    the peer's end or the connection's failure,      never: once per socket
//               after the bytes before it have been handed out
//               (error word 0 for an orderly end)
//   WM_TIMER    a timer's interval has passed                    its last WM_TIMER was delivered
// Messages are delivered one at a time, in order, on the session's thread, never from inside a
// handler. A message that names a socket closed since may still arrive; the closed socket's
// number is not handed to a new socket while one waits.
//
// The socket's life:
//   from         call or event                          to
//   created      Listen                                 listening (FD_ACCEPT)
//   created      Connect, kWouldBlock                   connecting
//   connecting   the connection comes up                connected: FD_CONNECT 0, then FD_WRITE
//   connecting   it does not                            failed: FD_CONNECT with the error
//   failed       Connect again                          connecting
//   created      Accept's new socket                    connected
//   connected    the peer ends, resets or fails         ended: FD_CLOSE
//   any          CloseSocket                            gone: no report names it again but
//                                                       those already waiting
// Send takes what it can (kWouldBlock when nothing), Recv gives what waits; Shutdown for sending
// sends the end after what Send has taken.
#pragma once

namespace vexlo {

// The differences a backend may show; each backend names its own (kDifferences).
struct PlatformDifferences {
  // A timer's message is made only while no posted message waits (Win32's rule). Otherwise a
  // timer found due is queued behind what waits then, ahead of what is posted later.
  bool timers_wait_for_posted_messages;
  // A new AsyncSelect posts FD_READ and FD_WRITE again where they hold. Otherwise it changes
  // the mask only, and what was announced stays announced.
  bool registering_again_reports_what_holds;
  // On a socket registered without FD_READ, the FD_CLOSE of an orderly end waits until the
  // bytes before it have been read. Otherwise it comes at once, bytes unread or not. (A reset
  // comes at once on every backend.)
  bool orderly_close_waits_for_unread_bytes;
};

constexpr PlatformDifferences kPosixDifferences{false, false, false};
constexpr PlatformDifferences kWinsockDifferences{true, true, true};

}  // namespace vexlo
