// Faults the fuzz targets found, each pinned down as the smallest session that shows it.
#include <gtest/gtest.h>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

// The server's own slot has no connection. Data the server's application addresses to its own
// ID must not be sent anywhere, and must not end the session: a failed send on the own slot used
// to tear the server down while its listener and its clients stayed behind.
TEST_F(ServerTest, DataForTheServersOwnIdLeavesTheSessionStanding) {
  Socket first = Join();
  ForgetSent();
  session->SendData(0, 6, "s", 1);
  EXPECT_EQ(fake.CallTexts("send"), Lines{});
  EXPECT_TRUE(session->IsServer());
  ASSERT_NE(Slot(first), nullptr);
  EXPECT_TRUE(session->IsNegotiated(Slot(first)));

  // It still serves: the next client is admitted, and the first one hears of it.
  Socket second = Join();
  EXPECT_EQ(Slot(second)->ID, 2);
  EXPECT_EQ(fake.Sent(first), ShortFrame(kJoinNotice, 2));
}

// A report the platform queued for a connection before it was closed is delivered afterwards
// under the old socket number. A slot that owns no connection (here the own slot of a server
// opened right after a failed join, in the slot the join had used) must not take it for its own.
TEST_F(SessionTest, ReportForAClosedConnectionDoesNotReachTheServersOwnSlot) {
  for (const std::uint16_t event : {kFdRead, kFdClose}) {
    SCOPED_TRACE(event);
    session->JoinSession("127.0.0.1");
    ASSERT_NE(SessionAccess::GetHostPlayer(*session), nullptr);
    const Socket old = SessionAccess::GetHostPlayer(*session)->sock;
    fake.PostSocketEvent(old, kFdConnect, 10061);  // refused ...
    fake.PostSocketEvent(old, event);              // ... and reported once more in the same instant
    ASSERT_EQ(fake.DispatchAll(1), 1u);
    ASSERT_FALSE(fake.IsOpen(old));

    session->OpenSession(8);
    ASSERT_TRUE(session->IsServer());
    fake.DispatchAll();
    EXPECT_TRUE(session->IsServer());
    EXPECT_TRUE(fake.IsOpen(SessionAccess::l_sock(*session)));

    session->CloseSession();
    fake.DispatchAll();
  }
}

// A leave notice from the server that names the server itself or this client. The client either
// stays joined as it was, or lets the whole session go, closing its connection; it never keeps
// the connection open with the slot that owns it released, nor stays connected without its own
// player (where neither JoinSession nor LeaveSession would be accepted any more).
TEST_F(ClientTest, LeaveNoticeNamingTheServerOrThisClientLeavesNoHalfSession) {
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"the server", 0}, Case{"this client", 2}}) {
    SCOPED_TRACE(c.name);
    Rejoin();
    Negotiate(2, {1});
    fake.Deliver(host_sock, ShortFrame(kLeaveNotice, c.code));
    if (SessionAccess::GetHostPlayer(*session) != nullptr) {
      EXPECT_EQ(SessionAccess::GetHostPlayer(*session)->sock, host_sock);
      EXPECT_TRUE(fake.IsOpen(host_sock));
      EXPECT_TRUE(session->IsPlayerReady(0));
      ASSERT_NE(SessionAccess::GetLocalPlayer(*session), nullptr);
      EXPECT_EQ(SessionAccess::GetLocalPlayer(*session)->ID, 2);
      session->LeaveSession();
    }
    EXPECT_FALSE(fake.IsOpen(host_sock));
    EXPECT_TRUE(AllSlotsFree());
  }
}

// A server that announces a player's ID twice gives the client two slots with that ID, the lower
// one answering to it. When that one leaves with a line still waiting, the other still holds the
// ID: it is not hidden behind the departed slot (its lines are filed, not taken for a protocol
// error), and taking a line lowers the count for the ID by one, never handing the ID over to
// the other slot in the middle of the take.
TEST_F(ClientTest, AnIdAnnouncedTwiceStaysWithThePlayerLeftWhenOneOfThemLeaves) {
  Negotiate(1, {2});
  fake.Deliver(host_sock, ShortFrame(kJoinNotice, 2));                       // a second slot for 2
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 2));                      // the first goes
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 5, "to the second"));  // filed there
  fake.Deliver(host_sock, ShortFrame(kJoinNotice, 2));  // a slot below it answers to 2 again
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 6, "to the first"));
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 2));  // and leaves with its line waiting
  EXPECT_TRUE(session->IsPlayerReady(2));
  auto take_all = [&] {
    std::vector<std::int32_t> tags;
    for (int k = 0; k < 4 && session->GetDataCount(2) > 0; ++k) {
      const std::int32_t before = session->GetDataCount(2);
      std::int32_t tag = -1;
      ReleaseBlock(session->ReceiveData(2, tag));
      tags.push_back(tag);
      EXPECT_EQ(session->GetDataCount(2), before - 1) << "after the block tagged " << tag;
    }
    return tags;
  };
  EXPECT_EQ(take_all(), std::vector<std::int32_t>{5});
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 7, "to the second again"));
  EXPECT_TRUE(fake.IsOpen(host_sock));
  EXPECT_EQ(take_all(), std::vector<std::int32_t>{7});
  EXPECT_TRUE(session->IsPlayerReady(2));
  EXPECT_TRUE(session->IsPlayerReady(0));
}

}  // namespace
}  // namespace vexlo::testing
