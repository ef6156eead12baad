// Announcing and finding sessions on the LAN, against the fake DNS-SD service: the records a
// server announces and how its players count follows the session, the one line that says what
// became of the announcement, where a server says it can be reached, and what a client makes of
// the sessions it hears (the offer list, chatcli --list and chatcli -).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "discovery/LocalAddresses.h"
#include "discovery/SessionAnnouncement.h"
#include "discovery/SessionOffers.h"
#include "terminal/LanSessions.h"
#include "tests/FakeDiscovery.h"
#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using discovery::FoundSession;
using discovery::SessionAnnouncement;
using std::chrono::milliseconds;
using Clock = SessionAnnouncement::Clock;

// Every time given to an announcement is an offset from this fixed point, so the one-second limit
// on updates is tested with exact milliseconds and no sleeping.
const Clock::time_point kStart{};  // the test's own clock

class AnnouncementTest : public ::testing::Test {
 protected:
  // Builds a fresh announcer and announcement and starts it. The first assignment frees the
  // previous announcer while an earlier announcement may still point to it, so a test that starts
  // twice must reset `announcement` first. Whatever the fake should do at the start, such as
  // `start_failure`, has to be set before this call.
  void StartAt(Clock::time_point at = kStart) {
    announcer = lan.MakeAnnouncer();
    announcement.emplace(announcer.get(),
                         [this](const std::string& text) { said.push_back(text); });
    // The limit of 8 is where every "/8" in the expected records comes from, including the one
    // `Update()` builds.
    announcement->Start(SessionPort, 8, at);
  }
  // Keeps only the record updates, in call order. `rfind(..., 0) == 0` is a starts-with test, so
  // the "start" and "withdraw" entries in the same call log are left out.
  std::vector<std::string> Updates() const {
    std::vector<std::string> updates;
    for (const std::string& call : lan.calls)
      if (call.rfind("update", 0) == 0) updates.push_back(call);
    return updates;
  }

  FakeDiscovery lan;
  // Must stay declared before `announcement`, which holds a plain pointer to it. Members are
  // destroyed in reverse order, so the announcement can still withdraw through the announcer when
  // a test ends with it running.
  std::unique_ptr<discovery::Announcer> announcer;
  std::optional<SessionAnnouncement> announcement;
  std::vector<std::string> said;
};

TEST(SessionTxt, HoldsTheRecordsVersionTheProtocolVersionAndThePlayersOfTheSession) {
  EXPECT_EQ(discovery::SessionTxt(0, 8),
            (std::vector<std::string>{"txtvers=1", "protocol=1", "players=0/8"}));
  // `back()` relies on the players entry being the last of the three.
  EXPECT_EQ(discovery::SessionTxt(7, 8).back(), "players=7/8");
}

TEST(SessionTxt, ValuesAreFoundByTheirWholeKey) {
  // "playersx" shares a prefix with "players" and stands first, so a lookup that compared only the
  // beginning of an entry would return "9" here instead of "3/8".
  const std::vector<std::string> txt{"playersx=9", "players=3/8", "protocol"};
  EXPECT_EQ(discovery::TxtValue(txt, "players"), "3/8");
  EXPECT_EQ(discovery::TxtValue(txt, "protocol"), "");  // a key without a value
  EXPECT_EQ(discovery::TxtValue(txt, "txtvers"), "");
}

TEST_F(AnnouncementTest, AnnouncesTheSessionPortWithNoPlayerAndSaysUnderWhichName) {
  StartAt();
  // Comparing the whole log also proves that nothing but the start was asked of the announcer. The
  // text is the port followed by the TXT entries.
  EXPECT_EQ(lan.calls, std::vector<std::string>{"start 47624 txtvers=1 protocol=1 players=0/8"});
  EXPECT_TRUE(said.empty());  // nothing to say until the daemon has answered
  EXPECT_EQ(announcement->Host(), "fakehost.local");
  lan.Establish("fakehost");
  // A clash with another service of that name: the announcer moved on to the next one.
  lan.Establish("fakehost #2");
  EXPECT_EQ(said, (std::vector<std::string>{
                      "announced on the LAN as \"fakehost\" (_vexlo-chat._tcp on fakehost.local)",
                      "announced on the LAN as \"fakehost #2\" (_vexlo-chat._tcp on "
                      "fakehost.local)"}));
  // The name follows the latest answer, and each answer gave its own line above.
  EXPECT_EQ(announcement->Name(), "fakehost #2");
}

