// Application data: delivery to the server, relaying between clients, and the calls through
// which an application sends, counts and takes blocks.
#include <gtest/gtest.h>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

std::string Block(void* data, std::int32_t size) {
  std::string bytes = data != nullptr ? std::string(static_cast<char*>(data), size) : "";
  ReleaseBlock(data);
  return bytes;
}

// Takes the oldest block from that player as bytes.
std::string Take(TVXNetworkSession& session, int id, std::int32_t& tag) {
  std::int32_t size = 0;
  void* data = session.ReceiveData(id, tag, &size);
  return Block(data, size);
}

TEST_F(ServerTest, DataForTheServerIsFiledUnderTheSender) {
  Socket a = Join();
  const int id = Slot(a)->ID;
  ForgetSent();
  fake.Deliver(a, DataFrame(kClientNotice, 0, 77, "") + DataFrame(kClientNotice, 0, -5, "hello"));
  EXPECT_EQ(session->GetDataCount(id), 2);
  std::int32_t tag = 0, size = -1;
  EXPECT_EQ(session->ReceiveData(id, tag, &size), nullptr);  // the empty block
  EXPECT_EQ(tag, 77);
  EXPECT_EQ(size, 0);
  void* block = session->ReceiveData(id, tag, &size);
  EXPECT_EQ(tag, -5);
  EXPECT_EQ(Block(block, size), "hello");
  EXPECT_EQ(session->GetDataCount(id), 0);
  EXPECT_EQ(fake.Sent(a), "");  // nothing goes back
}

TEST_F(ServerTest, RelayRewritesTypeAndCodeAndKeepsTheRest) {
  Socket a = Join();  // ID 1
  Socket b = Join();  // ID 2
  ForgetSent();
  const std::string payload = "\x04\x00\x00\x00ping";
  fake.Deliver(
      a, DataFrame(kClientNotice, 2, 0x01020304, payload) + DataFrame(kClientNotice, 1, 9, "me"));
  EXPECT_EQ(Hex(fake.Sent(b)), Hex(DataFrame(kServerNotice, 1, 0x01020304, payload)));
  // A client may address itself: its data comes back with its own ID as source.
  EXPECT_EQ(Hex(fake.Sent(a)), Hex(DataFrame(kServerNotice, 1, 9, "me")));
  EXPECT_EQ(session->GetDataCount(1), 0);
}

// A server whose application only counts the lines for it keeps no bytes of them: the count,
// the drop and the reset of the slot behave as for kept blocks.
TEST_F(ServerTest, LinesForACountingServerAreCountedNotKept) {
  session->CountServerData(true);
  Socket a = Join();  // ID 1
  Socket b = Join();  // ID 2
  ForgetSent();
  std::string frames;
  for (int k = 0; k < 5; ++k) frames += DataFrame(kClientNotice, 0, k, TextBlock("for the server"));
  fake.Deliver(a, frames + DataFrame(kClientNotice, 2, 7, "relayed as before"));
  EXPECT_EQ(fake.Sent(b), DataFrame(kServerNotice, 1, 7, "relayed as before"));
  const int index = Index(Slot(a));
  EXPECT_EQ(SessionAccess::Queues(*session)[index]->Bytes, 0u);
  EXPECT_EQ(session->GetDataCount(1), 5);
  EXPECT_EQ(session->DropData(1, 3), 3);
  EXPECT_EQ(session->GetDataCount(1), 2);
  std::int32_t tag = -1;
  std::int32_t size = -1;
  EXPECT_EQ(session->ReceiveData(1, tag, &size), nullptr);
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(session->GetDataCount(1), 1);
  EXPECT_EQ(session->DropData(1, 10), 1);
  EXPECT_EQ(session->GetDataCount(1), 0);
  // A count left when the player goes is gone with its slot.
  fake.Deliver(a, frames);
  SessionAccess::SuperGoodBye(*session, Slot(a));
  Join();  // takes ID 1 again
  EXPECT_EQ(session->GetDataCount(1), 0);
}

TEST_F(ServerTest, LargestFrameIsRelayedWhole) {
  Socket a = Join();
  Socket b = Join();
  ForgetSent();
  const std::string payload(kMaxPayload, '\x5A');
  fake.Deliver(a, DataFrame(kClientNotice, 2, 1, payload));
  EXPECT_EQ(fake.Sent(b).size(), 65535u);
  EXPECT_EQ(fake.Sent(b), DataFrame(kServerNotice, 1, 1, payload));
}

TEST_F(ServerTest, RelayToAPlayerTheSenderNeverKnewCutsOffTheSender) {
  Socket c = Join();  // ID 1, leaves before the others join
  SessionAccess::SuperGoodBye(*session, Slot(c));
  Socket a = Join();  // ID 1 again
  Socket b = Join();  // ID 2
  ForgetSent();
  const int index = Index(Slot(a));
  std::size_t mark = Mark();
  fake.Deliver(a, DataFrame(kClientNotice, 3, 0, "never there"));
  Lines log = LogSince(mark);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "【警告】VXWPプロトコルエラー！[$0A3](" + std::to_string(index) + ")");
  EXPECT_EQ(Slot(a), nullptr);
  ASSERT_NE(Slot(b), nullptr);
  EXPECT_EQ(fake.Sent(b), ShortFrame(kLeaveNotice, 1));
}

TEST_F(ServerTest, RelayToAPlayerStillNegotiatingCutsOffTheSender) {
  Socket a = Join();
  Socket b = Accept();  // ID 2, not negotiated
  fake.Deliver(a, DataFrame(kClientNotice, 2, 0, "x"));
  EXPECT_EQ(Slot(a), nullptr);
  EXPECT_NE(Slot(b), nullptr);
  EXPECT_EQ(fake.Sent(b), "");
}

