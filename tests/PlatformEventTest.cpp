// The platform contract (PlatformContract.h) in executable form: its event rules on the real
// platform against real loopback sockets, epoll on Linux, Winsock on Windows, the same tests for
// each, branching only on the differences the contract allows and on wine's departures. The far end
// of each connection is a plain blocking (or explicitly non-blocking) socket of the system, so that
// only one side goes through the platform under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/PlainSockets.h"
#include "tests/PlatformTraits.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace vexlo {
namespace {

using namespace std::chrono_literals;
using plain::Fd;

// The registration mask for a socket that carries a connection. kFdAccept is left out:
// PlatformListener registers listeners with that event by itself.
constexpr std::int32_t kStreamEvents = kFdRead | kFdWrite | kFdConnect | kFdClose;

// Builds the platform's own address type from the native one field by field. Port and address keep
// the network byte order they have in sockaddr_in, which is why a test that reads a port back from
// a SockAddrIn passes it through ntohs first. Port 0 asks the system to pick a free one.
SockAddrIn Loopback(std::uint16_t port) {
  const sockaddr_in native = plain::Loopback(port);
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = native.sin_port;
  addr.addr = native.sin_addr.s_addr;
  return addr;
}

#ifndef _WIN32
// Asks for the descriptor's flags, a query that changes nothing. EBADF is the one answer that
// means the number is not open; a failure with another errno still counts as open.
bool FdIsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}
#endif

// Fixture of the event tests. One endpoint records each message it receives in log and then hands
// it to on_message, so a test either looks at the log afterwards or reacts while the loop runs.
// Nothing is delivered unless the test runs the loop through RunUntil, Settle or the platform's
// own calls, so the steps between those calls cannot be interrupted by a handler.
template <typename P>
class PlatformEventTest : public ::testing::Test {
 protected:
  using Traits = PlatformTraits<P>;

  // A failed ASSERT here keeps the test body from running, so the tests can take a started
  // platform and a non-zero endpoint for granted.
  void SetUp() override {
    plain::EnsureStarted();
    ASSERT_EQ(platform.Startup(2, 2), 0);
    ep = platform.AllocateEndpoint([this](TMessage& m) {
      ++depth;
      max_depth = std::max(max_depth, depth);
      // Logged before the handler is called: a handler that counts its own event already finds it
      // in the log, and the copy holds the message as it arrived, since on_message gets a
      // reference it could write through.
      log.push_back(m);
      if (on_message) on_message(m);
      --depth;
    });
    ASSERT_NE(ep, 0u);
  }

  // Matches on three things at once: the message number used for registration, the socket in
  // WParam and the event part of LParam. The error part is not compared, so a failed connect still
  // counts as kFdConnect; tests read it with SelectError.
  bool IsEvent(const TMessage& m, Socket s, std::uint16_t event) const {
    return m.Msg == kSocketMessage && m.WParam == static_cast<std::uintptr_t>(s) &&
           SelectEvent(m.LParam) == event;
  }
  int Count(Socket s, std::uint16_t event) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(),
                                          [&](const TMessage& m) { return IsEvent(m, s, event); }));
  }
  // Null when no such event was logged. The pointer goes into the log vector, so it must be used
  // before the loop runs again: another message may move the elements.
  const TMessage* First(Socket s, std::uint16_t event) const {
    for (const TMessage& m : log) {
      if (IsEvent(m, s, event)) return &m;
    }
    return nullptr;
  }
  int CountMsg(std::uint32_t msg) const {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const TMessage& m) { return m.Msg == msg; }));
  }
  // Runs the loop until done holds, and the tests read a false result as the limit having passed
  // first. The limit is an upper bound for slow machines; a passing test normally returns much
  // sooner.
  bool RunUntil(std::function<bool()> done, std::chrono::milliseconds limit = 3000ms) {
    return platform.RunFor(limit, std::move(done));
  }
  // Gives the loop time to show what should not happen.
  void Settle(std::chrono::milliseconds time = 200ms) { platform.RunFor(time); }
  // Whether the loop would wake: a message waits (or the poll descriptor is readable).
  bool Waiting(int timeout_ms = 0) { return Traits::Waiting(platform, timeout_ms); }
  plain::Handle NativeOf(Socket s) { return Traits::Native(platform, s); }

  // Binds to port 0 so that tests running side by side do not collide, then reads the chosen port
  // from the native socket. With registered false the listener sends no notifications, and the
  // test calls Accept on it directly.
  Socket PlatformListener(std::uint16_t* port, bool registered = true) {
    Socket s = platform.CreateSocket(kAfInet, kSockStream, 0);
    EXPECT_NE(s, kInvalidSocket);
    SockAddrIn addr = Loopback(0);
    EXPECT_EQ(platform.Bind(s, addr, sizeof(addr)), 0);
    EXPECT_EQ(platform.Listen(s, kSoMaxConn), 0);
    if (registered) {
      EXPECT_EQ(platform.AsyncSelect(s, ep, kSocketMessage, kFdAccept), 0);
    }
    *port = plain::LocalPort(NativeOf(s));
    return s;
  }

  // Both ends of one connection. s is only a number, which the struct does not close; peer is the
  // far end, and peer.Reset() is how a test makes the other side go away.
  struct Pair {
    Socket s = kInvalidSocket;
    Fd peer;
  };

  // A platform socket that connected out to a plain listener, after its FD_CONNECT.
  Pair ConnectedOut() {
    // Registration comes before Connect, so the outcome cannot slip past unannounced, and Connect
    // must then report that it would block. FD_WRITE may still be on its way when this returns;
    // tests that count it let the loop settle first. The listener closes at the end of the method,
    // which leaves the accepted connection untouched.
    Pair pair;
    std::uint16_t port = 0;
    Fd listener = plain::Bound(&port);
    pair.s = platform.CreateSocket(kAfInet, kSockStream, 0);
    EXPECT_EQ(platform.AsyncSelect(pair.s, ep, kSocketMessage, kStreamEvents), 0);
    SockAddrIn addr = Loopback(port);
    EXPECT_EQ(platform.Connect(pair.s, addr, sizeof(addr)), kSocketError);
    EXPECT_EQ(platform.GetLastError(), kWouldBlock);
    // Can be called before the loop runs, because the system finishes the handshake without help
    // from the platform's loop.
    pair.peer = plain::AcceptFrom(listener);
    EXPECT_TRUE(RunUntil([&] { return Count(pair.s, kFdConnect) == 1; }));
    return pair;
  }

  // A platform socket accepted from a platform listener, then registered.
  Pair AcceptedIn() {
    // Works in a single thread because a connection completes in the listener's backlog:
    // plain::Connect returns before Accept has been called. The socket is registered only after it
    // is connected, so room to send and bytes already received have to be announced by the
    // registration itself.
    Pair pair;
    std::uint16_t port = 0;
    Socket listener = PlatformListener(&port, /*registered=*/false);
    pair.peer = plain::Connect(port);
    pair.s = platform.Accept(listener, nullptr, nullptr);
    EXPECT_NE(pair.s, kInvalidSocket);
    // The listener has done its work; closing it leaves just the pair's socket to produce events.
    EXPECT_EQ(platform.CloseSocket(listener), 0);
    EXPECT_EQ(platform.AsyncSelect(pair.s, ep, kSocketMessage, kStreamEvents), 0);
    return pair;
  }

  // Bodies shared by several typed tests. A failed ASSERT inside one returns from that method
  // only, not from the test calling it, so a caller should have nothing after the call that relies
  // on its success.
  void ExpectWriteOnceWhenConnectedAndAgainOnlyAfterABlockedSend(Pair pair);
  void ExpectConnectOutcome(bool listening, int error);
  void ExpectResetClosesAfterWhatArrived(std::size_t unread);
  // at_most is the run divided by the interval, plus one: 300 ms at 20 ms gives 15, so 16.
  // at_least is far lower, because a busy machine may deliver fewer expiries but must not deliver
  // more.
  void ExpectTimerRate(std::uint32_t interval_ms, std::chrono::milliseconds run, int at_least,
                       int at_most);

  P platform;
  Endpoint ep = 0;
  // Messages in the order they were delivered, for all sockets and timers of the endpoint
  // together. Tests that compare positions rely on that order.
  std::vector<TMessage> log;
  // Empty means that messages are only logged. Handlers capture locals of the test by reference,
  // so the loop must not run once those locals are gone.
  std::function<void(TMessage&)> on_message;
  // The current nesting of the message procedure. max_depth keeps its highest value; 1 means that
  // no message was delivered while another was being handled.
  int depth = 0;
  int max_depth = 0;
};