// Whatever stands in the way, the server says so in one line and goes on without.
TEST_F(AnnouncementTest, AFailureIsOneLineAndNothingIsAskedOfTheAnnouncerAfterIt) {
  // Without `start_waiting` this failure is final: the announcement stops running, unlike in the
  // daemon test below, which sets the same reason.
  lan.start_failure = "avahi-daemon is not running (Daemon not running)";
  StartAt();
  // Five seconds is far beyond the update limit, so the missing update can only come from the
  // failed start and not from a change still being held back.
  announcement->SetPlayers(3, kStart + milliseconds(5000));
  announcement->Withdraw();
  EXPECT_EQ(said, std::vector<std::string>{"not announced on the LAN: avahi-daemon is not running "
                                           "(Daemon not running); clients join by address"});
  // The one call is the failed start itself; neither the new count nor the withdrawal reached the
  // announcer.
  EXPECT_EQ(lan.calls.size(), 1u) << lan.calls.back();
  EXPECT_FALSE(announcement->Running());
  EXPECT_EQ(announcement->Problem(), "avahi-daemon is not running (Daemon not running)");
}

// A bus without a daemon yet: one line, then the announcement once the daemon runs.
TEST_F(AnnouncementTest, WaitsForTheDaemonAndAnnouncesOnceItRuns) {
  // Turns the same failure into a temporary one: the line said gains the "announced once" ending
  // and the announcement counts as running although nothing is published yet.
  lan.start_waiting = true;
  lan.start_failure = "avahi-daemon is not running (Daemon not running)";
  StartAt();
  ASSERT_EQ(said, std::vector<std::string>{
                      "not announced on the LAN: avahi-daemon is not running (Daemon not running); "
                      "clients join by address (announced once avahi-daemon runs)"});
  EXPECT_TRUE(announcement->Running());
  EXPECT_TRUE(announcement->Host().empty());
  announcement->SetPlayers(2, kStart + milliseconds(1500));  // kept for the announcement
  lan.Establish("fakehost");
  EXPECT_EQ(said.back(),
            "announced on the LAN as \"fakehost\" (_vexlo-chat._tcp on fakehost.local)");
  EXPECT_EQ(announcement->Host(), "fakehost.local");
  EXPECT_TRUE(announcement->Problem().empty());
  // The start carried 0/8, so the count that came in before the daemon answered needs exactly one
  // update to reach the record.
  EXPECT_EQ(Updates(), std::vector<std::string>{"update txtvers=1 protocol=1 players=2/8"});
}

// A daemon that restarts: one line when it goes, the announcement again when it is back.
TEST_F(AnnouncementTest, ADaemonThatRestartsIsOneLineAndTheAnnouncementComesBack) {
  StartAt();
  lan.Establish("fakehost");
  // Losing the daemon is the recoverable case, with `Running()` still true and only the name
  // cleared. `FailAnnouncement`, used further down, is the final one, whose line does not promise
  // a return.
  lan.LoseDaemon("avahi-daemon went away");
  EXPECT_EQ(said.back(),
            "no longer announced on the LAN: avahi-daemon went away; clients join "
            "by address (announced again once avahi-daemon is back)");
  EXPECT_TRUE(announcement->Name().empty());
  EXPECT_TRUE(announcement->Running());
  lan.Establish("fakehost");
  // Three lines in all: announced, no longer announced, announced again. A second `Establish` with
  // the same name must be said again, because the loss came between.
  EXPECT_EQ(said.size(), 3u);
  EXPECT_EQ(said.back(),
            "announced on the LAN as \"fakehost\" (_vexlo-chat._tcp on fakehost.local)");
  // Withdrawing after the recovery still reaches the announcer, so the earlier loss has not left
  // the announcement marked as ended.
  announcement->Withdraw();
  EXPECT_EQ(lan.calls.back(), "withdraw");
}

