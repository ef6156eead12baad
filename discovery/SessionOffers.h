// The sessions a client has heard on the LAN, newest answer first, as the chat window offers
// them under its address box and chatcli --list prints them. DNS-SD answers for a service once
// per network interface it was heard on, each with the address the server has there: the
// answers for one service (one instance name, host and port) are one offer, with all of those
// addresses. Hearing it again (its players count changed) moves it to the front with its new
// records; an answer goes when the LAN says it is gone from its interface, and the offer with
// its last answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/Discovery.h"

namespace vexlo::discovery {

// One session offered: the records of its newest answer, with address the one to join, and
// the addresses it was heard at besides, in the order of preference.
struct SessionOffer : FoundSession {
  std::vector<std::string> other_addresses;
};

class SessionOffers {
 public:
  // Whether this host reaches an address directly (it lies on one of the host's networks).
  using Reachable = std::function<bool(const std::string& address)>;
  // The address to join is one the host reaches, when there is one, of those heard first; then
  // the others, first heard first. Without reachable, the first heard.
  explicit SessionOffers(Reachable reachable = {}) : reachable_(std::move(reachable)) {}

  void Found(const FoundSession& answer);
  void Gone(const std::string& name, int if_index);
  void Clear();

  // One per service, newest answer first.
  const std::vector<SessionOffer>& Offers() const { return offers_; }

 private:
  struct Answer {
    FoundSession session;
    std::uint64_t first_heard;  // when its name was first heard on its interface
    std::uint64_t last_heard;
  };
  void Merge();

  Reachable reachable_;
  std::vector<Answer> answers_;  // one per instance name and interface
  std::vector<SessionOffer> offers_;
  std::uint64_t heard_ = 0;
};

// One line of chatcli --list: name, address, port and players, separated by tabs (an instance
// name may hold spaces); "?" for a players count the session did not announce. A session heard
// at other addresses too has them in a fifth field, separated by commas.
std::string ListLine(const SessionOffer& offer);

}  // namespace vexlo::discovery
