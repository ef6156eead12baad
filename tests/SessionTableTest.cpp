// The session object, its player table and its debug log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "SessionAccess.h"
#include "TextCodec.h"
#include "tests/SessionFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

// A fresh fixture builds the session in its constructor, so the one log line and the period depth
// of 1 both come from construction. The depth goes back to 0 when the session is destroyed, as the
// destruction-order test checks.
TEST_F(SessionTest, NewSessionIsIdleWithTheStartupLineOnly) {
  EXPECT_EQ(SessionAccess::GetHostPlayer(*session), nullptr);
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*session), nullptr);
  EXPECT_EQ(session->GetLocalPlayerID(), -1);
  EXPECT_FALSE(session->IsServer());
  EXPECT_EQ(SessionAccess::GetConnectedCount(*session), 0);
  EXPECT_EQ(SessionAccess::MaxPlayers(*session), 0);
  EXPECT_EQ(SessionAccess::l_sock(*session), 0);
  EXPECT_EQ(Log(), Lines{"WSAStartUp OK"});
  EXPECT_EQ(fake.PeriodDepth(), 1);
  // Untouched slots hold ID 0, while a reset slot holds 255. Since 0 is also an ID a player can
  // have, an ID says nothing until Used has been looked at.
  for (const auto& p : SessionAccess::Players(*session)) {
    EXPECT_FALSE(p.Used);
    EXPECT_EQ(p.ID, 0);  // a never-claimed slot is all zeros
  }
}

TEST(SessionConstruction, FailedStartupIsLoggedAndConstructionGoesOn) {
  FakePlatform fake;
  // The failure is scripted before the session exists because startup runs inside the session's
  // constructor.
  fake.Script("startup", 10091);
  TVXNetworkSession session(fake);
  ASSERT_EQ(SessionAccess::DebugLines(session).size(), 1u);
  EXPECT_EQ(LogText(SessionAccess::DebugLines(session)[0]), "WSAStartUp ERROR!");
  // The window and the queues must exist even after a failed startup.
  EXPECT_NE(SessionAccess::WindowHandle(session), 0u);
  for (auto* queue : SessionAccess::Queues(session)) EXPECT_NE(queue, nullptr);
}

TEST_F(SessionTest, AddPlayerClaimsTheLowestFreeSlot) {
  std::size_t mark = Mark();
  TVXNetworkPlayer* first = SessionAccess::AddPlayer(*session);
  ASSERT_EQ(first, &SessionAccess::Players(*session)[0]);
  // The lines nest: the call announces itself, InitPlayer resets the slot inside it, and the arrow
  // line closes it. The 255 and stNone checked below are the values of a slot that has just been
  // reset.
  EXPECT_EQ(LogSince(mark), (Lines{"AddPlayer[0]", "InitPlayer[0]", "->AddPlayer[0]"}));
  EXPECT_TRUE(first->Used);
  EXPECT_EQ(first->ID, 255);
  EXPECT_EQ(first->State, stNone);

  // Slots 0, 1 and 2 are now taken and 1 is released, so the next claim must return 1 and not 3.
  SessionAccess::AddPlayer(*session);
  SessionAccess::AddPlayer(*session);
  SessionAccess::DeletePlayer(*session, &SessionAccess::Players(*session)[1]);
  EXPECT_EQ(SessionAccess::AddPlayer(*session), &SessionAccess::Players(*session)[1]);
}

TEST_F(SessionTest, FullTableGivesNilAndChangesNothing) {
  // Each slot gets its own index as ID, so the last loop notices if the failed claim touched any
  // of them.
  for (int i = 0; i < kMaxSlots; ++i) {
    SessionAccess::AddPlayer(*session)->ID = static_cast<std::uint8_t>(i);
  }
  std::size_t mark = Mark();
  EXPECT_EQ(SessionAccess::AddPlayer(*session), nullptr);
  // There is no InitPlayer line between the two, so no slot was reset on the way to the null
  // result.
  EXPECT_EQ(LogSince(mark), (Lines{"AddPlayer[nil]", "->AddPlayer[nil]"}));
  for (int i = 0; i < kMaxSlots; ++i) EXPECT_EQ(SessionAccess::Players(*session)[i].ID, i);
}