TEST_F(AnnouncementTest, WithoutAnAnnouncerItSaysSoInOneLine) {
  // A null announcer is a valid argument and stands for a build without DNS-SD. This test makes
  // its own announcement because `StartAt()` would supply the fake's announcer.
  SessionAnnouncement none(nullptr, [this](const std::string& text) { said.push_back(text); });
  none.Start(SessionPort, 8, kStart);
  // A count set afterwards must neither touch the null announcer nor add a second line.
  none.SetPlayers(1, kStart + milliseconds(2000));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "not announced on the LAN: DNS-SD is not available in this build; "
            "clients join by address");
}

TEST_F(AnnouncementTest, ADaemonThatGoesAwayLaterIsOneLineAndEndsTheUpdates) {
  StartAt();
  lan.Establish("fakehost");
  lan.FailAnnouncement("avahi-daemon went away (Daemon connection failed)");
  // Given late enough that the update limit cannot be what holds it back; the failure is what ends
  // the updates.
  announcement->SetPlayers(2, kStart + milliseconds(3000));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1],
            "no longer announced on the LAN: avahi-daemon went away (Daemon connection "
            "failed); clients join by address");
  EXPECT_TRUE(Updates().empty());
  EXPECT_TRUE(announcement->Name().empty());
}

TEST_F(AnnouncementTest, IsWithdrawnOnceWhenTheSessionClosesAndWhenItIsFreed) {
  StartAt();
  announcement->Withdraw();
  announcement->Withdraw();
  // Destroying an announcement withdraws it only if that has not happened yet, so two explicit
  // calls and the destructor together leave a single "withdraw" in the log.
  announcement.reset();
  EXPECT_EQ(lan.calls.back(), "withdraw");
  EXPECT_EQ(std::count(lan.calls.begin(), lan.calls.end(), "withdraw"), 1);

  // Emptied so that the last check cannot be met by the withdrawal from the first half.
  lan.calls.clear();
  StartAt();
  announcement.reset();  // freed while running
  EXPECT_EQ(lan.calls.back(), "withdraw");
}

// The players record follows the session, at most once a second.
struct PlayersCase {
  // Also used as the test's name suffix, so it may hold only letters, digits and underscores, and
  // must be unique within the suite.
  const char* name;
  std::vector<std::pair<int, int>> steps;  // (ms since start, players; -1: only a poll)
  // The complete list of expected update calls in order; an extra or repeated update fails the
  // case as much as a missing one.
  std::vector<std::string> updates;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const PlayersCase& c, std::ostream* out) {
  *out << c.name;
}

// `AnnouncementTest` already derives from `::testing::Test`, so only the parameter interface is
// added; `TestWithParam` would bring in a second `Test` base.
class PlayersUpdateTest : public AnnouncementTest,
                          public ::testing::WithParamInterface<PlayersCase> {};

TEST_P(PlayersUpdateTest, FollowsTheCountAtMostOnceASecond) {
  StartAt();
  // The updates under test need an established service. This call takes no time, so the first
  // interval is measured from the start at 0 ms.
  lan.Establish("fakehost");
  for (const auto& [ms, players] : GetParam().steps) {
    const Clock::time_point at = kStart + milliseconds(ms);
    // `Poll` only gives a held-back count the chance to go out, while `SetPlayers` brings a new
    // count and may send it at once.
    if (players < 0)
      announcement->Poll(at);
    else
      announcement->SetPlayers(players, at);
  }
  EXPECT_EQ(Updates(), GetParam().updates);
}