// Instantiates each typed test once per platform in the list; inside a test TypeParam names the
// platform.
TYPED_TEST_SUITE(PlatformEventTest, TestedPlatforms, PlatformName);

// ---------------------------------------------------------------------------------------------
// FD_ACCEPT

TYPED_TEST(PlatformEventTest, AcceptIsReportedOncePerAcceptCallWhileConnectionsWait) {
  auto& p = this->platform;
  std::uint16_t port = 0;
  Socket listener = this->PlatformListener(&port);
  std::vector<Fd> clients;
  // The connections complete in the backlog, so all three are waiting before the loop first runs.
  for (int i = 0; i < 3; ++i) clients.push_back(plain::Connect(port));

  // Three connections wait, but nobody has called Accept: one notification only.
  this->Settle();
  EXPECT_EQ(this->Count(listener, kFdAccept), 1);

  // A failed Accept re-enables it as well.
  SockAddrIn addr{};
  // Too small for the 16 bytes of an IPv4 socket address, so Accept has to fail on the length.
  int short_len = 8;
  EXPECT_EQ(p.Accept(listener, &addr, &short_len), kInvalidSocket);
  EXPECT_EQ(p.GetLastError(), plain::kFault);
  EXPECT_TRUE(this->RunUntil([&] { return this->Count(listener, kFdAccept) == 2; }));
  // Where the failed call has already taken a connection off the queue, two of the three are left;
  // otherwise all three are.
  const std::size_t waiting = TestFixture::Traits::ShortAcceptLosesTheConnection() ? 2 : 3;

  std::vector<Socket> accepted;
  std::vector<SockAddrIn> peers;
  auto accept_one = [&] {
    SockAddrIn from{};
    int len = sizeof(from);
    Socket s = p.Accept(listener, &from, &len);
    // Returns from the lambda only. accepted then stays too small, and the size checks below fail
    // instead of the test using a bad socket.
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_EQ(len, 16);
    accepted.push_back(s);
    peers.push_back(from);
  };
  // That notification went unanswered; an Accept outside any handler re-enables it, and from
  // then on each handled notification brings the next while connections remain.
  this->on_message = [&](TMessage& m) {
    // The handler is installed before the accept by hand, because that call is what brings the
    // next notification.
    if (this->IsEvent(m, listener, kFdAccept)) accept_one();
  };
  accept_one();
  EXPECT_TRUE(this->RunUntil([&] { return accepted.size() == waiting; }));
  this->Settle();
  EXPECT_EQ(accepted.size(), waiting);
  // With three waiting: one notification at the start, one after the failed Accept, then the
  // accept by hand leaves two connections and so brings a third, and the handler's accept brings a
  // fourth. The last accept leaves none and brings nothing, which makes 4 = 1 + 3. With two
  // waiting the same count gives 3.
  const int notified = 1 + static_cast<int>(waiting);
  EXPECT_EQ(this->Count(listener, kFdAccept), notified);

  std::vector<std::uint16_t> client_ports;
  for (const Fd& c : clients) client_ports.push_back(plain::LocalPort(c.get()));
  for (const SockAddrIn& from : peers) {
    EXPECT_EQ(from.family, kAfInet);
    EXPECT_EQ(from.addr, htonl(INADDR_LOOPBACK));
    // Each peer address must belong to one of the clients. LocalPort gives host order and the
    // address holds network order, hence the ntohs.
    EXPECT_NE(std::find(client_ports.begin(), client_ports.end(), ntohs(from.port)),
              client_ports.end());
  }

  // Accepted sockets say nothing until they are registered themselves.
  for (const Fd& c : clients) plain::SendAll(c.get(), "x");
  this->Settle();
  // On Winsock an accepted socket inherits its listener's registration, but this listener asked
  // for kFdAccept alone, so no read is due there either.
  for (Socket s : accepted) EXPECT_EQ(this->Count(s, kFdRead), 0);

  this->on_message = nullptr;
  // With the queue empty Accept fails, yet it still re-enables the notification. That is why the
  // late connection below is announced without another call.
  EXPECT_EQ(p.Accept(listener, nullptr, nullptr), kInvalidSocket);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);
  Fd late = plain::Connect(port);
  EXPECT_TRUE(this->RunUntil([&] { return this->Count(listener, kFdAccept) == notified + 1; }));
}

// ---------------------------------------------------------------------------------------------
// FD_READ

TYPED_TEST(PlatformEventTest, ReadIsReportedOncePerRecvWhileBytesRemain) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  std::string received;
  this->on_message = [&](TMessage& m) {
    if (!this->IsEvent(m, pair.s, kFdRead)) return;
    char buffer[1024];
    int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
    // A notification with nothing behind it would make Recv fail, so this also catches reads
    // announced once too often.
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  };
  std::string sent(3000, '\0');
  // A repeating alphabet instead of one letter, so that lost or reordered bytes show in the
  // comparison and not only in the length.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  plain::SendAll(pair.peer.get(), sent);

  EXPECT_TRUE(this->RunUntil([&] { return received.size() == sent.size(); }));
  this->Settle();
  EXPECT_EQ(received, sent);
  // All 3000 bytes are sent before the loop runs and the buffer takes 1024: reads of 1024, 1024
  // and 952 bytes, one notification for each. The last Recv leaves nothing and so brings no
  // fourth.
  EXPECT_EQ(this->Count(pair.s, kFdRead), 3);
  EXPECT_FALSE(this->Waiting());
}

