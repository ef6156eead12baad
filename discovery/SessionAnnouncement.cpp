/*
 * Keeps one LAN announcement in step with a hosted session and builds the texts that go with it.
 * Start hands the announcer a callback into Report, whose events set the name, host and problem
 * and are told through say_. Player counts pass from SetPlayers through Poll to Send, which
 * replaces the TXT records. running_ gates this: while it is false, events are dropped and no
 * records go out.
 */
#include "discovery/SessionAnnouncement.h"

#include "VXNetworkLibrary.h"

namespace vexlo::discovery {

std::vector<std::string> SessionTxt(int players, int size) {
  return {"txtvers=" + std::to_string(kTxtVersion),
          "protocol=" + std::to_string(vexlo::ProtocolVersion),
          "players=" + std::to_string(players) + "/" + std::to_string(size)};
}

// The size check comes first so that record[key.size()] exists: for key "players", "players=2/8"
// gives "2/8", while a bare "players" is passed over. The first match wins.
std::string TxtValue(const std::vector<std::string>& txt, const std::string& key) {
  for (const std::string& record : txt)
    if (record.size() > key.size() && record.compare(0, key.size(), key) == 0 &&
        record[key.size()] == '=')
      return record.substr(key.size() + 1);
  return {};
}

void SessionAnnouncement::Start(std::uint16_t port, int size, Clock::time_point now) {
  if (running_) return;
  size_ = size;
  wanted_ = shown_ = 0;
  // Start counts as an update, so a first player within the interval waits for Poll.
  last_update_ = now;
  if (announcer_ == nullptr) {
    problem_ = "DNS-SD is not available in this build";
    say_("not announced on the LAN: " + problem_ + "; clients join by address");
    return;
  }
  const Announcer::Started started =
      announcer_->Start(port, SessionTxt(0, size_), [this](const AnnounceEvent& e) { Report(e); });
  if (!started.ok) {
    problem_ = started.reason;
    say_("not announced on the LAN: " + problem_ + "; clients join by address" +
         (started.waiting ? " (announced once avahi-daemon runs)" : ""));
    // A waiting announcer counts as running, so its later kEstablished gets through Report.
    running_ = started.waiting;
    return;
  }
  running_ = true;
  host_ = started.host;
}

void SessionAnnouncement::Report(const AnnounceEvent& event) {
  if (!running_) return;
  switch (event.kind) {
    case AnnounceEvent::kEstablished:
      if (!event.host.empty()) host_ = event.host;
      // kLost clears name_, so coming back under the same name is told again.
      if (event.name == name_) return;
      name_ = event.name;
      problem_.clear();
      say_("announced on the LAN as \"" + name_ + "\" (" + kServiceType + " on " + host_ + ")");
      break;
    case AnnounceEvent::kLost:
      name_.clear();
      problem_ = event.reason;
      say_("no longer announced on the LAN: " + problem_ +
           "; clients join by address (announced again once avahi-daemon is back)");
      break;
    case AnnounceEvent::kFailed:
      running_ = false;
      name_.clear();
      problem_ = event.reason;
      say_("no longer announced on the LAN: " + problem_ + "; clients join by address");
      break;
  }
}

void SessionAnnouncement::SetPlayers(int players, Clock::time_point now) {
  wanted_ = players;
  Poll(now);
}

// With an update at 0 ms and counts of 2 and then 3 by 400 ms, the first Poll from 1000 ms on
// sends only 3; a count back at the shown one sends nothing.
void SessionAnnouncement::Poll(Clock::time_point now) {
  if (!running_ || wanted_ == shown_ || now - last_update_ < kPlayersUpdateInterval) return;
  Send(now);
}

void SessionAnnouncement::Send(Clock::time_point now) {
  shown_ = wanted_;
  last_update_ = now;
  announcer_->UpdateTxt(SessionTxt(shown_, size_));
}

void SessionAnnouncement::Withdraw() {
  if (!running_) return;
  // Cleared before the call, so an event reported during it is dropped.
  running_ = false;
  announcer_->Withdraw();
}

int NegotiatedPlayers(TVXNetworkSession& session) {
  int players = 0;
  // ID 0 is the server's own player, which never negotiates.
  for (int id = 1; id < kMaxSlots; ++id)
    if (session.IsPlayerReady(id)) ++players;
  return players;
}

std::string WhereText(const std::vector<std::string>& addresses, const std::string& host) {
  std::string text = "reachable at ";
  if (addresses.empty()) text += "no address but loopback (no network interface is up)";
  for (std::size_t i = 0; i < addresses.size(); ++i) text += (i > 0 ? ", " : "") + addresses[i];
  if (!host.empty()) text += " and as " + host;
  return text;
}

}  // namespace vexlo::discovery