std::string Update(int players) {
  return "update txtvers=1 protocol=1 players=" + std::to_string(players) + "/8";
}

// The limit is inclusive: a full 1000 ms after the last record is enough. In the burst, 1 goes out
// at 1000, then 2, 3 and 4 replace one another while waiting; the poll at 1999 is 999 ms later and
// sends nothing, the one at 2000 sends 4. In the last case 0 waits from 1500, is still held at
// 1600, goes out at 2600, and the poll at 2700 finds nothing left to send.
INSTANTIATE_TEST_SUITE_P(
    Announcement, PlayersUpdateTest,
    ::testing::Values(
        PlayersCase{"UnchangedSendsNothing", {{1500, 0}, {3000, 0}}, {}},
        PlayersCase{
            "AChangeAfterASecondGoesAtOnce", {{1000, 1}, {2500, 2}}, {Update(1), Update(2)}},
        // The announcement itself counts as the first record sent.
        PlayersCase{"AChangeWithinTheFirstSecondWaitsForIt",
                    {{200, 1}, {999, -1}, {1000, -1}},
                    {Update(1)}},
        PlayersCase{"ABurstOfChangesSendsOnlyTheNewestCount",
                    {{1000, 1}, {1100, 2}, {1200, 3}, {1300, 4}, {1999, -1}, {2000, -1}},
                    {Update(1), Update(4)}},
        PlayersCase{"APlayerWhoComesAndGoesWithinASecondSendsNothingMore",
                    {{1000, 1}, {1200, 2}, {1400, 1}, {2500, -1}},
                    {Update(1)}},
        PlayersCase{"TheNextPollAfterTheSecondSendsWhatWaited",
                    {{1000, 1}, {1500, 0}, {1600, -1}, {2600, -1}, {2700, -1}},
                    {Update(1), Update(0)}}),
    [](const ::testing::TestParamInfo<PlayersCase>& row) { return row.param.name; });

TEST_F(AnnouncementTest, AWithdrawnAnnouncementSendsNoMoreUpdates) {
  StartAt();
  // Falls within the first second, so the count is still waiting when the announcement is
  // withdrawn. The poll at 5000 ms would send it if the withdrawal did not drop it.
  announcement->SetPlayers(1, kStart + milliseconds(200));
  announcement->Withdraw();
  announcement->Poll(kStart + milliseconds(5000));
  EXPECT_TRUE(Updates().empty());
}

// The players count is that of the clients that completed their negotiation.
class NegotiatedPlayersTest : public ServerTest {};

TEST_F(NegotiatedPlayersTest, CountsNegotiatedClientsOnly) {
  EXPECT_EQ(discovery::NegotiatedPlayers(*session), 0);  // the server's own player is not one
  const Socket first = Join();
  Join();
  EXPECT_EQ(discovery::NegotiatedPlayers(*session), 2);
  Accept();  // connected, not negotiated
  EXPECT_EQ(discovery::NegotiatedPlayers(*session), 2);
  // The close is prepared on the fake first, then posted and dispatched, so the session handles it
  // before the count is read again. The count falls from 2 to 1, with the client that never
  // negotiated still left out.
  fake.SetPeerClosed(first);
  fake.PostSocketEvent(first, kFdClose);
  fake.DispatchAll();
  EXPECT_EQ(discovery::NegotiatedPlayers(*session), 1);
}

TEST(WhereText, NamesEveryAddressAndTheLocalName) {
  EXPECT_EQ(discovery::WhereText({"10.77.1.1", "192.168.0.5"}, "host.local"),
            "reachable at 10.77.1.1, 192.168.0.5 and as host.local");
  // Without a local name the "and as" part is dropped entirely.
  EXPECT_EQ(discovery::WhereText({"10.77.1.1"}, ""), "reachable at 10.77.1.1");
  EXPECT_EQ(discovery::WhereText({}, ""),
            "reachable at no address but loopback (no network interface is up)");
}