// The fields first get values that a reset slot does not have, so one that the reset skips shows
// up below.
TEST_F(SessionTest, ResetClearsEverythingButTheSocket) {
  TVXNetworkPlayer* p = SessionAccess::AddPlayer(*session);
  p->ID = 4;
  SessionAccess::PutInState(p, stNegotiated);
  p->IsHost = p->IsLocal = p->Connected = p->DeathTimer = true;
  p->sock = 321;
  p->Addr.port = 99;
  p->SendBuf.Append("abc", 3);
  p->SendLen = 3;
  p->RecvBuf.Append("de", 2);
  p->RecvLen = 2;
  // Queue 0 goes with slot 0, the slot a first claim returns. Releasing the player must empty the
  // queue at the same index too.
  SessionAccess::Queues(*session)[0]->PushBlock(1, "x", 1);

  std::size_t mark = Mark();
  SessionAccess::DeletePlayer(*session, p);
  EXPECT_EQ(LogSince(mark), (Lines{"DeletePlayer[0]", "InitPlayer[0]", "->DeletePlayer[0]"}));
  EXPECT_FALSE(p->Used);
  EXPECT_EQ(p->ID, 255);
  EXPECT_EQ(p->State, stNone);
  EXPECT_FALSE(p->IsHost || p->IsLocal || p->Connected || p->DeathTimer);
  EXPECT_EQ(p->Addr.port, 0);
  EXPECT_EQ(p->SendLen, 0);
  EXPECT_TRUE(p->SendBuf.Empty());
  EXPECT_EQ(p->RecvLen, 0);
  EXPECT_TRUE(p->RecvBuf.Empty());
  EXPECT_EQ(SessionAccess::Queues(*session)[0]->Count, 0);
  // The socket number outlives the reset, yet looking up 321 finds nothing, because the slot is no
  // longer in use.
  EXPECT_EQ(p->sock, 321);
  EXPECT_EQ(SessionAccess::GetPlayerBySocket(*session, 321), nullptr);
}

// A slot is recognised by its place in the session's table. The player declared here is a real
// object outside that table, so it is treated like null: the index is -1, and DeletePlayer prints
// it as "?".
TEST_F(SessionTest, OperationsOnNoSlotLogTheirNotices) {
  TVXNetworkPlayer outside{};
  struct Case {
    const char* name;
    std::function<void()> call;
    Lines expected;
  };
  // InitPlayer(null) logs this line before its own notice, while the DeletePlayer cases log only
  // their own.
  const std::string lookup = "【警告】GetPlayerArrayNumberで対象を発見できませんでした。";
  const Case cases[] = {
      {"DeletePlayer(null)",
       [&] { SessionAccess::DeletePlayer(*session, nullptr); },
       {"DeletePlayer[?]", "【注意】DeletePlayerで対象を発見できませんでした。",
        "->DeletePlayer[?]"}},
      {"DeletePlayer(outside)",
       [&] { SessionAccess::DeletePlayer(*session, &outside); },
       {"DeletePlayer[?]", "【注意】DeletePlayerで対象を発見できませんでした。",
        "->DeletePlayer[?]"}},
      {"InitPlayer(null)",
       [&] { SessionAccess::InitPlayer(*session, nullptr); },
       {lookup, "【注意】InitPlayerで初期化対象が見つかりませんでした。"}},
      {"GetPlayerArrayNumber(outside)",
       [&] { EXPECT_EQ(SessionAccess::GetPlayerArrayNumber(*session, &outside), -1); },
       {lookup}},
  };
  // The mark is taken again for each case, so a case is compared with its own lines only; the
  // trace names the case that failed.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::size_t mark = Mark();
    test.call();
    EXPECT_EQ(LogSince(mark), test.expected);
  }
}

