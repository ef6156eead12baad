#include "discovery/SessionOffers.h"

#include <algorithm>

namespace vexlo::discovery {

void SessionOffers::Found(const FoundSession& session) {
  Gone(session.name, session.if_index);
  offers_.insert(offers_.begin(), session);
}

void SessionOffers::Gone(const std::string& name, int if_index) {
  std::erase_if(offers_, [&](const FoundSession& offer) {
    return offer.name == name && offer.if_index == if_index;
  });
}

std::string ListLine(const FoundSession& session) {
  return session.name + "\t" + session.address + "\t" + std::to_string(session.port) + "\t" +
         (session.players.empty() ? "?" : session.players);
}

}  // namespace vexlo::discovery
