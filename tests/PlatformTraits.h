// What the tests that run against every real platform need to know of each besides the
// contract (PlatformContract.h, whose allowed differences each backend names itself): its name,
// wine's departures from it, how to reach the system socket behind one of its sockets, and how
// to wait for its next message. Each
// build has the real platform of its own system; the tests are typed over TestedPlatforms.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/PlainSockets.h"

#ifdef _WIN32
#include <windows.h>
#undef PostMessage

#include "WinsockPlatform.h"
#else
#include <poll.h>

#include "PosixPlatform.h"
#endif

namespace vexlo {

template <typename P>
struct PlatformTraits;

#ifdef _WIN32

// Whether this process runs under wine rather than on Windows: wine's ntdll exports its version.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

template <>
struct PlatformTraits<WinsockPlatform> {
  static constexpr const char* kName = "Winsock";

  // Where wine's Winsock departs from the documented behaviour, the tests expect what wine does,
  // under wine only, by these names.
  //
  // Between two wine sockets no close is seen as a reset. A peer's abortive close (SO_LINGER
  // with a zero time) brings FD_CLOSE at once, bytes unread or not, with error word 0, and recv
  // then still returns what had arrived and 0; documented: WSAECONNRESET in the FD_CLOSE and
  // from recv. Closing a socket with bytes unread ends the peer's stream in order (recv gives
  // 0), where Linux resets it.
  static bool PeerResetComesAtOnceWithoutError() { return UnderWine(); }
  static bool CloseWithUnreadBytesEndsInOrder() { return UnderWine(); }
  // accept with an address length below 16 fails with WSAEFAULT as documented, but wine has
  // taken the pending connection by then and drops it: one connection fewer to accept.
  static bool ShortAcceptLosesTheConnection() { return UnderWine(); }
  // After FD_CLOSE, a send that the gone peer answers with a reset makes wine post FD_CLOSE a
  // second time (error word 0). Documented: FD_CLOSE once per socket. The session copes: the
  // second one finds no slot.
  static bool CloseComesAgainAfterAReset() { return UnderWine(); }

  static plain::Handle Native(WinsockPlatform& p, Socket s) {
    return static_cast<plain::Handle>(p.NativeHandle(s));
  }
  // Whether a message waits for delivery, waiting up to timeout_ms for one.
  static bool Waiting(WinsockPlatform& p, int timeout_ms) {
    return p.WaitForMessage(std::chrono::milliseconds(timeout_ms));
  }
  // All platforms of a thread share its one message queue.
  static void WaitAny(const std::vector<WinsockPlatform*>& platforms, int timeout_ms) {
    if (!platforms.empty())
      platforms.front()->WaitForMessage(std::chrono::milliseconds(timeout_ms));
  }
  static std::string ProgramFile(const std::string& base) { return base + ".exe"; }
  static bool IsAbsoluteFolder(const std::string& folder) {
    return folder.size() >= 3 && folder[1] == ':' && folder.back() == '\\';
  }
};

using TestedPlatforms = ::testing::Types<WinsockPlatform>;
using RealPlatform = WinsockPlatform;

#else

template <>
struct PlatformTraits<PosixPlatform> {
  static constexpr const char* kName = "Posix";

  static bool PeerResetComesAtOnceWithoutError() { return false; }
  static bool CloseWithUnreadBytesEndsInOrder() { return false; }
  static bool ShortAcceptLosesTheConnection() { return false; }
  static bool CloseComesAgainAfterAReset() { return false; }

  static plain::Handle Native(PosixPlatform&, Socket s) { return s; }
  static bool Waiting(PosixPlatform& p, int timeout_ms) {
    return plain::WaitReadable(p.PollFd(), timeout_ms);
  }
  static void WaitAny(const std::vector<PosixPlatform*>& platforms, int timeout_ms) {
    std::vector<pollfd> fds;
    for (PosixPlatform* p : platforms) fds.push_back(pollfd{p->PollFd(), POLLIN, 0});
    poll(fds.data(), fds.size(), timeout_ms);
  }
  static std::string ProgramFile(const std::string& base) { return base; }
  static bool IsAbsoluteFolder(const std::string& folder) {
    return !folder.empty() && folder.front() == '/' && folder.back() == '/';
  }
};

using TestedPlatforms = ::testing::Types<PosixPlatform>;
using RealPlatform = PosixPlatform;

#endif

// Names the typed instances after the platform ("Posix", "Winsock").
struct PlatformName {
  template <typename P>
  static std::string GetName(int) {
    return PlatformTraits<P>::kName;
  }
};

}  // namespace vexlo