// Slot 5 was never claimed, so its ID goes from 0 to 255: the reset runs whether or not the slot
// is in use, and logs the same lines as for a claimed one.
TEST_F(SessionTest, ReleasingAFreeSlotResetsItAgain) {
  std::size_t mark = Mark();
  SessionAccess::DeletePlayer(*session, &SessionAccess::Players(*session)[5]);
  EXPECT_EQ(LogSince(mark), (Lines{"DeletePlayer[5]", "InitPlayer[5]", "->DeletePlayer[5]"}));
  EXPECT_EQ(SessionAccess::Players(*session)[5].ID, 255);
}

// Fills the table by hand, without opening a session or touching the network, so that a test
// decides exactly which IDs are taken.
class NewPlayerIdTest : public SessionTest {
 protected:
  void UseIds(std::initializer_list<int> ids) {
    for (int id : ids) SessionAccess::AddPlayer(*session)->ID = static_cast<std::uint8_t>(id);
  }
  // One slot that is both host and local is enough for GetNewPlayerID to answer without its
  // not-a-server warning. It also takes ID 0, so the tests that call this hand out further IDs
  // from 1.
  void MakeServer() {
    TVXNetworkPlayer* own = SessionAccess::AddPlayer(*session);
    own->ID = 0;
    own->IsHost = own->IsLocal = true;
    SessionAccess::PutInState(own, stOwn);
  }
};

// IDs 0, 1 and 3 are taken, so the gap at 2 is used before 4.
TEST_F(NewPlayerIdTest, SmallestUnusedIdOnAServer) {
  MakeServer();
  UseIds({1, 3});
  std::size_t mark = Mark();
  EXPECT_EQ(SessionAccess::GetNewPlayerID(*session), 2);
  EXPECT_EQ(LogSince(mark), Lines{"GetNewPlayerID:2"});
}

// The same IDs are taken as in the server test, but no slot is host and local. The warning comes
// first and the answer stays 2.
TEST_F(NewPlayerIdTest, OnAClientItWarnsAndStillAnswers) {
  UseIds({0, 1, 3});
  std::size_t mark = Mark();
  EXPECT_EQ(SessionAccess::GetNewPlayerID(*session), 2);
  EXPECT_EQ(LogSince(mark), (Lines{"【注意】サーバーではないのにGetNewPlayerIDを呼び出しました。",
                                   "GetNewPlayerID:2"}));
}

TEST_F(NewPlayerIdTest, AllSixteenUsedGivesZeroWithAWarning) {
  MakeServer();
  // ID 0 from MakeServer and 1 to 15 from here make all sixteen. The result 0 is then an ID
  // already in use, and the warning stands in place of the usual "GetNewPlayerID:" line.
  for (int id = 1; id < 16; ++id) UseIds({id});
  std::size_t mark = Mark();
  EXPECT_EQ(SessionAccess::GetNewPlayerID(*session), 0);
  EXPECT_EQ(LogSince(mark), Lines{"【警告】GetNewPlayerIDで、未使用IDが見つけられませんでした。"});
}

TEST_F(SessionTest, LookupsSeeUsedSlotsOnlyAndLogNothing) {
  TVXNetworkPlayer* claimed = SessionAccess::AddPlayer(*session);  // ID 255 until set
  TVXNetworkPlayer* host = SessionAccess::AddPlayer(*session);
  host->ID = 0;
  host->IsHost = true;
  host->sock = 77;
  SessionAccess::Players(*session)[9].IsHost = true;  // a free slot never counts
  SessionAccess::Players(*session)[9].sock = 88;
  std::size_t mark = Mark();
  EXPECT_EQ(session->GetPlayerByID(255), claimed);
  // Cut down to a byte, 256 would become 0 and -1 would become 255, and both IDs are present here.
  // Null for both shows that the lookup compares the whole number.
  EXPECT_EQ(session->GetPlayerByID(256), nullptr);
  EXPECT_EQ(session->GetPlayerByID(-1), nullptr);
  EXPECT_EQ(session->GetPlayerByID(0), host);
  EXPECT_EQ(SessionAccess::GetHostPlayer(*session), host);
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*session), nullptr);
  // The host slot is not marked local, as on a client, so this session is not the server.
  EXPECT_FALSE(session->IsServer());
  EXPECT_EQ(SessionAccess::GetPlayerBySocket(*session, 77), host);
  EXPECT_EQ(SessionAccess::GetPlayerBySocket(*session, 88), nullptr);
  EXPECT_FALSE(session->IsNegotiated(nullptr));
  EXPECT_EQ(LogSince(mark), Lines{});
}

