/*
 * Turns the answers heard on each interface into one offer per service. Found and Gone edit
 * answers_, and Merge then rebuilds offers_ from scratch, so a reference to an element of Offers()
 * does not outlast the next change. heard_ is a counter that serves as the clock for both orders:
 * last_heard ranks the offers, first_heard the addresses within one.
 */
#include "discovery/SessionOffers.h"

#include <algorithm>

namespace vexlo::discovery {
namespace {

bool SameService(const FoundSession& a, const FoundSession& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port;
}

}  // namespace

void SessionOffers::Found(const FoundSession& answer) {
  ++heard_;
  const auto same = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
    return a.session.name == answer.name && a.session.if_index == answer.if_index;
  });
  if (same != answers_.end()) {
    same->session = answer;
    // first_heard stays as it was, so a new players count moves the offer to the front without
    // reordering its addresses.
    same->last_heard = heard_;
  } else {
    answers_.push_back(Answer{answer, heard_, heard_});
  }
  Merge();
}

void SessionOffers::Gone(const std::string& name, int if_index) {
  std::erase_if(answers_, [&](const Answer& a) {
    return a.session.name == name && a.session.if_index == if_index;
  });
  Merge();
}

void SessionOffers::Clear() {
  answers_.clear();
  offers_.clear();
}

void SessionOffers::Merge() {
  std::vector<const Answer*> newest;
  for (const Answer& a : answers_) newest.push_back(&a);
  std::sort(newest.begin(), newest.end(),
            [](const Answer* a, const Answer* b) { return a->last_heard > b->last_heard; });
  offers_.clear();
  for (const Answer* answer : newest) {
    const bool merged = std::any_of(offers_.begin(), offers_.end(), [&](const SessionOffer& o) {
      return SameService(o, answer->session);
    });
    if (merged) continue;
    std::vector<const Answer*> heard;
    for (const Answer& a : answers_)
      if (SameService(a.session, answer->session)) heard.push_back(&a);
    std::sort(heard.begin(), heard.end(),
              [](const Answer* a, const Answer* b) { return a->first_heard < b->first_heard; });
    std::vector<std::string> addresses;
    for (const Answer* a : heard)
      if (std::find(addresses.begin(), addresses.end(), a->session.address) == addresses.end())
        addresses.push_back(a->session.address);
    // The partition is stable, so both groups keep their first-heard order: A, B, C with only B
    // reachable becomes B, A, C, and B is the one to join.
    if (reachable_) std::stable_partition(addresses.begin(), addresses.end(), reachable_);
    SessionOffer offer{answer->session, {}};
    // The list has at least one entry, since the answer matches its own service.
    offer.address = addresses.front();
    offer.other_addresses.assign(addresses.begin() + 1, addresses.end());
    offers_.push_back(std::move(offer));
  }
}

std::string ListLine(const SessionOffer& offer) {
  std::string line = offer.name + "\t" + offer.address + "\t" + std::to_string(offer.port) + "\t" +
                     (offer.players.empty() ? "?" : offer.players);
  // Other addresses B and C end the line as a tab and then "B,C"; with none there is no fifth
  // field.
  for (std::size_t k = 0; k < offer.other_addresses.size(); ++k)
    line += (k == 0 ? "\t" : ",") + offer.other_addresses[k];
  return line;
}

}  // namespace vexlo::discovery
