// A hosted session's announcement on the LAN, shared by the status window and the terminal
// server: it starts with the session, follows the number of negotiated players, and is
// withdrawn with the session. What happens to it is told in one line each ("announced on the LAN
// as ...", "not announced on the LAN: ..."), to the owner's say function; a server whose
// announcement fails works on as before, reachable by address.
//
// The players record follows changes at most once every kPlayersUpdateInterval: multicast DNS
// asks a responder not to send the same record more often than once a second (RFC 6762, 6.2),
// and a session whose players come and go quickly would otherwise send a burst of updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/Discovery.h"

namespace vexlo {
class TVXNetworkSession;
}  // namespace vexlo

namespace vexlo::discovery {

constexpr std::chrono::milliseconds kPlayersUpdateInterval{1000};

class SessionAnnouncement {
 public:
  using Clock = std::chrono::steady_clock;
  using Say = std::function<void(const std::string&)>;

  // announcer may be null: discovery is not available, and Start says so.
  SessionAnnouncement(Announcer* announcer, Say say)
      : announcer_(announcer), say_(std::move(say)) {}
  ~SessionAnnouncement() { Withdraw(); }
  SessionAnnouncement(const SessionAnnouncement&) = delete;
  SessionAnnouncement& operator=(const SessionAnnouncement&) = delete;

  // Announces a session of size players on port, with no player negotiated yet.
  void Start(std::uint16_t port, int size, Clock::time_point now);
  // The number of negotiated players now. An update goes out at once, unless one went out less
  // than kPlayersUpdateInterval ago; then Poll sends the newest count when the interval is over.
  void SetPlayers(int players, Clock::time_point now);
  void Poll(Clock::time_point now);
  // Withdraws the announcement; a second call does nothing.
  void Withdraw();

  bool Running() const { return running_; }
  // The .local name the host answers for, once Start succeeded.
  const std::string& Host() const { return host_; }
  // The instance name announced, once established.
  const std::string& Name() const { return name_; }
  // Why the session is not announced, or empty.
  const std::string& Problem() const { return problem_; }

 private:
  void Report(const AnnounceEvent& event);
  void Send(Clock::time_point now);

  Announcer* announcer_;
  Say say_;
  int size_ = 0;
  bool running_ = false;
  int wanted_ = 0;  // the players count the records should show
  int shown_ = 0;   // the count they show
  Clock::time_point last_update_{};
  std::string host_;
  std::string name_;
  std::string problem_;
};

// Negotiated players of a server session: the clients that finished their negotiation.
int NegotiatedPlayers(TVXNetworkSession& session);

// "reachable at 10.0.0.5, 192.168.1.20 and as myhost.local": where clients find a server whose
// host has these IPv4 addresses and, when announced, this .local name (empty when not).
std::string WhereText(const std::vector<std::string>& addresses, const std::string& host);

}  // namespace vexlo::discovery