// Nothing stops two slots from carrying the same ID; the search goes up from index 0 and the first
// match wins.
TEST_F(SessionTest, DuplicateIdsResolveToTheLowestIndex) {
  TVXNetworkPlayer* a = SessionAccess::AddPlayer(*session);
  TVXNetworkPlayer* b = SessionAccess::AddPlayer(*session);
  a->ID = b->ID = 3;
  EXPECT_EQ(session->GetPlayerByID(3), a);
}

TEST_F(SessionTest, InitServSetLogsAndSetsSixteen) {
  std::size_t mark = Mark();
  SessionAccess::InitServSet(*session);
  EXPECT_EQ(SessionAccess::MaxPlayers(*session), 16);
  EXPECT_EQ(LogSince(mark), Lines{"InitServSet"});
}

TEST_F(SessionTest, WriteDebugOffRecordsNothingAndCheckResultStillAnswers) {
  struct Case {
    std::int32_t value;
    const char* line;
  };
  // Both 0 and 5 count as success and -1 as an error. The value comes back unchanged, so a call's
  // result can be passed through the check and still be used.
  for (const Case& c : {Case{0, "call OK"}, Case{5, "call OK"}, Case{-1, "call ERROR!"}}) {
    std::size_t mark = Mark();
    EXPECT_EQ(SessionAccess::CheckResult(*session, "call", c.value), c.value);
    EXPECT_EQ(LogSince(mark), Lines{c.line});
  }
  // Turning the log off stops the lines but not the answer: CheckResult still returns -1, and the
  // line count stays where it was.
  SessionAccess::WriteDebug(*session) = false;
  std::size_t mark = Mark();
  SessionAccess::AddDebugLog(*session, "hidden");
  EXPECT_EQ(SessionAccess::CheckResult(*session, "call", -1), -1);
  EXPECT_EQ(Mark(), mark);
}

TEST(DebugLog, LineFormatWritesTheClockUnsigned) {
  struct Case {
    std::uint32_t clock;
    const char* expected;
  };
  // 2147483648 is the first clock value that would turn negative as a signed 32-bit number, and
  // 4294967295 would print as -1.
  for (const Case& c :
       {Case{0, "0[ms]\tx"}, Case{2147483647u, "2147483647[ms]\tx"},
        Case{2147483648u, "2147483648[ms]\tx"}, Case{4294967295u, "4294967295[ms]\tx"}}) {
    EXPECT_EQ(FormatLogLine(c.clock, "x"), c.expected);
  }
}

TEST(DebugLog, SessionStampsLinesWithThePlatformClockAcrossTheWrap) {
  FakePlatform fake;
  // The base is set before construction because the startup line is stamped there. SetClock adds
  // to it: 4294967290 + 10 is 4294967300, which less 4294967296 leaves 4.
  fake.SetClockBase(4294967290u);
  TVXNetworkSession session(fake);
  fake.SetClock(10);  // the 32-bit clock has wrapped to 4
  SessionAccess::AddDebugLog(session, "after");
  EXPECT_EQ(SessionAccess::DebugLines(session)[0], "4294967290[ms]\tWSAStartUp OK");
  EXPECT_EQ(SessionAccess::DebugLines(session)[1], "4[ms]\tafter");
}