TYPED_TEST(PlatformEventTest, UnreadBytesDoNotRepeatTheReadNotification) {
  auto& p = this->platform;
  auto pair = this->ConnectedOut();
  plain::SendAll(pair.peer.get(), std::string(100, 'z'));
  EXPECT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdRead) == 1; }));
  this->Settle(300ms);
  EXPECT_EQ(this->Count(pair.s, kFdRead), 1);
  EXPECT_FALSE(this->Waiting()) << "the loop keeps waking for bytes already announced";

  char buffer[200];
  // Taking 10 of the 100 bytes re-enables the notification while 90 remain, hence the second one.
  // The next Recv takes those 90, and the count has to stay at two.
  EXPECT_EQ(p.Recv(pair.s, buffer, 10, 0), 10);
  EXPECT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdRead) == 2; }));
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 90);
  this->Settle();
  EXPECT_EQ(this->Count(pair.s, kFdRead), 2);
  // An empty but open connection is an error that says try later; a return of 0 is kept for the
  // end of the stream.
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), kSocketError);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);
}

// ---------------------------------------------------------------------------------------------
// FD_WRITE

template <typename P>
void PlatformEventTest<P>::ExpectWriteOnceWhenConnectedAndAgainOnlyAfterABlockedSend(Pair pair) {
  // Looks at the native socket, because the option is set inside the platform and has no event
  // that would show it.
  EXPECT_TRUE(plain::NoDelay(NativeOf(pair.s))) << "small chat frames would wait for Nagle";
  Settle();
  EXPECT_EQ(Count(pair.s, kFdWrite), 1);
  EXPECT_FALSE(Waiting()) << "an idle writable socket keeps the loop awake";

  // Fill the connection while the peer reads nothing.
  std::vector<char> chunk(64 * 1024, 'w');
  int result = 0;
  // A Send that takes only part of the chunk is still a success here; the loop goes on until one
  // fails. The 4000 rounds, about 250 MiB, are a stop in case Send never reports a full
  // connection, which the ASSERT after the loop then catches.
  for (int i = 0; i < 4000 && result >= 0; ++i) {
    result = platform.Send(pair.s, chunk.data(), static_cast<int>(chunk.size()), 0);
  }
  ASSERT_EQ(result, kSocketError);
  EXPECT_EQ(platform.GetLastError(), kWouldBlock);
  Settle(100ms);
  // The blocked Send has armed the next FD_WRITE, but with the peer reading nothing there is no
  // room to announce yet.
  EXPECT_EQ(Count(pair.s, kFdWrite), 1);

  // The peer drains; room appears; exactly one more notification.
  plain::SetNonBlocking(pair.peer.get());
  // The peer is non-blocking, so Recv fails when nothing is left at the moment and the loop ends
  // instead of hanging the only thread.
  auto drain = [&] {
    char sink[64 * 1024];
    for (int i = 0; i < 1000 && plain::Recv(pair.peer.get(), sink, sizeof(sink)) > 0; ++i) {
    }
  };
  // Draining and running the loop must alternate: as the peer empties its buffer, bytes still held
  // on the sending side move over, and only then does room appear there. 300 rounds of 10 ms allow
  // about three seconds.
  for (int i = 0; i < 300 && Count(pair.s, kFdWrite) < 2; ++i) {
    drain();
    platform.RunFor(10ms, [&] { return Count(pair.s, kFdWrite) >= 2; });
  }
  EXPECT_EQ(Count(pair.s, kFdWrite), 2);
  // Draining goes on and more room keeps appearing, but no Send has blocked since the last
  // notification, so the count must stay at two.
  for (int i = 0; i < 20; ++i) {
    drain();
    platform.RunFor(10ms);
  }
  EXPECT_EQ(Count(pair.s, kFdWrite), 2);
}

TYPED_TEST(PlatformEventTest, WriteComesOnceWhenConnectedAndAgainOnlyAfterABlockedSend) {
  this->ExpectWriteOnceWhenConnectedAndAgainOnlyAfterABlockedSend(this->ConnectedOut());
}

TYPED_TEST(PlatformEventTest, WriteComesOnceWhenAcceptedAndAgainOnlyAfterABlockedSend) {
  this->ExpectWriteOnceWhenConnectedAndAgainOnlyAfterABlockedSend(this->AcceptedIn());
}

// ---------------------------------------------------------------------------------------------
// FD_CONNECT

template <typename P>
void PlatformEventTest<P>::ExpectConnectOutcome(bool listening, int error) {
  // target stays open to the end of the method. When listening it holds the connection in its
  // backlog, which is enough for the connect to succeed without an accept; when not listening it
  // keeps the port taken while the connect is refused.
  std::uint16_t port = 0;
  // Bound but not listening when refused: the port is certainly not someone else's listener.
  Fd target = plain::Bound(&port, listening);
  Socket s = platform.CreateSocket(kAfInet, kSockStream, 0);
  ASSERT_EQ(platform.AsyncSelect(s, ep, kSocketMessage, kStreamEvents), 0);
  SockAddrIn addr = Loopback(port);
  // Even a connect that will be refused must start as would-block; the refusal is reported through
  // the notification.
  EXPECT_EQ(platform.Connect(s, addr, sizeof(addr)), kSocketError);
  EXPECT_EQ(platform.GetLastError(), kWouldBlock);

  ASSERT_TRUE(RunUntil([&] { return Count(s, kFdConnect) == 1; }));
  // Time for a second FD_CONNECT, for the write that should follow a success, or for a wrong
  // FD_CLOSE after a refusal.
  Settle();
  EXPECT_EQ(Count(s, kFdConnect), 1);
  // First cannot be null here, since the ASSERT above returned unless the event was logged.
  EXPECT_EQ(SelectError(First(s, kFdConnect)->LParam), error);
  EXPECT_EQ(Count(s, kFdWrite), listening ? 1 : 0);
  // A connection that never came about has no end to report, so a refused connect must not produce
  // a close as well.
  EXPECT_EQ(Count(s, kFdClose), 0);
  EXPECT_FALSE(Waiting());
}

TYPED_TEST(PlatformEventTest, ConnectToAListenerCarriesNoErrorAndWriteFollows) {
  this->ExpectConnectOutcome(true, 0);
}

TYPED_TEST(PlatformEventTest, RefusedConnectCarriesTheErrorAndNoWriteFollows) {
  this->ExpectConnectOutcome(false, plain::kRefused);
}

// ---------------------------------------------------------------------------------------------
// FD_CLOSE

