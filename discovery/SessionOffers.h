// The sessions a client has heard on the LAN, newest answer first, as the chat window offers
// them under its address box and chatcli --list prints them. A session is one instance name on
// one network interface; hearing it again (its players count changed) moves it to the front with
// its new records, and it goes when the LAN says it is gone.
#pragma once

#include <string>
#include <vector>

#include "discovery/Discovery.h"

namespace vexlo::discovery {

class SessionOffers {
 public:
  void Found(const FoundSession& session);
  void Gone(const std::string& name, int if_index);
  void Clear() { offers_.clear(); }

  // Newest first.
  const std::vector<FoundSession>& Offers() const { return offers_; }

 private:
  std::vector<FoundSession> offers_;
};

// One line of chatcli --list: name, address, port and players, separated by tabs (an instance
// name may hold spaces); "?" for a players count the session did not announce.
std::string ListLine(const FoundSession& session);

}  // namespace vexlo::discovery