TEST(DebugLog, FileIsCp932WithCrLfBesideTheExecutable) {
  FakePlatform fake;
  fake.SetClockBase(3000000000u);
  {
    // The inner block ends the session's life, and its destructor writes the file. The fake
    // platform is declared outside so that the file can be read afterwards.
    TVXNetworkSession session(fake);
    SessionAccess::AddDebugLog(session, "【注意】テスト");
    SessionAccess::AddDebugLog(session, "ﾋﾞｷﾋﾞｷ");
  }
  ASSERT_EQ(fake.Files().count("/fake/bin/Vexlo.txt"), 1u);
  const std::string& bytes = fake.Files()["/fake/bin/Vexlo.txt"];
  const std::string expected =
      "3000000000[ms]\tWSAStartUp OK\r\n"
      "3000000000[ms]\t\x81\x79\x92\x8D\x88\xD3\x81\x7A\x83\x65\x83\x58\x83\x67\r\n"
      "3000000000[ms]\t\xCB\xDE\xB7\xCB\xDE\xB7\r\n"
      "3000000000[ms]\tWSACleanup\r\n";
  // Compared as hex, because these bytes are not UTF-8 and a mismatch would be hard to read as
  // text.
  EXPECT_EQ(Hex(bytes), Hex(expected));
  EXPECT_EQ(Cp932ToUtf8(bytes).substr(0, 3), "300");  // no byte-order mark
}

TEST(DebugLog, UnconvertibleTextKeepsItsLine) {
  // An emoji has no code page 932 form; a stray byte and a cut-off sequence are not UTF-8.
  const std::string bytes =
      EncodeLogFile({"a\xF0\x9F\x98\x80z", "bad \xFF byte", "cut \xE3\x81 off", "next"});
  // The emoji's four bytes give one "?", since it is a valid character with no counterpart. The
  // two bytes of the cut-off sequence give one "?" each, since they form no character.
  EXPECT_EQ(bytes, "a?z\r\nbad ? byte\r\ncut ?? off\r\nnext\r\n");
}

TEST(DebugLog, DestructionOrderEndsWithCleanupAndReplacesAnOldFile) {
  // The process number in the name keeps test runs going on at the same time out of each other's
  // folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("vexlo-log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The old file is far longer than the new log, so a write that failed to shorten it would leave
  // a tail of x's.
  const auto path = folder / "Vexlo.txt";
  { std::ofstream(path) << std::string(5000, 'x'); }

  FakePlatform fake;
  fake.SetExecutableFolder(folder.string() + "/");
  fake.SetWriteFilesToDisk(true);
  {
    TVXNetworkSession session(fake);
    SessionAccess::AddDebugLog(session, "line");
    // Cleared as the last step of the block, so the calls recorded from here on are the
    // destructor's alone.
    fake.ClearCalls();
  }
  // Queues, then the endpoint, the socket layer, the last line, the file, the timer period.
  std::vector<std::string> order;
  for (const auto& call : fake.Calls()) order.push_back(call.name);
  EXPECT_EQ(order, (Lines{"deallocateendpoint", "cleanup", "writefile", "timeendperiod"}));
  EXPECT_EQ(fake.PeriodDepth(), 0);

  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "0[ms]\tWSAStartUp OK\r\n0[ms]\tline\r\n0[ms]\tWSACleanup\r\n");
  in.close();  // Windows removes no file that is still open
  std::filesystem::remove_all(folder);
}

TEST(DebugLog, DestroyingAnOpenServerClosesItFirst) {
  FakePlatform fake;
  {
    TVXNetworkSession session(fake);
    // The session is left open on purpose: no CloseSession call follows, so the destructor has to
    // make up for it.
    session.OpenSession(8);
    ASSERT_TRUE(session.IsServer());
  }
  // Converted back to UTF-8 so that the Japanese literal below can be found in it.
  std::string log = Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
  auto notice =
      log.find("【注意】サーバーなのに強制終了しようとしました！（代わりに終了しておきました");
  auto close = log.find("->CloseSession");
  auto cleanup = log.find("WSACleanup");
  ASSERT_NE(notice, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_LT(notice, close);
  EXPECT_LT(close, cleanup);
  // "WSACleanup" and its line end are 12 characters. This also settles that the cleanup line is
  // there at all, which the comparison above takes for granted.
  EXPECT_EQ(log.substr(log.size() - 12), "WSACleanup\r\n");
}

}  // namespace
}  // namespace vexlo::testing