// Builds one answer as a browser would report it. Interface 2 is the default, and tests that later
// take a session away without naming an interface for the answer depend on that number.
FoundSession Session(const std::string& name, const std::string& address,
                     const std::string& players = "0/8", int if_index = 2,
                     std::uint16_t port = SessionPort, const std::string& host = "") {
  return FoundSession{name, address, port, players, if_index, host};
}

// `others` are the further addresses of the same service, without the one in `session`, which is
// the address to join.
discovery::SessionOffer Offer(const FoundSession& session, std::vector<std::string> others = {}) {
  return discovery::SessionOffer{session, std::move(others)};
}

// "name@address players", and "+other,other" behind the address when there are others.
std::vector<std::string> Names(const discovery::SessionOffers& offers) {
  std::vector<std::string> names;
  for (const discovery::SessionOffer& s : offers.Offers()) {
    std::string others;
    for (const std::string& other : s.other_addresses)
      others += (others.empty() ? "+" : ",") + other;
    names.push_back(s.name + "@" + s.address + others + " " + s.players);
  }
  return names;
}

TEST(SessionOffers, NewestAnswerFirstAndAnUpdateMovesToTheFront) {
  discovery::SessionOffers offers;
  offers.Found(Session("alpha", "10.0.0.1"));
  offers.Found(Session("beta", "10.0.0.2"));
  EXPECT_EQ(Names(offers), (std::vector<std::string>{"beta@10.0.0.2 0/8", "alpha@10.0.0.1 0/8"}));
  // Same name, address and interface as the first answer, so it replaces that entry rather than
  // adding one, and the changed offer moves ahead of beta.
  offers.Found(Session("alpha", "10.0.0.1", "3/8"));  // its players changed
  EXPECT_EQ(Names(offers), (std::vector<std::string>{"alpha@10.0.0.1 3/8", "beta@10.0.0.2 0/8"}));
}

TEST(SessionOffers, AnAddressGoesOnlyWithTheInterfaceThatLostIt) {
  discovery::SessionOffers offers;
  // Two answers for one service that differ only in address and interface; they share one offer,
  // and each interface can lose its own address.
  offers.Found(Session("alpha", "10.0.0.1", "0/8", 2));
  offers.Found(Session("alpha", "10.1.0.1", "0/8", 3));
  offers.Gone("alpha", 2);
  EXPECT_EQ(Names(offers), std::vector<std::string>{"alpha@10.1.0.1 0/8"});
  // A name that was never heard changes nothing, even though interface 3 is still in use by alpha.
  offers.Gone("nobody", 3);
  EXPECT_EQ(offers.Offers().size(), 1u);
  // The last address goes here, and the offer goes with it instead of staying behind with no
  // address.
  offers.Gone("alpha", 3);
  EXPECT_EQ(Names(offers), std::vector<std::string>{});
}

// The answers for one service, heard on several interfaces, make one offer with all its
// addresses; the one to join is one this host reaches, of those heard first.
struct MergeCase {
  const char* name;
  std::vector<FoundSession> steps;     // answers; one with no address: gone from its interface
  std::vector<std::string> reachable;  // the addresses this host reaches directly
  std::vector<std::string> rows;       // as Names() shows them
};
void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << c.name;
}

// An answer with an empty address is this table's sign for a removal. The test turns it into
// `Gone()`, which uses just the name and the interface.
FoundSession GoneFrom(const std::string& name, int if_index) {
  return Session(name, "", "", if_index);
}

class MergedOffersTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedOffersTest, OneRowPerServiceWithTheAddressToJoinFirst) {
  const MergeCase& c = GetParam();
  // The offers ask this predicate which addresses are reachable, so the table decides it and the
  // result does not depend on the network of the machine running the test. With an empty list
  // nothing is reachable and the address heard first is the one to join.
  discovery::SessionOffers offers([&](const std::string& address) {
    return std::find(c.reachable.begin(), c.reachable.end(), address) != c.reachable.end();
  });
  for (const FoundSession& step : c.steps) {
    if (step.address.empty())
      offers.Gone(step.name, step.if_index);
    else
      offers.Found(step);
  }
  EXPECT_EQ(Names(offers), c.rows);
}

