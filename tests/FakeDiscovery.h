// A scriptable DNS-SD service for tests: announcers and browsers that record what they are asked
// and report what the test tells them to, at once, on the test's thread. The state lives in the
// FakeDiscovery, so that it can be read after the window that owned an announcer is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/Discovery.h"

namespace vexlo::testing {

class FakeDiscovery : public discovery::Discovery {
 public:
  // What the announcers were asked, in order: "start 47624 txtvers=1 protocol=1 players=0/8",
  // "update players=1/8 ...", "withdraw".
  std::vector<std::string> calls;
  // Start fails with this reason when it is not empty; with start_waiting, the announcer waits
  // for its daemon instead of failing for good.
  std::string start_failure;
  bool start_waiting = false;
  std::string host = "fakehost.local";
  discovery::Announcer::Listener announcer_listener;  // the running announcer's
  discovery::Browser::Listener browser_listener;      // the running browser's
  int browsers_started = 0;
  bool browsing = false;
  std::string browse_failure;
  std::function<void()> on_withdraw;  // runs inside Withdraw, when set

  std::unique_ptr<discovery::Announcer> MakeAnnouncer() override {
    return std::make_unique<Announcer>(*this);
  }
  std::unique_ptr<discovery::Browser> MakeBrowser() override {
    return std::make_unique<Browser>(*this);
  }
  int EventFd() const override { return -1; }
  void DispatchEvents() override {}
  void WaitForEvents(int) override {}

  void Establish(const std::string& name) {
    if (announcer_listener)
      announcer_listener({discovery::AnnounceEvent::kEstablished, name, host, {}});
  }
  void LoseDaemon(const std::string& reason) {
    if (announcer_listener) announcer_listener({discovery::AnnounceEvent::kLost, {}, {}, reason});
  }
  void FailAnnouncement(const std::string& reason) {
    if (announcer_listener) announcer_listener({discovery::AnnounceEvent::kFailed, {}, {}, reason});
  }
  void Hear(const discovery::FoundSession& session) {
    if (browsing && browser_listener.found) browser_listener.found(session);
  }
  void Lose(const std::string& name, int if_index) {
    if (browsing && browser_listener.gone) browser_listener.gone(name, if_index);
  }

 private:
  static std::string Joined(const std::vector<std::string>& txt) {
    std::string text;
    for (const std::string& record : txt) text += " " + record;
    return text;
  }

  class Announcer : public discovery::Announcer {
   public:
    explicit Announcer(FakeDiscovery& fake) : fake_(fake) {}
    Started Start(std::uint16_t port, const std::vector<std::string>& txt,
                  Listener listener) override {
      fake_.calls.push_back("start " + std::to_string(port) + Joined(txt));
      if (!fake_.start_failure.empty() && !fake_.start_waiting)
        return {false, false, {}, fake_.start_failure};
      fake_.announcer_listener = std::move(listener);
      if (fake_.start_waiting) return {false, true, {}, fake_.start_failure};
      return {true, false, fake_.host, {}};
    }
    void UpdateTxt(const std::vector<std::string>& txt) override {
      fake_.calls.push_back("update" + Joined(txt));
    }
    void Withdraw() override {
      fake_.calls.push_back("withdraw");
      fake_.announcer_listener = nullptr;
      if (fake_.on_withdraw) fake_.on_withdraw();
    }

   private:
    FakeDiscovery& fake_;
  };

  class Browser : public discovery::Browser {
   public:
    explicit Browser(FakeDiscovery& fake) : fake_(fake) {}
    ~Browser() override { Stop(); }
    bool Start(Listener listener, std::string& reason) override {
      ++fake_.browsers_started;
      if (!fake_.browse_failure.empty()) {
        reason = fake_.browse_failure;
        return false;
      }
      fake_.browser_listener = std::move(listener);
      fake_.browsing = true;
      return true;
    }
    void Stop() override {
      fake_.browsing = false;
      fake_.browser_listener = {};
    }

   private:
    FakeDiscovery& fake_;
  };
};

}  // namespace vexlo::testing