TYPED_TEST(PlatformEventTest, CloseComesOnceAfterEveryByteWasRead) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  std::size_t received = 0;
  std::size_t received_at_close = 0;
  this->on_message = [&](TMessage& m) {
    if (this->IsEvent(m, pair.s, kFdRead)) {
      char buffer[1024];
      int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
      if (n > 0) received += static_cast<std::size_t>(n);
    } else if (this->IsEvent(m, pair.s, kFdClose)) {
      // Remembers the count at the moment of the close: a close that overtook the data would
      // record less than 2000 even if the rest was read later.
      received_at_close = received;
    }
  };
  plain::SendAll(pair.peer.get(), std::string(2000, 'c'));
  // The peer has sent everything and closed before the loop runs, so data and end of stream can be
  // seen together and the platform must put them in order.
  pair.peer.Reset();

  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) == 1; }));
  this->Settle(300ms);
  EXPECT_EQ(received_at_close, 2000u);
  EXPECT_EQ(this->Count(pair.s, kFdClose), 1);
  // 2000 bytes through a 1024-byte buffer: 1024 and then 976, two reads, after which the close may
  // come.
  EXPECT_EQ(this->Count(pair.s, kFdRead), 2);
  EXPECT_EQ(SelectError(this->First(pair.s, kFdClose)->LParam), 0);
  EXPECT_TRUE(this->IsEvent(this->log.back(), pair.s, kFdClose)) << "something followed the close";
  char buffer[16];
  // After an orderly close Recv returns 0, the end of the stream, and not an error.
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 0);
}

TYPED_TEST(PlatformEventTest, PeerCloseWaitsForTheAnnouncedBytesToBeRead) {
  auto& p = this->platform;
  auto pair = this->ConnectedOut();
  plain::SendAll(pair.peer.get(), "0123456789");
  pair.peer.Reset();

  this->Settle(300ms);
  EXPECT_EQ(this->Count(pair.s, kFdRead), 1);
  // The ten bytes are announced but not taken, so the close is held back, and the loop must not
  // keep waking for it in the meantime.
  EXPECT_EQ(this->Count(pair.s, kFdClose), 0);
  EXPECT_FALSE(this->Waiting());

  char buffer[64];
  // This Recv empties the socket and thereby releases the close. Nothing is left to read, so no
  // second FD_READ comes first.
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 10);
  EXPECT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) == 1; }));
  // The end of the stream is readable for ever after; it must not turn into reads.
  this->Settle(300ms);
  EXPECT_EQ(this->Count(pair.s, kFdRead), 1);
  EXPECT_EQ(this->Count(pair.s, kFdClose), 1);
  EXPECT_FALSE(this->Waiting());
}

// A socket registered for its close but not for reading (a server holding a player's reading)
// hears at once that the peer has gone, its unread bytes left where they are (on Winsock, an
// orderly close only once they are read: its rule for FD_CLOSE).
TYPED_TEST(PlatformEventTest, WithoutReadEventsThePeersEndIsReportedAtOnceBytesUnread) {
  auto& p = this->platform;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    // Counts are looked up by socket number, and the number closed at the end of the first round
    // may come back in the second.
    this->log.clear();
    auto pair = this->AcceptedIn();
    // Replaces the mask AcceptedIn registered. The loop has not run in between and no bytes have
    // arrived, so no read can be left over from the wider mask.
    ASSERT_EQ(p.AsyncSelect(pair.s, this->ep, kSocketMessage, kFdWrite | kFdClose), 0);
    // Bytes that reach this side and stay unread (a peer whose unsent bytes fill the connection
    // cannot end it in order before they are read: its FIN waits behind them).
    plain::SendAll(pair.peer.get(), std::string(32 * 1024, 'x'));
    this->Settle(100ms);
    EXPECT_EQ(this->Count(pair.s, kFdRead), 0);
    // Makes the close that follows send a reset in place of the orderly end.
    if (reset) plain::ResetOnClose(pair.peer.get());
    pair.peer.Reset();
    if (!reset && TypeParam::kDifferences.orderly_close_waits_for_unread_bytes) {
      this->Settle();
      EXPECT_EQ(this->Count(pair.s, kFdClose), 0);
    } else {
      EXPECT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) == 1; }));
      this->Settle();
      EXPECT_EQ(this->Count(pair.s, kFdClose), 1);
    }
    EXPECT_EQ(p.CloseSocket(pair.s), 0);
  }
}

TYPED_TEST(PlatformEventTest, CloseComesOnceAlsoWhenItsHandlerShutsTheSocketDown) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  // The handler closes as the session's ForceClose does: shut down sending, drain, shut down
  // both ways, close.
  this->on_message = [&](TMessage& m) {
    if (!this->IsEvent(m, pair.s, kFdClose)) return;
    // The close says that the peer will send no more; this side may still end its own direction,
    // so the first shutdown has to succeed.
    EXPECT_EQ(p.Shutdown(pair.s, kShutSend), 0);
    char buffer[1024];
    // Ends at 0 or an error; the 100 rounds keep the handler from running on if neither came.
    for (int i = 0; i < 100 && p.Recv(pair.s, buffer, sizeof(buffer), 0) > 0; ++i) {
    }
    p.Shutdown(pair.s, kShutBoth);
    EXPECT_EQ(p.CloseSocket(pair.s), 0);
  };
  pair.peer.Reset();
  // Waits for at least one, so that a repeated close fails the exact count below and does not time
  // out here. Shutting down both ways makes the end of the stream show again on the socket, which
  // must not turn into a second FD_CLOSE.
  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) >= 1; }));
  this->Settle(300ms);
  EXPECT_EQ(this->Count(pair.s, kFdClose), 1);
}

TYPED_TEST(PlatformEventTest, CloseComesOnceEvenWhenASendAfterItDrawsAReset) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  pair.peer.Reset();
  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) == 1; }));
  // The peer's socket is gone: what is sent now is answered with a reset.
  EXPECT_EQ(p.Send(pair.s, "late", 4, 0), 4);
  this->Settle(300ms);
  EXPECT_EQ(this->Count(pair.s, kFdClose),
            TestFixture::Traits::CloseComesAgainAfterAReset() ? 2 : 1);
}

// A reset ends the connection, but what the peer sent before it reached this side and is
// handed out first; the close follows with the error.
template <typename P>
void PlatformEventTest<P>::ExpectResetClosesAfterWhatArrived(std::size_t unread) {
  Pair pair = AcceptedIn();
  if (unread > 0) {
    plain::SendAll(pair.peer.get(), std::string(unread, 'u'));
    // Waits until the bytes have been announced, and so have surely reached this side, before the
    // reset is sent. They are left unread on purpose.
    ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdRead) == 1; }));
  }
  plain::ResetOnClose(pair.peer.get());
  pair.peer.Reset();

  Settle();
  const bool wine_reset = Traits::PeerResetComesAtOnceWithoutError();
  if (unread > 0) {
    if (!wine_reset) {
      EXPECT_EQ(Count(pair.s, kFdClose), 0) << "closed before the bytes were taken";
    }
    char buffer[64];
    // unread must fit the 64-byte buffer: one Recv has to take everything, so that the close can
    // follow without another read.
    EXPECT_EQ(platform.Recv(pair.s, buffer, sizeof(buffer), 0), static_cast<int>(unread));
  }
  ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdClose) == 1; }));
  Settle();
  EXPECT_EQ(Count(pair.s, kFdClose), 1);
  EXPECT_EQ(Count(pair.s, kFdRead), unread > 0 ? 1 : 0);
  EXPECT_EQ(SelectError(First(pair.s, kFdClose)->LParam), wine_reset ? 0 : plain::kReset);
  EXPECT_FALSE(Waiting());
}