TEST_F(ServerTest, RelayWhoseSendFailsEndsTheDestinationOnly) {
  Socket a = Join();
  Socket b = Join();
  ForgetSent();
  fake.Script("send#" + std::to_string(b), -1, 104);
  fake.Deliver(a, DataFrame(kClientNotice, 2, 0, "x") + DataFrame(kClientNotice, 0, 0, "after"));
  EXPECT_EQ(Slot(b), nullptr);
  ASSERT_NE(Slot(a), nullptr);
  EXPECT_EQ(fake.Sent(a), ShortFrame(kLeaveNotice, 2));
  EXPECT_EQ(session->GetDataCount(1), 1);  // the frame behind the relay was still processed
}

TEST_F(ClientTest, DataFromAPlayerIsFiledUnderIt) {
  Negotiate(2, {1});
  fake.Deliver(host_sock, DataFrame(kServerNotice, 1, 3, "one") +
                              DataFrame(kServerNotice, 2, 4, "own") +
                              DataFrame(kServerNotice, 1, 5, "two"));
  EXPECT_EQ(session->GetDataCount(1), 2);
  EXPECT_EQ(session->GetDataCount(2), 1);
  std::int32_t tag = 0;
  EXPECT_EQ(Take(*session, 1, tag), "one");
  EXPECT_EQ(tag, 3);
  EXPECT_EQ(Take(*session, 1, tag), "two");
  EXPECT_EQ(Take(*session, 2, tag), "own");
  EXPECT_EQ(tag, 4);
}

// A leaving player's waiting blocks stay takeable (its last lines), but not for the next player
// who gets its ID.
TEST_F(ClientTest, BlocksWaitingFromALeavingPlayerGoWhenItsIdIsGivenOutAgain) {
  Negotiate(2, {1});
  fake.Deliver(host_sock, DataFrame(kServerNotice, 1, 0, "x"));
  ASSERT_EQ(session->GetDataCount(1), 1);
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 1));
  EXPECT_FALSE(session->IsPlayerReady(1));
  EXPECT_EQ(session->GetDataCount(1), 1);
  fake.Deliver(host_sock, ShortFrame(kJoinNotice, 1));
  EXPECT_EQ(session->GetDataCount(1), 0);  // the next player with that ID starts empty
  EXPECT_TRUE(session->IsPlayerReady(1));
}

TEST_F(ClientTest, SendDataGoesThroughTheHostInCallOrder) {
  Negotiate(2, {1});
  for (int id = 0; id <= 7; ++id) {
    if (session->IsPlayerReady(id)) session->SendData(id, 0, "hi", 2);
  }
  EXPECT_EQ(fake.Sent(host_sock), DataFrame(kClientNotice, 0, 0, "hi") +
                                      DataFrame(kClientNotice, 1, 0, "hi") +
                                      DataFrame(kClientNotice, 2, 0, "hi"));
}

TEST_F(ClientTest, SendDataRefusesSizesTheFrameCannotCarry) {
  Negotiate(2);
  std::string big(kMaxPayload + 1, 'x');
  struct Case {
    std::int32_t size;
    bool queued;
  };
  for (const Case& c : {Case{kMaxPayload + 1, false}, Case{-1, false}, Case{kMaxPayload, true}}) {
    SCOPED_TRACE(c.size);
    fake.Sent(host_sock).clear();
    std::size_t mark = Mark();
    session->SendData(0, 0, big.data(), c.size);
    if (c.queued) {
      ASSERT_EQ(fake.Sent(host_sock).size(), 65535u);
      EXPECT_EQ(fake.Sent(host_sock).substr(0, 2), "\xFF\xFF");
    } else {
      EXPECT_EQ(fake.Sent(host_sock), "");
      EXPECT_EQ(SessionAccess::GetHostPlayer(*session)->SendLen, 0);
      EXPECT_EQ(LogSince(mark), Lines{"【注意】SendDataで送れないサイズが指定されました！(" +
                                      std::to_string(c.size) + ")"});
    }
  }
}

TEST_F(ClientTest, SendDataToNobodyOrBeforeTheIdSendsNothing) {
  session->SendData(0, 0, "x", 1);  // no local player yet
  EXPECT_EQ(fake.Sent(host_sock), "");
  Negotiate(2);
  session->SendData(5, 0, "x", 1);  // no such player
  EXPECT_EQ(fake.Sent(host_sock), "");
}

TEST_F(SessionTest, FreshSessionAnswersTheApplicationSafely) {
  session->SendData(0, 0, "x", 1);
  EXPECT_EQ(fake.CallTexts("send"), Lines{});
  for (int id : {-1, 0, 1, 7, 255, 256}) {
    EXPECT_EQ(session->GetDataCount(id), 0);
    EXPECT_FALSE(session->IsPlayerReady(id));
  }
  std::int32_t tag = 123;
  std::size_t mark = Mark();
  EXPECT_EQ(session->ReceiveData(3, tag), nullptr);
  EXPECT_EQ(tag, 123);
  EXPECT_EQ(LogSince(mark), Lines{"【警告】GetPlayerArrayNumberで対象を発見できませんでした。"});
  EXPECT_EQ(session->GetErrorMessage(), "");
}

TEST_F(ServerTest, ServerApplicationDataGoesOutAsNoticeFromTheHost) {
  Socket a = Join();
  ForgetSent();
  session->SendData(1, 6, "s", 1);
  EXPECT_EQ(fake.Sent(a), DataFrame(kServerNotice, 0, 6, "s"));
}

}  // namespace
}  // namespace vexlo::testing