// Answers merge when name, port and host all agree. In "OtherServicesStayRowsOfTheirOwn" a
// different host or port 1234 keeps a "pi" apart, and since `Names()` shows no port, two of its
// rows read alike. In "AnUpdateKeepsTheAddressToJoin" interface 3 reports last, so the row shows
// its 3/8 but still joins at 10.0.0.1. In "TheLastInterfaceGoneTakesTheRow" the row outlives the
// loss of its reachable address on interface 4 and ends with interface 2.
INSTANTIATE_TEST_SUITE_P(
    Answers, MergedOffersTest,
    ::testing::Values(
        MergeCase{"ThreeInterfacesOneRow",
                  {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
                   Session("pi", "172.16.0.1", "0/8", 3, SessionPort, "pi.local"),
                   Session("pi", "192.168.1.20", "0/8", 4, SessionPort, "pi.local")},
                  {},
                  {"pi@10.0.0.1+172.16.0.1,192.168.1.20 0/8"}},
        MergeCase{"TheReachableAddressFirst",
                  {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
                   Session("pi", "172.16.0.1", "0/8", 3, SessionPort, "pi.local"),
                   Session("pi", "192.168.1.20", "0/8", 4, SessionPort, "pi.local")},
                  {"192.168.1.20"},
                  {"pi@192.168.1.20+10.0.0.1,172.16.0.1 0/8"}},
        // Each interface's resolver reports the new count: the address to join stays.
        MergeCase{"AnUpdateKeepsTheAddressToJoin",
                  {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
                   Session("pi", "172.16.0.1", "0/8", 3, SessionPort, "pi.local"),
                   Session("pi", "172.16.0.1", "2/8", 3, SessionPort, "pi.local"),
                   Session("pi", "10.0.0.1", "2/8", 2, SessionPort, "pi.local"),
                   Session("pi", "172.16.0.1", "3/8", 3, SessionPort, "pi.local")},
                  {},
                  {"pi@10.0.0.1+172.16.0.1 3/8"}},
        MergeCase{"OneAddressOnTwoInterfaces",
                  {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
                   Session("pi", "10.0.0.1", "0/8", 3, SessionPort, "pi.local")},
                  {},
                  {"pi@10.0.0.1 0/8"}},
        MergeCase{"OtherServicesStayRowsOfTheirOwn",
                  {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
                   Session("pi", "10.0.0.9", "1/8", 3, SessionPort, "other.local"),
                   Session("pi", "10.0.0.1", "0/8", 4, 1234, "pi.local"),
                   Session("nas", "10.0.0.2", "0/8", 2, SessionPort, "nas.local")},
                  {},
                  {"nas@10.0.0.2 0/8", "pi@10.0.0.1 0/8", "pi@10.0.0.9 1/8", "pi@10.0.0.1 0/8"}},
        MergeCase{
            "TheLastInterfaceGoneTakesTheRow",
            {Session("pi", "10.0.0.1", "0/8", 2, SessionPort, "pi.local"),
             Session("pi", "192.168.1.20", "0/8", 4, SessionPort, "pi.local"), GoneFrom("pi", 4),
             Session("nas", "10.0.0.2", "0/8", 2, SessionPort, "nas.local"), GoneFrom("pi", 2)},
            {"192.168.1.20"},
            {"nas@10.0.0.2 0/8"}}),
    [](const ::testing::TestParamInfo<MergeCase>& row) { return std::string(row.param.name); });