TYPED_TEST(PlatformEventTest, ResetByThePeerClosesWithTheError) {
  this->ExpectResetClosesAfterWhatArrived(0);
}

TYPED_TEST(PlatformEventTest, ResetByThePeerClosesWithTheErrorAfterWhatArrived) {
  this->ExpectResetClosesAfterWhatArrived(10);
}

// ---------------------------------------------------------------------------------------------
// Queue order and re-entrancy

TYPED_TEST(PlatformEventTest, MessagesForAClosedSocketAreStillDeliveredUnderItsOwnNumber) {
  auto& p = this->platform;
  std::uint16_t port = 0;
  Socket listener = this->PlatformListener(&port, /*registered=*/false);
  Fd peer = plain::Connect(port);
  Socket s = p.Accept(listener, nullptr, nullptr);
  ASSERT_NE(s, kInvalidSocket);
  plain::SendAll(peer.get(), "late");
  // The bytes must be there before the registration, so that it has two events to queue at once.
  // Had they come later, the handler would have closed the socket with nothing else waiting.
  ASSERT_TRUE(plain::WaitReadable(this->NativeOf(s), 2000));

  // Registering announces both room to send and the bytes waiting (the epoll platform queues
  // FD_WRITE first, Winsock under wine FD_READ). The first handler closes the socket and opens
  // a new one while the other event still waits in the queue.
  Socket fresh = kInvalidSocket;
  // Zero means that the handler has not acted yet. Once it is set, the second event is logged but
  // does not close the socket again.
  std::uint16_t first_event = 0;
  this->on_message = [&](TMessage& m) {
    if (first_event == 0 && (this->IsEvent(m, s, kFdWrite) || this->IsEvent(m, s, kFdRead))) {
      first_event = SelectEvent(m.LParam);
      EXPECT_EQ(p.CloseSocket(s), 0);
      fresh = p.CreateSocket(kAfInet, kSockStream, 0);
    }
  };
  ASSERT_EQ(p.AsyncSelect(s, this->ep, kSocketMessage, kStreamEvents), 0);
  // Both events must arrive although the first handler closed the socket; a platform that dropped
  // the messages of a closed socket would time out here.
  ASSERT_TRUE(this->RunUntil(
      [&] { return this->Count(s, kFdRead) == 1 && this->Count(s, kFdWrite) == 1; }));
  this->Settle(100ms);
  EXPECT_NE(fresh, kInvalidSocket);
  // While messages for s wait, its number must not be given out: the handler of the new socket
  // would take the old event for its own.
  EXPECT_NE(fresh, s) << "a new socket took the number of messages still queued";
  EXPECT_EQ(this->log.size(), 2u) << "the closed socket's events, once each, and nothing else";
#ifndef _WIN32
  EXPECT_FALSE(FdIsOpen(s)) << "the number is kept after its messages were delivered";
#endif

  // The socket itself was closed at once (reset, as it was closed with bytes unread).
  ASSERT_TRUE(plain::WaitReadable(peer.get(), 2000));
  char byte = 0;
  if (TestFixture::Traits::CloseWithUnreadBytesEndsInOrder()) {
    EXPECT_EQ(plain::Recv(peer.get(), &byte, 1), 0);
  } else {
    EXPECT_EQ(plain::Recv(peer.get(), &byte, 1), kSocketError);
    EXPECT_EQ(plain::LastError(), plain::kReset);
  }
  // The closed number is refused even though its last message was delivered after the close.
  EXPECT_EQ(p.Recv(s, &byte, 1, 0), kSocketError);
}

TYPED_TEST(PlatformEventTest, HandlersAreNeverEnteredFromInsideAnother) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  constexpr std::uint32_t kAfterRead = 0x8001;
  constexpr std::uint32_t kSecond = 0x8002;
  // Grows by the number of messages logged while the handler was running, and must end at 0.
  std::size_t delivered_inside = 0;
  this->on_message = [&](TMessage& m) {
    if (!this->IsEvent(m, pair.s, kFdRead)) return;
    const std::size_t before = this->log.size();
    char buffer[16];
    EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(p.Send(pair.s, "pong", 4, 0), 4);
    p.PostMessage(this->ep, kAfterRead, 1, 2);
    p.PostMessage(this->ep, kSecond, 3, 4);
    EXPECT_NE(p.SetTimer(this->ep, 9, 10), 0u);
    // Both calls ask for messages to be delivered while the handler is still active. They must
    // return without delivering the two posted ones or the timer; RunFor gives false because its
    // condition never holds.
    p.DispatchPending();
    EXPECT_FALSE(p.RunFor(50ms, [] { return false; }));
    // Closing in the handler does not take back the reply: the test reads the four bytes of the
    // pong at the end.
    EXPECT_EQ(p.CloseSocket(pair.s), 0);
    delivered_inside += this->log.size() - before;
  };
  plain::SendAll(pair.peer.get(), "ping");
  // The timer was set last in the handler, so its message shows that the loop has gone on after
  // the handler returned.
  ASSERT_TRUE(this->RunUntil([&] { return this->CountMsg(kWmTimer) >= 1; }));
  EXPECT_EQ(this->max_depth, 1);
  EXPECT_EQ(delivered_inside, 0u);

  // Posted messages follow the handler that posted them, in order, with their parameters.
  auto read_at = std::find_if(this->log.begin(), this->log.end(),
                              [&](const TMessage& m) { return this->IsEvent(m, pair.s, kFdRead); });
  ASSERT_NE(read_at, this->log.end());
  // Guards the indexing below: the read and the two posted messages must all be in the log.
  ASSERT_GE(std::distance(read_at, this->log.end()), 3);
  EXPECT_EQ(read_at[1].Msg, kAfterRead);
  EXPECT_EQ(read_at[1].WParam, 1u);
  EXPECT_EQ(read_at[1].LParam, 2);
  EXPECT_EQ(read_at[2].Msg, kSecond);

  char reply[8];
  ASSERT_TRUE(plain::WaitReadable(pair.peer.get(), 2000));
  EXPECT_EQ(plain::Recv(pair.peer.get(), reply, sizeof(reply)), 4);
}

// The state before the second registration is one write and one read announced, with three bytes
// unread. Both conditions still hold at that point, so the test can tell whether they are reported
// again.
TYPED_TEST(PlatformEventTest, SecondRegistrationOfAConnectedSocket) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  plain::SendAll(pair.peer.get(), "abc");
  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdRead) == 1; }));
  this->Settle(100ms);
  ASSERT_EQ(this->Count(pair.s, kFdWrite), 1);
  // Winsock posts again what holds when the socket is registered anew (room to send, unread
  // bytes); the epoll platform keeps the one-shot state it had. The session registers a socket
  // again only around a hold of its reading, and copes with either.
  ASSERT_EQ(p.AsyncSelect(pair.s, this->ep, kSocketMessage, kStreamEvents), 0);
  this->Settle();
  const int again = TypeParam::kDifferences.registering_again_reports_what_holds ? 2 : 1;
  EXPECT_EQ(this->Count(pair.s, kFdWrite), again);
  EXPECT_EQ(this->Count(pair.s, kFdRead), again);
  char buffer[8];
  // Takes all three bytes. Nothing remains, so no further read may follow, whether or not the
  // registration repeated the first one.
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 3);
  this->Settle();
  EXPECT_EQ(this->Count(pair.s, kFdRead), again);
  EXPECT_FALSE(this->Waiting());
}

