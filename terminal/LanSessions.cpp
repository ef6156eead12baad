/*
 * Listens for announced sessions for a limited time and turns what was heard into text and an exit
 * status. LookForSessions collects the found and gone events in a SessionOffers and returns the
 * result as a LanLook. ListOutcomeOf and PickOnlySession only read that value: they print nothing
 * and do not browse again.
 */
#include "terminal/LanSessions.h"

#include <algorithm>

#include "discovery/LocalAddresses.h"
#include "VXNetworkLibrary.h"
#include "discovery/SessionOffers.h"

namespace vexlo::terminal {
namespace {

using Clock = std::chrono::steady_clock;

std::string Unavailable(const std::string& reason) {
  return "chatcli: cannot look for sessions on the LAN: " + reason + "\n";
}

const char kNoneFound[] =
    "chatcli: no session found on the LAN within 2 s (is a server running and announcing? "
    "multicast DNS, UDP port 5353, must pass the firewalls between)\n";

}  // namespace

LanLook LookForSessions(discovery::Discovery& lan, std::chrono::milliseconds how_long,
                        const std::function<bool()>& stop) {
  LanLook look;
  discovery::SessionOffers offers([networks = LocalIPv4Networks()](const std::string& address) {
    return OnLocalNetwork(address, networks);
  });
  bool ended = false;
  const std::unique_ptr<discovery::Browser> browser = lan.MakeBrowser();
  discovery::Browser::Listener listener;
  // The callbacks hold references to this function's locals, so browsing has to end before it
  // returns.
  listener.found = [&](const discovery::FoundSession& s) { offers.Found(s); };
  listener.gone = [&](const std::string& name, int if_index) { offers.Gone(name, if_index); };
  listener.failed = [&](const std::string& reason) {
    look.reason = reason;
    ended = true;
  };
  look.available = browser->Start(listener, look.reason);
  if (!look.available) return look;
  const auto end = Clock::now() + how_long;
  for (;;) {
    // Events are handed out before the time is checked, so even a how_long of 0 gets one round.
    lan.DispatchEvents();
    const auto now = Clock::now();
    if (ended || now >= end || (stop && stop())) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // The cast above drops fractions: 0.4 ms left becomes 0, and the + 1 makes that a wait of 1 ms
    // instead of a busy loop. The cap keeps stop() from going unasked for long: with 1500 ms left
    // the wait is 200.
    lan.WaitForEvents(
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 200)));
  }
  browser->Stop();
  look.sessions = offers.Offers();
  return look;
}

ListOutcome ListOutcomeOf(const LanLook& look) {
  if (!look.available) return {{}, Unavailable(look.reason), 2};
  if (look.sessions.empty()) return {{}, kNoneFound, 1};
  std::string out;
  for (const discovery::SessionOffer& s : look.sessions) out += discovery::ListLine(s) + "\n";
  return {out, {}, 0};
}

PickOutcome PickOnlySession(const LanLook& look) {
  if (!look.available) return {{}, {}, Unavailable(look.reason), 2};
  // The session's port is fixed: a service announced on another one cannot be joined.
  std::vector<discovery::SessionOffer> joinable;
  for (const discovery::SessionOffer& s : look.sessions)
    if (s.port == vexlo::SessionPort) joinable.push_back(s);
  if (joinable.empty()) return {{}, {}, kNoneFound, 1};
  const discovery::SessionOffer& first = joinable.front();
  // Offers are compared by address, not by name: two services at the same address count as one
  // session, and the first offer supplies the name.
  const bool one =
      std::all_of(joinable.begin(), joinable.end(),
                  [&](const discovery::SessionOffer& s) { return s.address == first.address; });
  if (!one) {
    std::string err = "chatcli: " + std::to_string(joinable.size()) +
                      " sessions found on the LAN; join one by its address:\n";
    for (const discovery::SessionOffer& s : joinable) err += discovery::ListLine(s) + "\n";
    return {{}, {}, err, 1};
  }
  return {first.address, first.name, {}, 0};
}

}  // namespace vexlo::terminal
