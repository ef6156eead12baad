// chatcli's look for sessions on the LAN: --list prints what it heard, "-" joins the only one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "discovery/Discovery.h"
#include "discovery/SessionOffers.h"

namespace vexlo::terminal {

// How long chatcli listens for sessions before it answers.
constexpr std::chrono::milliseconds kLookTime{2000};

struct LanLook {
  bool available = false;                         // browsing could be started
  std::string reason;                             // why not, or why it ended early
  std::vector<discovery::SessionOffer> sessions;  // one per service, newest answer first
};

// Browses for how_long (at least one round of events), or until stop() returns true. Of a
// session's addresses, one on this host's networks is the one to join.
LanLook LookForSessions(discovery::Discovery& lan, std::chrono::milliseconds how_long,
                        const std::function<bool()>& stop);

// What chatcli --list prints and its exit status: a line per session on standard output and 0;
// a note on standard error and 1 when none was heard, 2 when browsing is not available.
struct ListOutcome {
  std::string out;  // UTF-8
  std::string err;  // UTF-8
  int status;
};
ListOutcome ListOutcomeOf(const LanLook& look);

// What "chatcli -" does: the address to join of the only session heard (on however many
// interfaces, at however many addresses), or the note and the exit status to end with: 1 when none
// or several were heard, 2 when browsing is not available.
struct PickOutcome {
  std::string address;  // empty when there is nothing to join
  std::string name;
  std::string err;
  int status = 0;
};
PickOutcome PickOnlySession(const LanLook& look);

}  // namespace vexlo::terminal