// ---------------------------------------------------------------------------------------------
// Timers

template <typename P>
void PlatformEventTest<P>::ExpectTimerRate(std::uint32_t interval_ms, std::chrono::milliseconds run,
                                           int at_least, int at_most) {
  // SetTimer returns the id it was given. The log may hold nothing but this timer's messages, so
  // the method suits tests that open no sockets.
  ASSERT_EQ(platform.SetTimer(ep, 7, interval_ms), 7u);
  Settle(run);
  const int fired = CountMsg(kWmTimer);
  EXPECT_GE(fired, at_least);
  EXPECT_LE(fired, at_most);
  for (const TMessage& m : log) {
    EXPECT_EQ(m.Msg, kWmTimer);
    EXPECT_EQ(m.WParam, 7u);
    EXPECT_EQ(m.LParam, 0);
  }
}

TYPED_TEST(PlatformEventTest, TimerRepeatsAtItsInterval) {
  this->ExpectTimerRate(20, 300ms, 4, 16);
}

// With a floor of 10 ms, 100 ms hold ten expiries, and one is allowed on top. A timer that ran
// without a pause would go far beyond 11.
TYPED_TEST(PlatformEventTest, ZeroTimerIntervalIsRaisedToTheMinimum) {
  // Raised to the minimum instead of spinning.
  this->ExpectTimerRate(0, 100ms, 1, 11);
}

