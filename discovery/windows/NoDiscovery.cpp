// The Windows programs do not take part in DNS-SD yet: the announcer and the browser report it
// unavailable, and everything else works as without an Avahi daemon on Linux.
#include <windows.h>

#include "discovery/Discovery.h"

namespace vexlo::discovery {
namespace {

constexpr char kUnavailable[] = "DNS-SD is not built into the Windows programs yet";

class NoAnnouncer : public Announcer {
 public:
  Started Start(std::uint16_t, const std::vector<std::string>&, Listener) override {
    return {false, false, {}, kUnavailable};
  }
  void UpdateTxt(const std::vector<std::string>&) override {}
  void Withdraw() override {}
};

class NoBrowser : public Browser {
 public:
  bool Start(Listener, std::string& reason) override {
    reason = kUnavailable;
    return false;
  }
  void Stop() override {}
};

class NoDiscovery : public Discovery {
 public:
  std::unique_ptr<Announcer> MakeAnnouncer() override { return std::make_unique<NoAnnouncer>(); }
  std::unique_ptr<Browser> MakeBrowser() override { return std::make_unique<NoBrowser>(); }
  int EventFd() const override { return -1; }
  void DispatchEvents() override {}
  void WaitForEvents(int limit_ms) override { Sleep(static_cast<DWORD>(limit_ms)); }
};

}  // namespace

std::unique_ptr<Discovery> MakeSystemDiscovery() {
  return std::make_unique<NoDiscovery>();
}

}  // namespace vexlo::discovery