TEST(OnLocalNetwork, TellsTheAddressesOnTheHostsNetworks) {
  const std::vector<LocalNetwork> networks = {{0xC0A80114, 0xFFFFFF00},   // 192.168.1.20/24
                                              {0x7F000001, 0xFF000000}};  // 127.0.0.1/8
  for (const char* address : {"192.168.1.1", "192.168.1.255", "127.1.2.3"})
    EXPECT_TRUE(OnLocalNetwork(address, networks)) << address;
  // The first two are well-formed but on neither network. The rest must be refused as text: a
  // missing part, a part above 255, a trailing dot, a part of four digits and an empty string.
  for (const char* address : {"192.168.2.1", "10.0.0.1", "192.168.1", "192.168.1.256",
                              "192.168.1.1.", "1922.168.1.1", ""})
    EXPECT_FALSE(OnLocalNetwork(address, networks)) << address;
}

TEST(ListLine, IsTabSeparatedNameAddressPortAndPlayers) {
  // The name holds a space and a "#", which is why the fields are separated by tabs.
  EXPECT_EQ(discovery::ListLine(Offer(Session("my host #2", "10.0.0.1", "2/8"))),
            "my host #2\t10.0.0.1\t47624\t2/8");
  // An unknown player count becomes "?", so the players stay in the fourth field. The other
  // addresses form a fifth field that is present only when there are some.
  EXPECT_EQ(discovery::ListLine(Offer(Session("old", "10.0.0.1", ""))), "old\t10.0.0.1\t47624\t?");
  EXPECT_EQ(discovery::ListLine(Offer(Session("pi", "10.0.0.1"), {"172.16.0.1", "192.168.1.2"})),
            "pi\t10.0.0.1\t47624\t0/8\t172.16.0.1,192.168.1.2");
}

// chatcli --list and chatcli -: what they print and how they end, for each kind of answer.
struct LookCase {
  const char* name;
  // Filled in braces as availability, the reason when looking failed, and the offers, newest
  // first.
  terminal::LanLook look;
  std::string list_out;
  // 0 when at least one session is listed, 1 when none was heard, 2 when looking was not possible.
  int list_status;
  std::string pick_address;  // empty: nothing joined
  // Same as the list status except for several joinable sessions: listing them succeeds with 0,
  // but picking ends with 1 because there is no single choice.
  int pick_status;
  std::string err_start;  // how the note on standard error starts (both), or empty for none
};

void PrintTo(const LookCase& c, std::ostream* out) {
  *out << c.name;
}

class LookTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(LookTest, ListAndPickPrintAndEndAsTheyShould) {
  const LookCase& c = GetParam();
  // Both outcomes come from the same look, so each row also pins down where listing and picking
  // differ.
  const terminal::ListOutcome list = terminal::ListOutcomeOf(c.look);
  EXPECT_EQ(list.out, c.list_out);
  EXPECT_EQ(list.status, c.list_status);
  const terminal::PickOutcome pick = terminal::PickOnlySession(c.look);
  EXPECT_EQ(pick.address, c.pick_address);
  EXPECT_EQ(pick.status, c.pick_status);
  EXPECT_EQ(list.err.empty(), c.list_status == 0) << list.err;
  // The start of the note is checked only for a failed list. In "TwoHeard" the row's text belongs
  // to the pick alone, while the list succeeds and must stay silent.
  if (c.list_status != 0) {
    EXPECT_EQ(list.err.rfind(c.err_start, 0), 0u) << list.err;
  }
  EXPECT_EQ(pick.err.empty(), !pick.address.empty()) << pick.err;
  // An empty expected start matches any text, so for a joined session it is the check above that
  // proves there is no note.
  EXPECT_EQ(pick.err.rfind(c.err_start, 0), 0u) << pick.err;
  // A note is whole lines.
  EXPECT_TRUE(pick.err.empty() || pick.err.back() == '\n') << pick.err;
}

// Stops before the detail in parentheses, which is enough because notes are compared by their
// start.
const char kCannotLook[] =
    "chatcli: cannot look for sessions on the LAN: avahi-daemon is not running";
const char kNoneFound[] = "chatcli: no session found on the LAN within 2 s";