// The first timer has run 100 of its 150 ms when it is set again under the same id. Left running,
// it would fire after about 50 ms more; restarted, it needs the full 150. The check at 140 ms
// leaves a little for the grain of the clocks.
TYPED_TEST(PlatformEventTest, SettingARunningTimerRestartsIt) {
  auto& p = this->platform;
  ASSERT_NE(p.SetTimer(this->ep, 1, 150), 0u);
  this->Settle(100ms);
  ASSERT_EQ(this->CountMsg(kWmTimer), 0);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_NE(p.SetTimer(this->ep, 1, 150), 0u);
  ASSERT_TRUE(this->RunUntil([&] { return this->CountMsg(kWmTimer) == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 140ms);
}

TYPED_TEST(PlatformEventTest, KilledTimerStopsEvenWithAnExpiryQueued) {
  auto& p = this->platform;
  constexpr std::uint32_t kFirst = 0x8100;
  ASSERT_NE(p.SetTimer(this->ep, 3, 10), 0u);
  ASSERT_NE(p.SetTimer(this->ep, 4, 10), 0u);
  // Both timers fall due behind a posted message; its handler kills one of them.
  p.PostMessage(this->ep, kFirst, 0, 0);
  // Sleeps without running the loop, so the posted message and both expiries are due together when
  // DispatchPending is called.
  std::this_thread::sleep_for(30ms);
  this->on_message = [&](TMessage& m) {
    if (m.Msg == kFirst) {
      EXPECT_TRUE(p.KillTimer(this->ep, 3));
    }
  };
  p.DispatchPending();
  // front() on an empty log would be undefined, so this has to stop the test.
  ASSERT_FALSE(this->log.empty());
  EXPECT_EQ(this->log.front().Msg, kFirst) << "queued messages keep their order";
  this->Settle();
  for (const TMessage& m : this->log) {
    if (m.Msg == kWmTimer) {
      // Timer 3 was due before its kill, so a single message with its id means that an expiry
      // survived KillTimer.
      EXPECT_EQ(m.WParam, 4u);
    }
  }
  EXPECT_GE(this->CountMsg(kWmTimer), 1);

  EXPECT_TRUE(p.KillTimer(this->ep, 4));
  // The timer is already gone, and KillTimer says so by returning false.
  EXPECT_FALSE(p.KillTimer(this->ep, 4));
  const int fired = this->CountMsg(kWmTimer);
  this->Settle(100ms);
  EXPECT_EQ(this->CountMsg(kWmTimer), fired);
}

TYPED_TEST(PlatformEventTest, TimerFoundDueAndAMessagePostedAfterItByAHandler) {
  auto& p = this->platform;
  constexpr std::uint32_t kFirst = 0x8110;
  constexpr std::uint32_t kPostedByFirst = 0x8111;
  this->on_message = [&](TMessage& m) {
    if (m.Msg == kFirst) p.PostMessage(this->ep, kPostedByFirst, 0, 0);
  };
  p.PostMessage(this->ep, kFirst, 0, 0);
  ASSERT_NE(p.SetTimer(this->ep, 6, 10), 0u);
  // The 10 ms timer falls due here, before the loop has delivered anything, so its expiry and the
  // first message are both ready when the loop starts.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(this->RunUntil([&] { return this->CountMsg(kWmTimer) >= 1; }));
  // Three entries are needed for the indexing below: the first message, the timer and the one the
  // handler posted.
  ASSERT_GE(this->log.size(), 3u);
  EXPECT_EQ(this->log[0].Msg, kFirst);
  // Win32 makes a timer's message only when no posted message waits; the epoll platform queues
  // an expiry when it finds it due, here before the first handler posts.
  const std::vector<std::uint32_t> order = {this->log[1].Msg, this->log[2].Msg};
  if (TypeParam::kDifferences.timers_wait_for_posted_messages) {
    EXPECT_EQ(order, (std::vector<std::uint32_t>{kPostedByFirst, kWmTimer}));
  } else {
    EXPECT_EQ(order, (std::vector<std::uint32_t>{kWmTimer, kPostedByFirst}));
  }
}

TYPED_TEST(PlatformEventTest, DeallocatedEndpointLosesItsMessagesAndTimers) {
  auto& p = this->platform;
  std::vector<std::uint32_t> other_log;
  Endpoint other = p.AllocateEndpoint([&](TMessage& m) { other_log.push_back(m.Msg); });
  ASSERT_NE(other, this->ep);
  ASSERT_NE(p.SetTimer(other, 1, 10), 0u);
  p.PostMessage(other, 0x8200, 0, 0);
  p.PostMessage(this->ep, 0x8201, 0, 0);
  // At this moment the endpoint has a message in the queue and a running timer; both must vanish
  // with it, while the message for the fixture's endpoint is still delivered.
  p.DeallocateEndpoint(other);
  // Zero is the failure value: a removed endpoint cannot be given new timers.
  EXPECT_EQ(p.SetTimer(other, 2, 10), 0u);
  this->Settle(100ms);
  EXPECT_TRUE(other_log.empty());
  EXPECT_EQ(this->CountMsg(0x8201), 1);

  // A procedure may remove its own endpoint; what was queued behind is dropped.
  this->on_message = [&](TMessage&) { p.DeallocateEndpoint(this->ep); };
  p.PostMessage(this->ep, 0x8202, 0, 0);
  p.PostMessage(this->ep, 0x8203, 0, 0);
  this->Settle(50ms);
  EXPECT_EQ(this->CountMsg(0x8202), 1);
  EXPECT_EQ(this->CountMsg(0x8203), 0);
}

// ---------------------------------------------------------------------------------------------
// Waking the loop

TYPED_TEST(PlatformEventTest, LoopWakesExactlyWhileSomethingWaits) {
  auto& p = this->platform;
  auto pair = this->ConnectedOut();
  std::string received;
  this->on_message = [&](TMessage& m) {
    if (!this->IsEvent(m, pair.s, kFdRead)) return;
    char buffer[64];
    int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  };
  // Clears what ConnectedOut may have left, such as the FD_WRITE after the connect, so that the
  // checks start from an idle loop.
  p.DispatchPending();
  EXPECT_FALSE(this->Waiting());

  plain::SendAll(pair.peer.get(), "hello");
  // Waiting blocks for up to two seconds but hands nothing out; the message is delivered by the
  // DispatchPending after it.
  ASSERT_TRUE(this->Waiting(2000));
  p.DispatchPending();
  EXPECT_EQ(received, "hello");
  EXPECT_FALSE(this->Waiting());

  // A message posted from outside any handler.
  p.PostMessage(this->ep, 0x8300, 0, 0);
  // No time is allowed here: a posted message has to count as waiting as soon as PostMessage
  // returns.
  ASSERT_TRUE(this->Waiting());
  p.DispatchPending();
  EXPECT_EQ(this->CountMsg(0x8300), 1);
  EXPECT_FALSE(this->Waiting());

  // A timer due later wakes the loop when it is due.
  ASSERT_NE(p.SetTimer(this->ep, 5, 60), 0u);
  EXPECT_FALSE(this->Waiting());
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(this->Waiting(3000));
  // The timer is set for 60 ms and 50 are demanded, which leaves room for coarse clocks but still
  // catches a loop that wakes at once.
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 50ms);
  p.DispatchPending();
  EXPECT_EQ(this->CountMsg(kWmTimer), 1);
  EXPECT_TRUE(p.KillTimer(this->ep, 5));
  // 100 ms is longer than the interval of 60, so a timer that was still running would wake the
  // loop within this wait.
  EXPECT_FALSE(this->Waiting(100));
}

// ---------------------------------------------------------------------------------------------
// Ports, errors and teardown

TYPED_TEST(PlatformEventTest, BindingAPortHeldByAListenerFails) {
  auto& p = this->platform;
  std::uint16_t port = 0;
  // The returned number is not needed: the listener stays open for the rest of the test, and that
  // is what holds the port.
  this->PlatformListener(&port);
  Socket second = p.CreateSocket(kAfInet, kSockStream, 0);
  SockAddrIn addr = Loopback(port);
  EXPECT_EQ(p.Bind(second, addr, sizeof(addr)), kSocketError);
  EXPECT_EQ(p.GetLastError(), plain::kAddrInUse);
}

TYPED_TEST(PlatformEventTest, PortCanBeBoundAgainRightAfterTheServerClosed) {
  auto& p = this->platform;
  std::uint16_t port = 0;
  Socket listener = this->PlatformListener(&port, /*registered=*/false);
  Fd client = plain::Connect(port);
  Socket served = p.Accept(listener, nullptr, nullptr);
  ASSERT_NE(served, kInvalidSocket);
  // The server side closes first, so its end of the connection stays in TIME_WAIT.
  EXPECT_EQ(p.CloseSocket(served), 0);
  EXPECT_EQ(p.CloseSocket(listener), 0);
  // The client waits until the server's end of stream has arrived before it closes. If it closed
  // first, TIME_WAIT would fall to the client's side and the bind below would prove nothing.
  ASSERT_TRUE(plain::WaitReadable(client.get(), 2000));
  client.Reset();

  Socket again = p.CreateSocket(kAfInet, kSockStream, 0);
  SockAddrIn addr = Loopback(port);
  // A plain bind on Linux refuses a port with a connection in TIME_WAIT, so this needs the
  // platform to allow the reuse. Otherwise a server could not come back on its port for some time
  // after a restart.
  ASSERT_EQ(p.Bind(again, addr, sizeof(addr)), 0) << p.GetLastError();
  ASSERT_EQ(p.Listen(again, kSoMaxConn), 0);
  Fd next = plain::Connect(port);
  EXPECT_NE(p.Accept(again, nullptr, nullptr), kInvalidSocket);
}

TYPED_TEST(PlatformEventTest, SendingToAPeerThatLeftFailsWithoutKillingTheProcess) {
  auto& p = this->platform;
  auto pair = this->ConnectedOut();
  pair.peer.Reset();
  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdClose) == 1; }));
  int result = 0;
  // The first sends may succeed, since the system takes the bytes before the peer's reset is back.
  // Running the loop for 10 ms after each gives the reset time to arrive; 50 rounds are the limit.
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = p.Send(pair.s, "data", 4, 0);
    if (result >= 0) p.RunFor(10ms);
  }
  ASSERT_EQ(result, kSocketError);
  const int error = p.GetLastError();
  // Which of the three comes depends on the system and on whether the reset was seen before the
  // send. On POSIX systems such a send also raises SIGPIPE, which ends a process by default, so
  // reaching this line is part of the test.
  EXPECT_TRUE(error == plain::kBrokenPipe || error == plain::kReset || error == plain::kAborted)
      << error;
}

TYPED_TEST(PlatformEventTest, ShutdownForSendingEndsThePeersStreamButKeepsReceiving) {
  auto& p = this->platform;
  auto pair = this->AcceptedIn();
  EXPECT_EQ(p.Shutdown(pair.s, kShutSend), 0);
  ASSERT_TRUE(plain::WaitReadable(pair.peer.get(), 2000));
  char byte = 0;
  // Zero is the end of the stream: the peer sees an orderly finish although the socket is still
  // open for receiving.
  EXPECT_EQ(plain::Recv(pair.peer.get(), &byte, 1), 0);
  plain::SendAll(pair.peer.get(), "still");
  ASSERT_TRUE(this->RunUntil([&] { return this->Count(pair.s, kFdRead) == 1; }));
  char buffer[16];
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 5);
  // Shutting down its own sending side must not be taken for the peer's close.
  EXPECT_EQ(this->Count(pair.s, kFdClose), 0);
}

TYPED_TEST(PlatformEventTest, CleanupClosesEverySocketStillOpen) {
  auto& p = this->platform;
  std::uint16_t port = 0;
  Socket listener = this->PlatformListener(&port);
  auto pair = this->AcceptedIn();
  Socket unused = p.CreateSocket(kAfInet, kSockStream, 0);
  std::vector<plain::Handle> handles;
  // The native handles are collected before Cleanup, while the platform still knows the sockets.
  // The three stand for different states: listening, connected and never used.
  for (Socket s : {listener, pair.s, unused}) handles.push_back(this->NativeOf(s));
  EXPECT_EQ(p.Cleanup(), 0);
  for (plain::Handle h : handles) EXPECT_FALSE(plain::IsSocket(h)) << h;
  ASSERT_TRUE(plain::WaitReadable(pair.peer.get(), 2000));
  char byte = 0;
  EXPECT_EQ(plain::Recv(pair.peer.get(), &byte, 1), 0);
  // After Cleanup the old numbers are unknown to the platform, so closing one again is an error.
  EXPECT_EQ(p.CloseSocket(listener), kSocketError);
}

