// The Vexlo session library: one session object per program, a fixed table of sixteen player
// slots, the framed protocol that connects a server with its clients, per-player queues of
// received data blocks, and a time-stamped debug log written to "Vexlo.txt" in the folder its
// platform names (beside the program, or a state folder when that cannot or should not be).
//
// Everything runs on one thread; socket events and timers reach the session as messages through
// its Platform (see Platform.h), one at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "BlockQueue.h"
#include "ByteBuffer.h"
#include "Frame.h"
#include "Platform.h"
#include "ValuePacker.h"

namespace vexlo {

// ---------------------------------------------------------------------------------------------
// Player slots.

enum TVXPlayerState : std::uint8_t {
  stNone = 0,        // free, or claimed and not yet given a role
  stOwn = 1,         // the server's own slot, or a client's host slot
  stAccepted = 2,    // server: accepted, waiting for npHello
  stHello = 3,       // ID handed out, waiting for the version exchange
  stVersion = 4,     // version accepted, waiting for the player list
  stPlayerInfo = 5,  // player list sent / received, waiting for the thank-you
  stNegotiated = 6,  // data may flow
};

// The legal moves of a slot's state. Every change goes through MoveState, which asserts them in
// debug builds and the sanitizer run; a reset (InitPlayer) may move any state to stNone.
//   stNone       -> stOwn          server: OpenSession's own slot; client: JoinSession's host slot
//   stNone       -> stAccepted     server: a connection accepted
//   stAccepted   -> stHello        server: npHello answered with the new player's ID
//   stNone       -> stHello        client: its own slot, claimed on the server's npHello
//   stHello      -> stVersion      either side: the protocol version agreed
//   stVersion    -> stPlayerInfo   server: the player list sent; client: its end received
//   stPlayerInfo -> stNegotiated   either side: npThankyou
//   stNone       -> stNegotiated   client: a player from the list or a JoinNotice
//   any          -> stNone         the slot reset; client: a departed player whose blocks wait
constexpr std::uint8_t kPlayerStateCount = 7;
constexpr std::uint8_t PlayerStates(std::initializer_list<TVXPlayerState> states) {
  std::uint8_t bits = 0;
  for (TVXPlayerState state : states) bits = static_cast<std::uint8_t>(bits | 1u << state);
  return bits;
}
// kPlayerStateMoves[from]: a bit for every state that from may move to.
constexpr std::uint8_t kPlayerStateMoves[kPlayerStateCount] = {
    PlayerStates({stNone, stOwn, stAccepted, stHello, stNegotiated}),  // stNone
    PlayerStates({stNone}),                                            // stOwn
    PlayerStates({stNone, stHello}),                                   // stAccepted
    PlayerStates({stNone, stVersion}),                                 // stHello
    PlayerStates({stNone, stPlayerInfo}),                              // stVersion
    PlayerStates({stNone, stNegotiated}),                              // stPlayerInfo
    PlayerStates({stNone}),                                            // stNegotiated
};
constexpr bool IsLegalPlayerMove(std::uint8_t from, std::uint8_t to) {
  return from < kPlayerStateCount && to < kPlayerStateCount &&
         (kPlayerStateMoves[from] >> to & 1u) != 0;
}

struct TVXNetworkPlayer {
  bool Used = false;               // the slot is claimed
  std::uint8_t ID = 0;             // player ID; 255 for none (a never-claimed slot holds 0)
  std::uint8_t State = stNone;     // changed only by TVXNetworkSession::MoveState
  bool IsHost = false;             // stands for the server of the session
  bool IsLocal = false;            // stands for this process's own player
  Socket sock = 0;                 // the connection the slot owns; kept across a reset
  SockAddrIn Addr{};               // the peer's address
  bool Connected = false;          // the TCP connection is established
  TVXByteBuffer RecvBuf{RecvLen};  // received bytes not yet cut into frames
  std::int32_t RecvLen = 0;        // bytes in RecvBuf, kept by RecvBuf itself
  TVXByteBuffer SendBuf{SendLen};  // bytes waiting to be sent
  std::int32_t SendLen = 0;        // bytes in SendBuf, kept by SendBuf itself
  bool DeathTimer = false;         // the slot's timer (id = index + 1) runs
};

// ---------------------------------------------------------------------------------------------
// Protocol constants.

constexpr int kMaxSlots = 16;
constexpr int IOChunkSize = 1024;
constexpr std::uint32_t DeathTimeout = 3000;
// The most a client's connection may have waiting to be sent; a frame that would go beyond it
// ends the session. (Its application paces itself by SendLen long before that.)
constexpr std::size_t kMaxSendBacklog = std::size_t{1} << 20;
// A server paces what it relays to what each destination takes, as TCP paces one sender to its
// reader: while a destination has kRelayHighWater bytes or more waiting to be sent, the server
// stops reading from every player who has kRelaySenderShare bytes or more of that backlog, and
// reads them again, in turn, once the backlog has fallen below kRelayLowWater. A flood then runs
// at the pace of its slowest reader, nothing is lost or dropped on the way, and a player who
// has only a few lines in the backlog (a chatter beside the flood) is not held for it.
constexpr std::size_t kRelayHighWater = std::size_t{256} << 10;
constexpr std::size_t kRelayLowWater = std::size_t{64} << 10;
constexpr std::size_t kRelaySenderShare = std::size_t{32} << 10;
// A destination whose backlog stands at kRelayLowWater or more is watched: one that has taken
// less than kStallFloor bytes a second over the last kStallTimeout has stopped reading, and is
// cut; whoever was held for it reads again. What it has taken is what its peer acknowledged,
// where the platform tells it, and otherwise what its socket took from the backlog; it is looked
// at kStallSamples times in every kStallTimeout. So a reader that keeps taking 1 KB a second or
// more (averaged over 5 s) is never cut, however long a flood lasts, while one that stops is cut
// some 5 to 6 s later, well before the keep-alive limits would notice a vanished peer.
constexpr std::uint32_t kStallTimeout = 5000;
constexpr std::uint32_t kStallFloor = 1000;
constexpr int kStallSamples = 5;
// The most a server lets wait for one destination. Held senders keep it within the high-water
// mark and one read of every other slot beyond it, about 1.3 MiB; only notices piling up for a
// destination that reads nothing can pass it before its stall time.
constexpr std::size_t kMaxRelayBacklog = std::size_t{2} << 20;
// The most a slot's queue holds for the application, in Bytes. Beyond it a client drops what that
// player sends until the queue has drained to half of it: 4 MiB is some 20,000 to 50,000 typed
// lines, over half an hour at the window's ten lines a second.
constexpr std::size_t kMaxWaitingBytes = std::size_t{4} << 20;
// The same for a server, whose application takes every block for the server many times a second
// (every 20 ms in both server programs): beyond it the server stops reading from that player
// until the application has taken them. A player's lines to the server can then run at up to
// 200 MiB a second (some 1.5 million chat lines), and seven players at the bound hold 28 MiB.
constexpr std::size_t kMaxServerWaitingBytes = std::size_t{4} << 20;
// How long an accepted connection has to complete the negotiation before the server cuts it; a
// client whose connection stands gives the server as long to complete it. The negotiation takes
// some four round trips, but every segment lost on the way costs a retransmission timeout (about
// 1 s early in a connection), doubled when the same segment is lost again: on a LAN with 10 %
// loss 0.7 % of the negotiations took over 5 s, the longest 7.5 s.
constexpr std::uint32_t NegotiationTimeout = 10000;
// The longest JoinSession waits for a host name to resolve (the window waits with it).
constexpr unsigned kResolveTimeout = 2000;
// Negotiation timers are named by slot index + this; below it are the slot timers.
constexpr std::uintptr_t kNegotiationTimerBase = kMaxSlots + 1;
// A server's stall timers (kStallTimeout) are named by slot index + this.
constexpr std::uintptr_t kStallTimerBase = kNegotiationTimerBase + kMaxSlots;
// The debug log in memory: the first kLogHeadLines lines and the latest kLogTailLines are kept;
// in between, one line says how many were left out.
constexpr std::size_t kLogHeadLines = 20000;
constexpr std::size_t kLogTailLines = 100000;

// The error texts a client leaves for its application when its session ends without its asking
// (besides the connect error, the timeout and the two refusals of the negotiation).
// The connection to the server was closed, reset or broke.
constexpr const char* kDisconnectMessage = "#disconnect:(´・ω・｀)サーバーとの接続が切れたお";
// The server sent what the protocol does not allow.
constexpr const char* kProtocolMessage = "#protocol:(#^ω^)サーバーの言葉が通じないお";
// The address typed is neither an IPv4 address nor a host name that resolves.
constexpr const char* kAddressMessage = "#address:(´・ω・｀)そのアドレスもホスト名もわからないお";
// The connection did not stand, or the negotiation did not end, in time.
constexpr const char* kTimeoutMessage = "#timeout:( ^ω^)接続タイムアウトだお";

// ---------------------------------------------------------------------------------------------
// Failures as values.

// How far a session has come: a client's join step by step, or a server's.
enum class TVXSessionStep : std::uint8_t {
  kNone,         // no session: no host slot
  kOpening,      // server: OpenSession setting up the listener
  kServing,      // server: the session is open
  kResolving,    // client: the address being looked up
  kConnecting,   // client: the connection to the server not yet standing
  kNegotiating,  // client: connected, not yet let in
  kJoined,       // client: in the session
};

// What went wrong, one kind for each of the error texts (ErrorMessage) and one for a server
// whose session could not be opened, which leaves no text.
enum class TVXFailureKind : std::uint8_t {
  kNone,
  kSocket,      // a socket call failed: "#WSAERROR:", or OpenSession's listener
  kAddress,     // "#address:"
  kTimeout,     // "#timeout:"
  kPlayerMax,   // "#playermax:"
  kVersion,     // "#version:"
  kDisconnect,  // "#disconnect:"
  kProtocol,    // "#protocol:"
};

// A session that could not be opened or joined, or that ended without the application asking,
// as the values behind its ErrorMessage text: for programs that say it in words of their own.
struct TVXFailure {
  TVXFailureKind Kind = TVXFailureKind::kNone;
  std::int32_t SocketError = 0;                 // kSocket: the socket layer's error number
  TVXSessionStep Step = TVXSessionStep::kNone;  // how far the session had come
  std::string Call;  // kSocket: the failed call as the log names it ("bind(l_sock)"), if known
  bool operator==(const TVXFailure&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The session.

namespace testing {
struct SessionAccess;
}

class TVXNetworkSession {
 public:
  explicit TVXNetworkSession(Platform& platform);
  virtual ~TVXNetworkSession();
  TVXNetworkSession(const TVXNetworkSession&) = delete;
  TVXNetworkSession& operator=(const TVXNetworkSession&) = delete;

  // Application interface.
  void OpenSession(std::int32_t Count);
  void CloseSession();
  void JoinSession(const std::string& Address);
  void LeaveSession();
  void SendData(std::int32_t ID, std::int32_t Tag, const void* Data, std::int32_t Size);
  std::int32_t GetDataCount(std::int32_t ID);
  // Returns a new block with the oldest payload from that player (null when none or empty),
  // which the caller releases with ReleaseBlock. Size, when given, receives the payload's length.
  void* ReceiveData(std::int32_t ID, std::int32_t& Tag, std::int32_t* Size = nullptr);
  // Drops up to Count of the oldest blocks from that player without handing them out, for an
  // application that only counts them (the server's window); returns how many were dropped.
  std::int32_t DropData(std::int32_t ID, std::int32_t Count);
  // For a server whose application only counts the blocks its clients address to it: from now
  // on such a block is counted where it arrives and its bytes are not kept. GetDataCount and
  // DropData see it as before; ReceiveData hands it out as an empty block (null, Size 0, Tag 0).
  void CountServerData(bool Enable) { CountOnly = Enable; }
  bool IsPlayerReady(std::int32_t ID);
  std::string GetErrorMessage();
  // The failure behind the last error text (or behind a session that could not be opened), taken
  // as GetErrorMessage takes the text; Kind kNone when none waits.
  TVXFailure GetFailure();
  // How far the session has come now.
  TVXSessionStep GetSessionStep();
  // The bytes a client's connection to the server still has to send; 0 without one.
  std::int32_t GetSendBacklog();
  // This process's own player ID: 0 on a server, the ID the server gave on a client; -1 while
  // there is no own slot.
  std::int32_t GetLocalPlayerID();
  // How many blocks from the player with that ID a client has dropped, because its queue was
  // full (kMaxWaitingBytes), since the player's slot was claimed; 0 for an ID no slot bears.
  std::int64_t GetDroppedCount(std::int32_t ID);

  // The slot table as programs read it.
  bool IsServer();
  bool IsNegotiated(const TVXNetworkPlayer* player) const {
    return player != nullptr && player->State == stNegotiated;
  }
  TVXNetworkPlayer* GetPlayerByID(std::int32_t ID);

  // Whether the slot is still the one it was when watched: not reset since. Every reset of a
  // slot (claim or release) moves it on.
  struct SlotWatch {
    const TVXNetworkSession* session;
    int index;
    std::uint64_t epoch;
    bool Alive() const { return index >= 0 && session->Slots[index].Epoch == epoch; }
  };
  SlotWatch Watch(const TVXNetworkPlayer* player) const;

  // The log as the file gets it, in order: while nothing was left out, DebugLines itself.
  std::vector<std::string> LogLines() const;
  // The same lines, each ended by CR LF, in code page 932: the bytes of the log file.
  std::string LogFileBytes() const;
  // How many lines the log has let go of so far.
  std::uint64_t LogLinesLeftOut() const { return LinesLeftOut; }

 private:
  // The tests' one way to what is private here (testing/SessionAccess.h).
  friend struct testing::SessionAccess;

  // Fields: the session's own, which tests read and set through SessionAccess.
  // The log in memory, UTF-8, written at destruction. Once it holds kLogHeadLines +
  // kLogTailLines lines, the part after the head is a ring of the latest lines (LogLines()
  // gives them in order).
  std::vector<std::string> DebugLines;
  bool WriteDebug = false;                       // while true AddDebugLog records lines
  std::int32_t MaxPlayers = 0;                   // the session size of a server
  Socket l_sock = 0;                             // the server's listening socket
  SockAddrIn ListenAddr{};                       // the address l_sock is bound to
  TVXNetworkPlayer Players[kMaxSlots];           // the player table
  TVXNetworkBlockQueue* Queues[kMaxSlots] = {};  // Queues[k]: blocks received from slot k
  Endpoint WindowHandle = 0;                     // where socket and timer messages arrive
  std::string ErrorMessage;                      // pending error text for the application
  // The bounds in force: the constants above, or smaller ones that a test sets (the log's before
  // any line has been left out).
  std::size_t MaxWaitingBytes = kMaxWaitingBytes;
  std::size_t MaxServerWaitingBytes = kMaxServerWaitingBytes;
  std::size_t RelayHighWater = kRelayHighWater;
  std::size_t RelayLowWater = kRelayLowWater;
  std::uint32_t StallTimeout = kStallTimeout;
  std::uint32_t StallFloor = kStallFloor;
  std::size_t RelaySenderShare = kRelaySenderShare;
  std::size_t MaxRelayBacklog = kMaxRelayBacklog;
  std::size_t LogHeadLines = kLogHeadLines;
  std::size_t LogTailLines = kLogTailLines;

  // The design's operations on the debug log and the slot table, its senders and its event
  // handlers: the session's own steps, which tests drive through SessionAccess.
  void AddDebugLog(const std::string& text);
  std::int32_t CheckResult(const std::string& text, std::int32_t value);
  void InitServSet();
  void InitPlayer(TVXNetworkPlayer* player);
  TVXNetworkPlayer* AddPlayer();
  void DeletePlayer(TVXNetworkPlayer* player);
  std::int32_t GetPlayerArrayNumber(const TVXNetworkPlayer* player);
  std::uint8_t GetNewPlayerID();
  // The design's other lookups of the slot table, which only the session and its tests ask.
  TVXNetworkPlayer* GetHostPlayer();
  TVXNetworkPlayer* GetLocalPlayer();
  std::int32_t GetConnectedCount();
  TVXNetworkPlayer* GetPlayerBySocket(Socket s);

  // Frames and sending. Every sender returns whether the slot it queued on still stands
  // afterwards: a send failure resets the slot (and on a client every slot) underneath, and a
  // caller must then write nothing more into it.
  [[nodiscard]] bool SendShortPacket(TVXNetworkPlayer* player, std::uint8_t type,
                                     std::uint8_t code);
  [[nodiscard]] bool SendValuePacket(TVXNetworkPlayer* player, std::uint8_t type, std::uint8_t code,
                                     std::int32_t value);
  void ForceClose(TVXNetworkPlayer* player);
  void SuperGoodBye(TVXNetworkPlayer* player);
  void StartDeathTimer(TVXNetworkPlayer* player);
  // Sets one of the slot's timers; when the platform cannot, the slot is dropped, as a slot
  // without its timer would wait for ever ("SetTimer failed" and SuperGoodBye), and false.
  bool SetSlotTimer(TVXNetworkPlayer* player, std::uintptr_t id, std::uint32_t ms);

  // Receiving and the protocol: the frame at the front of the RecvBuf of the slot at index,
  // length bytes long and already checked whole (length field and footer), acted on by the
  // side this session plays and the frame's type; local is the session's own slot.
  void ProcessPacket(TVXNetworkPlayer* player, int index, TVXNetworkPlayer* local,
                     std::int32_t length);

  // Messages and events.
  void WndProc(TMessage& Message);
  void onWM_TIMER(std::uintptr_t TimerID);
  void onFD_READ(Socket s);
  void onFD_WRITE(Socket s);
  void onFD_ACCEPT();
  void onFD_CONNECT(const TMessage& Message);
  void onFD_CLOSE(Socket s);

  // The one way a slot's State changes: the move checked against kPlayerStateMoves.
  static void MoveState(TVXNetworkPlayer* player, TVXPlayerState to) {
    assert(IsLegalPlayerMove(player->State, to));
    player->State = to;
  }

  // Calls take(line) for each line of LogLines(), in order, without copying the log.
  template <typename Take>
  void VisitLogLines(Take&& take) const;

  // The sending path under SendShortPacket and SendValuePacket: the frame is queued on the slot
  // and offered to its socket at once.
  [[nodiscard]] bool QueueFrame(TVXNetworkPlayer* player, const std::uint8_t* frame,
                                std::size_t size);
  // QueueFrame with the player's slot index known. Its common case is kept here, where the relay
  // inlines it: nothing waits, and the socket takes the frame of one piece whole in one Send.
  // from is the slot index of the player whose frame it is (a relayed one), or -1 for the
  // session's own.
  [[nodiscard]] bool QueueFrameAt(TVXNetworkPlayer* player, int index, const std::uint8_t* frame,
                                  std::size_t size, int from = -1) {
    if (player->SendBuf.Empty() && size - 1 < static_cast<std::size_t>(IOChunkSize) &&
        size <= MaxRelayBacklog) {
      const int offered = static_cast<int>(size);
      const int sent = Net.Send(player->sock, frame, offered, 0);
      return sent == offered || FrameNotTakenWhole(player, index, frame, size, sent, from);
    }
    return QueueFrameSlow(player, index, frame, size, from);
  }
  // After the first Send of a frame took less than all of it: the rest offered, and what the
  // socket does not take kept in SendBuf.
  bool FrameNotTakenWhole(TVXNetworkPlayer* player, int index, const std::uint8_t* frame,
                          std::size_t size, int sent, int from);
  // QueueFrameAt when something waits already, the frame is of several pieces, or the bound is
  // near.
  bool QueueFrameSlow(TVXNetworkPlayer* player, int index, const std::uint8_t* frame,
                      std::size_t size, int from);
  // What the socket did not take of a frame (taken bytes of it did leave) joins SendBuf; false
  // when a send failure (taken < 0) ended the slot.
  bool KeepUnsent(TVXNetworkPlayer* player, int index, const std::uint8_t* frame, std::size_t size,
                  std::int64_t taken, int from);
  // Whose bytes wait in a slot's SendBuf: bytes joining it for the player at from (-1: the
  // session's own), and bytes taken from its front by the socket.
  void AddWaiting(int index, int from, std::size_t bytes);
  void TakeWaiting(int index, std::size_t bytes);
  // Whether a frame of size bytes may still join the slot's backlog: kMaxSendBacklog on a client,
  // MaxRelayBacklog on a server. When it may not, the slot is cut (CutForBacklog).
  bool BacklogHasRoom(TVXNetworkPlayer* player, int index, std::size_t size);
  // A peer that does not take what it is sent: one log line and SuperGoodBye; false.
  bool CutForBacklog(TVXNetworkPlayer* player, int index);
  void FlushSendBuffer(TVXNetworkPlayer* player);
  // Offers size bytes to the slot's socket, at most IOChunkSize per call, until all are taken or
  // the platform would block; the number taken, or -1 when a failed send ended the slot.
  std::int64_t OfferToSocket(TVXNetworkPlayer* player, std::int32_t index,
                             const std::uint8_t* bytes, std::size_t size);
  // What one Send of offered bytes took: the count, 0 when the socket would block (or took
  // nothing), -1 when the send failed and ended the slot.
  std::int64_t PieceTaken(TVXNetworkPlayer* player, std::int32_t index, int sent, int offered);
  // Cuts the whole frames at the front of the RecvBuf of the slot at index and hands each to
  // ProcessPacket.
  void ParseRecvBuffer(TVXNetworkPlayer* player, int index);
  // GetPlayerBySocket for the socket events, with the slot's index: the slot last found for a
  // socket number like it is tried first.
  TVXNetworkPlayer* FindPlayerBySocket(Socket s, int& index) {
    const int hint = SocketSlotHint[static_cast<std::size_t>(s) % kSocketHints];
    if (hint >= 0 && hint < kMaxSlots && Players[hint].Used && Players[hint].sock == s) {
      index = hint;
      return &Players[hint];
    }
    return SearchPlayerBySocket(s, index);
  }
  TVXNetworkPlayer* SearchPlayerBySocket(Socket s, int& index);
  // GetPlayerByID for the server's relay, which asks it for every frame: the slot last found
  // for the ID is tried first. Exact on a server only, where the IDs of the used slots are
  // unique (each comes from GetNewPlayerID); the slot's index is stored in index.
  TVXNetworkPlayer* GetServerPlayerByID(std::uint8_t ID, int& index) {
    const int hint = IdSlotHint[ID];
    if (hint >= 0 && hint < kMaxSlots && Players[hint].Used && Players[hint].ID == ID) {
      index = hint;
      return &Players[hint];
    }
    return FindServerPlayerByID(ID, index);
  }
  // Its way when the slot last found no longer holds the ID: the search, and the new hint.
  TVXNetworkPlayer* FindServerPlayerByID(std::uint8_t ID, int& index);

  void ReleaseJoinSlots();
  bool ResolveAddress(const std::string& Address, std::uint32_t& addr);
  // A client's reset of all sixteen slots, with the per-slot lines left out of the log.
  void ResetAllSlotsQuietly();
  // DeletePlayer on the first count slots with the log paused, and one line for them all.
  void DeleteSlotsQuietly(std::int32_t count);
  // Serves the listener again when a connection was left waiting for a free slot.
  void ServeListenerAgain();

  // The negotiation deadline of an accepted connection on a server, and of the connection to the
  // server on a client (timer kNegotiationTimerBase + index).
  bool StartNegotiationTimer(TVXNetworkPlayer* player);
  void StopNegotiationTimer(int index);
  void onNegotiationTimer(int index);

  // A server reads no more from a player while the queue of what it sent the server is over
  // MaxServerWaitingBytes; it reads again once the application has taken blocks from it. While
  // held, the socket is registered for its close (and FD_WRITE) only, so that a player who goes
  // meanwhile is seen leaving at once. HoldReadingWhileBehind holds it when the queue is past
  // the bound and says whether it is held.
  // A server also holds a player's reading while a destination it sent frames to is behind (the
  // relay's pacing, above): HeldFor names those destinations.
  bool HoldReadingWhileBehind(int index) {
    if (Slots[index].Hold == ReadHold::kHeld) return true;
    return (Slots[index].HeldFor != 0 || Queues[index]->Bytes >= MaxServerWaitingBytes) &&
           HoldReading(index);
  }
  // Holds a server's reading of the slot (false on a client, which never holds).
  bool HoldReading(int index);
  // Reads the slot again, unless something still holds it.
  void ResumeReading(int index);

  // The relay's pacing on a server. After frames from the player at from were queued for the
  // destination at to: holds from while to is at its high-water mark and from has its share of
  // that backlog or more.
  void PaceRelay(int from, int to) {
    if (Players[to].SendBuf.Size() >= RelayHighWater &&
        Slots[to].WaitingFrom[from] >= RelaySenderShare)
      HoldFor(from, to);
  }
  void HoldFor(int from, int to);
  // The backlog of the slot has grown to RelayLowWater or more: its stall timer starts, unless
  // it runs. False when the timer could not be set and the slot was cut for it.
  bool WatchStall(TVXNetworkPlayer* player, int index);
  // How much the slot's reader has taken so far, by the measure its stall watch began with.
  std::int64_t StallProgress(int index);
  // The stall timer's period: kStallSamples looks in every StallTimeout.
  std::uint32_t StallLookMs() const {
    return std::max<std::uint32_t>(StallTimeout / kStallSamples, 1);
  }
  // The backlog has fallen below RelayLowWater: the stall timer stops and the players held for
  // the slot read again, in turn.
  void BacklogDrained(int index);
  void ReleaseHeld(int index);
  void onStallTimer(int index);
  // A slot being reset: its stall timer stops, whoever it held reads again, and it waits for
  // nobody any more.
  void EndPacing(int index);

  // What ProcessPacket hands a frame to, by the side this session plays and the frame's type.
  // Each takes the frame at the front of the slot's RecvBuf, length bytes long.
  // One log line, then SuperGoodBye on the slot that delivered the frame (on a client, with the
  // protocol text left for the application).
  void RefuseFrame(TVXNetworkPlayer* player, const std::string& text);
  void RefuseFrame(TVXNetworkPlayer* player, const char* text);
  // RefuseFrame with the protocol error's text before what (a header or footer error), or
  // before the data frame's label ("0A" or "0B" and the code).
  void RefuseProtocol(TVXNetworkPlayer* player, const char* what);
  void RefuseData(TVXNetworkPlayer* player, const char* type, std::uint8_t code);
  // Server: ClientRequest.
  void AnswerRequest(TVXNetworkPlayer* player, std::uint8_t code, std::int32_t length);
  // Server: npThankyou, the newcomer announced and let in.
  void AdmitNewcomer(TVXNetworkPlayer* player);
  // Client: ServerResponse.
  void TakeResponse(TVXNetworkPlayer* player, std::uint8_t code, std::int32_t length);
  // Client: npPlayerInfo, one player already there (id >= 1) or the end of the list.
  void TakePlayerInfo(TVXNetworkPlayer* player, TVXNetworkPlayer* local, std::int32_t id);
  // Client: npPlayerMax and npVersionMismatch, the log line, the error text and the end.
  void TakeRefusal(TVXNetworkPlayer* player, TVXFailureKind kind, const std::string& text,
                   const std::string& error);
  // Client: JoinNotice and LeaveNotice.
  void ApplyNotice(std::uint8_t type, std::uint8_t code);
  // Client: whether another used slot bears the ID of the slot at index; a departed player's
  // slot bearing id released, as the ID is given out again.
  bool IdHeldByAnother(int index) const;
  void ReleaseDeparted(std::uint8_t id);
  // Server: ClientNotice from a negotiated client.
  // index is the player's slot index, local the server's own slot.
  void FileOrRelayClientData(TVXNetworkPlayer* player, int index, TVXNetworkPlayer* local,
                             std::uint8_t code, std::int32_t length);
  // Client: ServerNotice.
  void FileServerData(TVXNetworkPlayer* player, std::uint8_t code, std::int32_t length);

  // Server: what each client has been told of the other players. A client may address any
  // player it was told of (in its player list or a JoinNotice); a line it sent to one that
  // has left since, before the LeaveNotice reached it, is dropped rather than taken for a
  // protocol error, or relayed to a newcomer given the same ID. Until the client is told of a
  // new player with that ID, a frame for the ID can only have been meant for the departed
  // player; once it is told, the frames it had sent by then (the bytes that have come from it
  // so far, read or waiting) still are, and the mark lasts until the first frame past them or
  // until its slot is reset.
  void TellJoined(int index, std::uint8_t id);
  void TellLeft(int index, std::uint8_t id);
  void DropInFlight(int index, std::uint8_t id);
  void EndInFlight(int index, std::uint8_t id);
  // Server: a newcomer that has just been let in hears of the players admitted, and of those
  // gone, since its player list was made.
  void CatchUpNewcomer(TVXNetworkPlayer* player);
  // Client: the session ends without the application asking; error is the text it is left,
  // kind and step the values behind it.
  void NoteEnd(TVXFailureKind kind, TVXSessionStep step, const char* error);
  // The text and the values of a failure, both pending for the application.
  void Fail(TVXFailureKind kind, TVXSessionStep step, const std::string& text,
            std::int32_t socket_error = 0, const char* call = "");

  // After the application took blocks from the slot's queue: reading or filing goes on.
  void BlocksTaken(int index);
  // A client files a block from a player in its queue, or drops it while that queue is full.
  void FileForWindow(int index, std::int32_t tag, const std::uint8_t* data, std::int32_t size);
  void EndDropping(int index);

  // The debug log past its bound: a line goes into the ring of the latest ones.
  void AddToLogTail(std::string line);

  Platform& Net;
  // What the session keeps for a slot besides the TVXNetworkPlayer fields, all in one record:
  // a reset of the slot (InitPlayer) is one assignment of a fresh record with the epoch moved on.
  enum class ReadHold : std::uint8_t { kNone, kHeld, kResumed };
  struct SlotRecord {
    std::uint64_t Epoch = 0;          // moved on by every reset of the slot
    bool NegotiationTimer = false;    // the slot's negotiation timer runs
    ReadHold Hold = ReadHold::kNone;  // whether its reading is held
    bool Dropping = false;            // the slot's blocks are being dropped
    std::uint64_t Dropped = 0;        // blocks dropped since dropping began
    std::int64_t DroppedInAll = 0;    // blocks dropped since the slot was claimed
    std::int64_t Counted = 0;         // blocks counted for the application
    bool Departed = false;            // client: the player left; its queue waits to be taken
    std::uint16_t ToldOf = 0;         // server: IDs (bits) the slot's client knows are in
    std::uint16_t InFlight = 0;       // server: IDs it knew of that have left since
    std::uint64_t InFlightDropped[kMaxSlots] = {};  // frames dropped per such ID
    // Per such ID: the end, in the bytes received from the slot, of the frames that can only be
    // meant for the player who left (every frame while no one else bears the ID).
    std::int64_t InFlightUntil[kMaxSlots] = {};
    std::int64_t Received = 0;  // bytes received from the slot's socket
    std::uint16_t HeldFor = 0;  // server: destinations (bits) whose backlog holds its reading
    std::uint16_t Holding = 0;  // server: players (bits) held for this slot's backlog
    bool StallTimer = false;    // server: the backlog is at RelayLowWater or more, timed
    bool StallByAck = false;    // the stall watch measures what the peer acknowledged
    // What the reader had taken at the watch's last kStallSamples looks, by look number.
    std::int64_t StallSamples[kStallSamples] = {};
    std::uint32_t StallLooks = 0;
    std::int64_t Flushed = 0;  // bytes the socket has taken from SendBuf
    // Whose bytes wait in SendBuf, front first: runs of one sender's bytes (from -1 for the
    // session's own), Runs[RunHead] at the front; and each player's total among them.
    struct WaitingRun {
      std::int8_t from;
      std::uint32_t bytes;
    };
    std::vector<WaitingRun> Runs{};
    std::size_t RunHead = 0;
    std::uint32_t WaitingFrom[kMaxSlots] = {};
  };
  SlotRecord Slots[kMaxSlots];

  // The timers a slot runs, named by its index: the design's slot timer (the death timer, and
  // the client's connect timer) and the negotiation timer.
  static std::uintptr_t SlotTimerId(int index) { return static_cast<std::uintptr_t>(index) + 1; }
  static std::uintptr_t NegotiationTimerId(int index) {
    return kNegotiationTimerBase + static_cast<std::uintptr_t>(index);
  }
  // The slot index a timer ID names, or -1 when it names no slot's timer of that kind.
  static int SlotOfTimer(std::uintptr_t id) {
    return id >= 1 && id <= kMaxSlots ? static_cast<int>(id - 1) : -1;
  }
  static int SlotOfNegotiationTimer(std::uintptr_t id) {
    return id >= kNegotiationTimerBase && id < kNegotiationTimerBase + kMaxSlots
               ? static_cast<int>(id - kNegotiationTimerBase)
               : -1;
  }
  static std::uintptr_t StallTimerId(int index) {
    return kStallTimerBase + static_cast<std::uintptr_t>(index);
  }
  static int SlotOfStallTimer(std::uintptr_t id) {
    return id >= kStallTimerBase && id < kStallTimerBase + kMaxSlots
               ? static_cast<int>(id - kStallTimerBase)
               : -1;
  }

  std::int8_t IdSlotHint[256] = {};  // server: the slot GetServerPlayerByID last found per ID
  static constexpr std::size_t kSocketHints = 64;
  std::int8_t SocketSlotHint[kSocketHints] = {};  // the slot FindPlayerBySocket last found
  bool AcceptPending = false;      // a connection was left waiting because the table was full
  bool Leaving = false;            // client: LeaveSession is ending the session
  bool CountOnly = false;          // server: blocks for its own ID are only counted
  std::uint8_t ReleaseTurn = 0;    // server: the held player that reads first at the next release
  std::size_t RingHead = 0;        // lines kept at the head, once the ring is in use
  std::size_t RingSize = 0;        // lines in the ring; 0 while it is not in use
  std::size_t LogTailNext = 0;     // ring index of the oldest tail line
  std::uint64_t LinesLeftOut = 0;  // lines the ring has let go
  TVXFailure Failure;              // the values behind ErrorMessage, pending as the text is
};

// The text of a debug log line: "<clock>[ms]\t<text>".
std::string FormatLogLine(std::uint32_t clock, const std::string& text);

// The log file's bytes: every line as code page 932, followed by CR LF. A character that has no
// code page 932 form is written as '?', so no line is lost.
std::string EncodeLogFile(const std::vector<std::string>& lines);

}  // namespace vexlo