// "OneOnAnotherPort" shows that the pick counts only sessions on the fixed port: two are listed,
// yet alpha is the single candidate and is joined with status 0. "TwoHeard" has two candidates, so
// its note repeats the list lines for the user to choose from.
INSTANTIATE_TEST_SUITE_P(
    Chatcli, LookTest,
    ::testing::Values(
        LookCase{"NoDaemon",
                 {false, "avahi-daemon is not running (Daemon not running)", {}},
                 "",
                 2,
                 "",
                 2,
                 kCannotLook},
        LookCase{"NoneHeard", {true, "", {}}, "", 1, "", 1, kNoneFound},
        LookCase{"OneHeard",
                 {true, "", {Offer(Session("alpha", "10.0.0.1", "2/8"))}},
                 "alpha\t10.0.0.1\t47624\t2/8\n",
                 0,
                 "10.0.0.1",
                 0,
                 ""},
        // One server on a host with three interfaces: one session, joined at its first address.
        LookCase{"OneHeardAtThreeAddresses",
                 {true, "", {Offer(Session("alpha", "10.0.0.1", "2/8"), {"10.1.0.1", "10.2.0.1"})}},
                 "alpha\t10.0.0.1\t47624\t2/8\t10.1.0.1,10.2.0.1\n",
                 0,
                 "10.0.0.1",
                 0,
                 ""},
        LookCase{
            "TwoHeard",
            {true, "", {Offer(Session("beta", "10.0.0.2")), Offer(Session("alpha", "10.0.0.1"))}},
            "beta\t10.0.0.2\t47624\t0/8\nalpha\t10.0.0.1\t47624\t0/8\n",
            0,
            "",
            1,
            "chatcli: 2 sessions found on the LAN; join one by its address:\nbeta\t10.0.0.2"},
        // A service on another port is listed but cannot be joined: the port is fixed.
        LookCase{
            "OneOnAnotherPort",
            {true,
             "",
             {Offer(Session("odd", "10.0.0.3", "", 2, 1234)), Offer(Session("alpha", "10.0.0.1"))}},
            "odd\t10.0.0.3\t1234\t?\nalpha\t10.0.0.1\t47624\t0/8\n",
            0,
            "10.0.0.1",
            0,
            ""}),
    [](const ::testing::TestParamInfo<LookCase>& row) { return row.param.name; });

TEST(LookForSessions, GivesWhatWasHeardNewestFirstAndStopsBrowsing) {
  FakeDiscovery lan;
  // The fake answers at once, from inside the first round of events.
  struct Hearing : FakeDiscovery {
    // Runs on each round of events. Repeating the same four steps ends in the same offers, gamma
    // before beta, so the result does not depend on how many rounds the look makes.
    void DispatchEvents() override {
      if (!browsing) return;
      Hear(Session("alpha", "10.0.0.1"));
      Hear(Session("beta", "10.0.0.2"));
      // Interface 2 is the default in `Session()`, so this takes away alpha's only address and
      // with it the offer.
      Lose("alpha", 2);
      Hear(Session("gamma", "10.0.0.3"));
    }
  } hearing;
  // A waiting time of zero keeps the test fast; the look must still dispatch events at least once,
  // or nothing would be heard.
  const terminal::LanLook look = terminal::LookForSessions(hearing, milliseconds(0), {});
  ASSERT_TRUE(look.available);
  ASSERT_EQ(look.sessions.size(), 2u);
  EXPECT_EQ(look.sessions[0].name, "gamma");
  EXPECT_EQ(look.sessions[1].name, "beta");
  // The browser must be gone when the look returns, and only one may have been started for it.
  EXPECT_FALSE(hearing.browsing);
  EXPECT_EQ(hearing.browsers_started, 1);

  // Set before the look, since the failure is met when browsing starts. The reason must come back
  // word for word, because the note printed to the user is built from it.
  lan.browse_failure = "avahi-daemon is not running (Daemon not running)";
  const terminal::LanLook none = terminal::LookForSessions(lan, milliseconds(0), {});
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason, lan.browse_failure);
}

}  // namespace
}  // namespace vexlo::testing