TYPED_TEST(PlatformEventTest, UnsupportedSocketsAndForeignHandlesAreRefused) {
  auto& p = this->platform;
  // The first call has a family other than kAfInet, the second a type other than kSockStream; both
  // must be refused.
  EXPECT_EQ(p.CreateSocket(10, kSockStream, 0), kInvalidSocket);
  EXPECT_EQ(p.CreateSocket(kAfInet, 2, 0), kInvalidSocket);
  // A handle of the system that the platform did not make is not one of its sockets.
#ifdef _WIN32
  Fd foreign = plain::NewSocket();
  const Socket number = static_cast<Socket>(foreign.get());
  auto still_open = [&] { return plain::IsSocket(foreign.get()); };
#else
  // The platform's own poll descriptor: a number that is open in this process but was never given
  // out as a socket. Closing it by mistake would stop the loop.
  const Socket number = p.PollFd();
  auto still_open = [&] { return FdIsOpen(p.PollFd()); };
#endif
  char byte = 0;
  EXPECT_EQ(p.Recv(number, &byte, 1, 0), kSocketError);
  EXPECT_EQ(p.GetLastError(), plain::kNotSocket);
  EXPECT_EQ(p.CloseSocket(number), kSocketError);
  // The refused CloseSocket must also have left the handle open, not just returned an error.
  EXPECT_TRUE(still_open());
}

// ---------------------------------------------------------------------------------------------
// Addresses, clock, files

template <typename P>
class PlatformBasicsTest : public ::testing::Test {};

// These tests need no endpoint and no loop, so each creates a platform of its own and calls it
// without Startup.
TYPED_TEST_SUITE(PlatformBasicsTest, TestedPlatforms, PlatformName);

// One text and the address it should give. The value is written in host order so that it reads
// like the text, and the test turns it round with htonl. 0xFFFFFFFF, the answer for text that is
// no address, is the same in either order.
struct InetAddrCase {
  const char* name;  // in the test list
  const char* text;
  std::uint32_t host_order;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// InetAddrCase. Failures then show the text instead of the raw bytes of the struct.
void PrintTo(const InetAddrCase& c, std::ostream* out) {
  *out << '"' << c.text << '"';
}

class InetAddrTest : public ::testing::TestWithParam<InetAddrCase> {};

TEST_P(InetAddrTest, ParsesDottedDecimal) {
  plain::EnsureStarted();
  RealPlatform p;
  EXPECT_EQ(p.InetAddr(GetParam().text), htonl(GetParam().host_order)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, InetAddrTest,
                         ::testing::Values(InetAddrCase{"Loopback", "127.0.0.1", 0x7F000001},
                                           InetAddrCase{"FourParts", "1.2.3.4", 0x01020304},
                                           InetAddrCase{"PrivateNetwork", "192.168.100.200",
                                                        0xC0A864C8},
                                           InetAddrCase{"PartAbove255", "256.1.1.1", 0xFFFFFFFF},
                                           InetAddrCase{"NoDigits", "abc", 0xFFFFFFFF},
                                           InetAddrCase{"Empty", "", 0xFFFFFFFF}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A null pointer gets the same answer as text that is no address.
TYPED_TEST(PlatformBasicsTest, InetAddrOfNoTextIsNone) {
  TypeParam p;
  EXPECT_EQ(p.InetAddr(nullptr), 0xFFFFFFFFu);
}

// The resolver of the system: localhost is in every hosts file; a name under .invalid never
// resolves, and the answer comes within the wait given.
TYPED_TEST(PlatformBasicsTest, ResolveHostFindsLocalhostAndNotAnInvalidName) {
  plain::EnsureStarted();
  TypeParam p;
  // A marker that neither lookup would produce: both must fail and leave it as it is, so a
  // caller's address survives a failed lookup.
  std::uint32_t addr = 7;
  EXPECT_FALSE(p.ResolveHost("no-such-host.invalid", addr, 2000));
  EXPECT_FALSE(p.ResolveHost("", addr, 2000));
  EXPECT_EQ(addr, 7u);
  // Skips only the part about localhost on a system that cannot resolve it; the checks above have
  // already run.
  if (const std::string why = plain::WhyLocalhostIsUnknown(); !why.empty()) GTEST_SKIP() << why;
  addr = 0;
  ASSERT_TRUE(p.ResolveHost("localhost", addr, 5000));
  EXPECT_EQ(addr, htonl(0x7F000001));
}

TYPED_TEST(PlatformBasicsTest, HtonsPutsTheHighByteFirst) {
  TypeParam p;
  std::uint16_t net = p.Htons(0x1234);
  // Looks at the bytes in memory, so the result is the same whatever the byte order of the
  // machine.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&net);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
}

TYPED_TEST(PlatformBasicsTest, TimeGetTimeCountsMilliseconds) {
  TypeParam p;
  const std::uint32_t before = p.TimeGetTime();
  std::this_thread::sleep_for(50ms);
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF0 to 0x00000022 it gives 0x32,
  // 50 ms. The lower bound of 45 allows for a counter that moves in steps.
  const std::uint32_t elapsed = p.TimeGetTime() - before;  // wraps like the real counter
  EXPECT_GE(elapsed, 45u);
  EXPECT_LT(elapsed, 5000u);
}

TYPED_TEST(PlatformBasicsTest, ExecutableFolderIsWhereThisTestLives) {
  using Traits = PlatformTraits<TypeParam>;
  TypeParam p;
  const std::string folder = p.ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(Traits::IsAbsoluteFolder(folder)) << folder;
  // The two strings are joined as they are, with no separator put between them here, and the
  // result is read as UTF-8, so a folder with letters outside ASCII is found on Windows too.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::u8path(folder + Traits::ProgramFile(VEXLO_TEST_PROGRAM))))
      << folder;
}

TYPED_TEST(PlatformBasicsTest, WriteWholeFileReplacesTheContents) {
  TypeParam p;
  // The process id keeps test programs that run at the same time out of each other's folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vexlo_platform_" + std::to_string(plain::ProcessId()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.txt").string();
  // The length is given because the text holds a zero byte: 18 characters, the zero and an x make
  // 20, and without the length the string would end at 18. It is also longer than the second text,
  // so a write that did not truncate would leave a tail behind.
  ASSERT_TRUE(p.WriteWholeFile(path, std::string("first, longer text\0x", 20)));
  ASSERT_TRUE(p.WriteWholeFile(path, "second"));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Windows does not delete a file that is still open, so the stream is closed before remove_all.
  in.close();
  EXPECT_EQ(contents, "second");
  // The parent folder does not exist: the write must report failure.
  EXPECT_FALSE(p.WriteWholeFile((dir / "missing" / "out.txt").string(), "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexlo
