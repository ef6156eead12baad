// The session's frames on their way: queued and sent, received and cut out.
#include <algorithm>

#include "ByteOrder.h"
#include "SessionInternal.h"
#include "VXNetworkLibrary.h"

namespace vexlo {

// ---------------------------------------------------------------------------------------------
// Frames and sending.
//
// The layout of a frame is in Frame.h.
//
// Queuing a frame sends at once, and a send failure ends the slot with SuperGoodBye, which on a
// server queues leave notices on other slots (whose sends may fail in turn) and on a client
// resets every slot. So every step that queues a frame asks afterwards whether its slot still
// stands (the senders' result) before it writes anything more into it.

bool TVXNetworkSession::SendShortPacket(TVXNetworkPlayer* player, std::uint8_t type,
                                        std::uint8_t code) {
  std::uint8_t frame[kShortFrameSize];
  WriteFrameEnds(frame, sizeof frame, type, code);
  return QueueFrame(player, frame, sizeof frame);
}

bool TVXNetworkSession::SendValuePacket(TVXNetworkPlayer* player, std::uint8_t type,
                                        std::uint8_t code, std::int32_t value) {
  std::uint8_t frame[kValueFrameSize];
  WriteFrameEnds(frame, sizeof frame, type, code);
  PutI32(frame + kFrameValueAt, value);
  return QueueFrame(player, frame, sizeof frame);
}

bool TVXNetworkSession::QueueFrame(TVXNetworkPlayer* player, const std::uint8_t* frame,
                                   std::size_t size) {
  const int index = SlotOf(Players, player);
  return index >= 0 && QueueFrameAt(player, index, frame, size);
}

bool TVXNetworkSession::FrameNotTakenWhole(TVXNetworkPlayer* player, int index,
                                           const std::uint8_t* frame, std::size_t size, int sent,
                                           int from) {
  std::int64_t taken = PieceTaken(player, index, sent, static_cast<int>(size));
  if (taken > 0) {
    const std::int64_t more = OfferToSocket(player, index, frame + taken, size - taken);
    taken = more < 0 ? -1 : taken + more;
  }
  return KeepUnsent(player, index, frame, size, taken, from);
}

bool TVXNetworkSession::QueueFrameSlow(TVXNetworkPlayer* player, int index,
                                       const std::uint8_t* frame, std::size_t size, int from) {
  if (player->SendBuf.Size() + size > std::min(kMaxSendBacklog, MaxRelayBacklog) &&
      !BacklogHasRoom(player, index, size))
    return false;
  if (player->SendBuf.Empty()) {
    // Nothing waits: the frame is offered from where it is, in the same pieces FlushSendBuffer
    // would offer from SendBuf, and only what the platform does not take is copied there.
    return KeepUnsent(player, index, frame, size, OfferToSocket(player, index, frame, size), from);
  }
  const SlotWatch watch{this, index, Slots[index].Epoch};
  player->SendBuf.Append(frame, size);
  AddWaiting(index, from, size);
  FlushSendBuffer(player);
  if (!watch.Alive()) return false;
  if (player->SendBuf.Size() >= RelayLowWater && !Slots[index].StallTimer)
    return WatchStall(player, index);
  return true;
}

bool TVXNetworkSession::KeepUnsent(TVXNetworkPlayer* player, int index, const std::uint8_t* frame,
                                   std::size_t size, std::int64_t taken, int from) {
  if (taken < 0) return false;
  const auto done = static_cast<std::size_t>(taken);
  if (done == size) return true;
  player->SendBuf.Append(frame + done, size - done);
  AddWaiting(index, from, size - done);
  if (player->SendBuf.Size() >= RelayLowWater && !Slots[index].StallTimer)
    return WatchStall(player, index);
  return true;
}

VX_COLD bool TVXNetworkSession::BacklogHasRoom(TVXNetworkPlayer* player, int index,
                                               std::size_t size) {
  const std::size_t bound = IsServer() ? MaxRelayBacklog : kMaxSendBacklog;
  return player->SendBuf.Size() + size <= bound || CutForBacklog(player, index);
}

// The peer has stopped taking what it is sent. Holding on for it would let one connection grow
// the process's memory without end (or, on a server, hold everyone who writes to it), so it is
// treated like a failed send.
VX_COLD bool TVXNetworkSession::CutForBacklog(TVXNetworkPlayer* player, int index) {
  AddDebugLog("【警告】送信待ちのデータが多すぎるので切断しました！(" + Num(index) + ")");
  SuperGoodBye(player);
  return false;
}

void TVXNetworkSession::AddWaiting(int index, int from, std::size_t bytes) {
  SlotRecord& slot = Slots[index];
  if (slot.RunHead < slot.Runs.size() && slot.Runs.back().from == from) {
    slot.Runs.back().bytes += static_cast<std::uint32_t>(bytes);
  } else {
    slot.Runs.push_back({static_cast<std::int8_t>(from), static_cast<std::uint32_t>(bytes)});
  }
  if (from >= 0) slot.WaitingFrom[from] += static_cast<std::uint32_t>(bytes);
}

void TVXNetworkSession::TakeWaiting(int index, std::size_t bytes) {
  SlotRecord& slot = Slots[index];
  while (bytes > 0 && slot.RunHead < slot.Runs.size()) {
    SlotRecord::WaitingRun& run = slot.Runs[slot.RunHead];
    const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, run.bytes));
    run.bytes -= part;
    bytes -= part;
    if (run.from >= 0) slot.WaitingFrom[run.from] -= part;
    if (run.bytes == 0) ++slot.RunHead;
  }
  assert(bytes == 0);  // every byte of SendBuf belongs to a run
  if (slot.RunHead == slot.Runs.size()) {
    slot.Runs.clear();
    slot.RunHead = 0;
  } else if (slot.RunHead >= 256 && 2 * slot.RunHead >= slot.Runs.size()) {
    slot.Runs.erase(slot.Runs.begin(),
                    slot.Runs.begin() + static_cast<std::ptrdiff_t>(slot.RunHead));
    slot.RunHead = 0;
  }
}

void TVXNetworkSession::FlushSendBuffer(TVXNetworkPlayer* player) {
  const int index = Watch(player).index;
  if (index < 0 || player->SendLen == 0) return;
  const std::int64_t taken = OfferToSocket(player, index, player->SendBuf.Front(),
                                           static_cast<std::size_t>(player->SendLen));
  if (taken <= 0) return;
  player->SendBuf.Consume(static_cast<std::size_t>(taken));
  TakeWaiting(index, static_cast<std::size_t>(taken));
  Slots[index].Flushed += taken;
  if (player->SendBuf.Size() < RelayLowWater &&
      (Slots[index].StallTimer || Slots[index].Holding != 0))
    BacklogDrained(index);
}

std::int64_t TVXNetworkSession::OfferToSocket(TVXNetworkPlayer* player, std::int32_t index,
                                              const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int offered = static_cast<int>(std::min<std::size_t>(size - done, IOChunkSize));
    const std::int64_t taken =
        PieceTaken(player, index, Net.Send(player->sock, bytes + done, offered, 0), offered);
    if (taken < 0) return -1;
    if (taken == 0) break;
    done += static_cast<std::size_t>(taken);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TVXNetworkSession::PieceTaken(TVXNetworkPlayer* player, std::int32_t index, int sent,
                                           int offered) {
  if (sent < 0) {
    const int error = Net.GetLastError();
    if (error == kWouldBlock) return 0;  // FD_WRITE resumes
    AddDebugLog("Send(" + Num(index) + ") ErrorCode:" + Num(error));
    SuperGoodBye(player);
    return -1;
  }
  // A socket that takes nothing without reporting would-block is waited on like one that
  // would block, rather than offered the same bytes in a tight loop.
  return std::min(sent, offered);
}

void TVXNetworkSession::onFD_WRITE(Socket s) {
  TVXNetworkPlayer* player = GetPlayerBySocket(s);
  if (player == nullptr) return;
  if (player->SendLen != 0) FlushSendBuffer(player);
}

void TVXNetworkSession::ForceClose(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("ForceClose[" + Num(index) + "]");
  if (index < 0) {
    AddDebugLog(kAlreadyReset);
    return;
  }
  const std::string name = "sock[" + Num(index) + "]";
  CheckResult("shutdown(" + name + ",SD_SEND)", Net.Shutdown(player->sock, kShutSend));
  std::uint8_t discard[IOChunkSize];
  while (Net.Recv(player->sock, discard, IOChunkSize, 0) > 0) {
  }
  CheckResult("shutdown(" + name + ",SD_BOTH)", Net.Shutdown(player->sock, kShutBoth));
  CheckResult("closesocket(" + name + ")", Net.CloseSocket(player->sock));
}

void TVXNetworkSession::SuperGoodBye(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("SuperGoodBye[" + Num(index) + "]");
  if (index < 0) {
    AddDebugLog(kAlreadyReset);
    AddDebugLog("->SuperGoodBye[" + Num(index) + "]");
    return;
  }
  const std::uint8_t departed = player->ID;
  const TVXSessionStep step = GetSessionStep();  // a client's, before its slots are reset
  ForceClose(player);
  DeletePlayer(player);
  if (IsServer()) {
    for (int i = 0; i < kMaxSlots; ++i) {
      if (!IsNegotiated(&Players[i])) continue;
      TellLeft(i, departed);
      // A failed notice ends that slot too (and notifies in turn); the loop just goes on.
      (void)SendShortPacket(&Players[i], LeaveNotice, departed);
    }
    ServeListenerAgain();
  } else {
    ResetAllSlotsQuietly();
    NoteEnd(TVXFailureKind::kDisconnect, step, kDisconnectMessage);
  }
  AddDebugLog("->SuperGoodBye[" + Num(index) + "]");
}

void TVXNetworkSession::ResetAllSlotsQuietly() {
  for (int i = 0; i < kMaxSlots; ++i) EndDropping(i);
  DeleteSlotsQuietly(kMaxSlots);
}

void TVXNetworkSession::DeleteSlotsQuietly(std::int32_t count) {
  AddDebugLog("WriteDebug:=False;");
  WriteDebug = false;
  for (int i = 0; i < std::min(count, kMaxSlots); ++i) DeletePlayer(&Players[i]);
  WriteDebug = true;
  AddDebugLog("WriteDebug:=True;");
  AddDebugLog("DeletePlayer[0-" + Num(count - 1) + "]");
}

void TVXNetworkSession::StartDeathTimer(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("StartDeathTimer(" + Num(index) + ")");
  if (index < 0) return;
  player->DeathTimer = true;
  (void)SetSlotTimer(player, SlotTimerId(index), DeathTimeout);
}

bool TVXNetworkSession::SetSlotTimer(TVXNetworkPlayer* player, std::uintptr_t id,
                                     std::uint32_t ms) {
  if (Net.SetTimer(WindowHandle, id, ms) != 0) return true;
  AddDebugLog("【注意】SetTimerに失敗しました！");
  SuperGoodBye(player);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void TVXNetworkSession::onFD_READ(Socket s) {
  int index = -1;
  TVXNetworkPlayer* player = FindPlayerBySocket(s, index);
  if (player == nullptr) return;
  // Not read while held: the socket reports again only once it is read, and ResumeReading posts
  // the report that starts it again.
  if (HoldReadingWhileBehind(index)) return;
  if (Slots[index].Hold == ReadHold::kResumed) {
    // Whole frames left over from before the hold come first.
    Slots[index].Hold = ReadHold::kNone;
    const SlotWatch watch{this, index, Slots[index].Epoch};
    ParseRecvBuffer(player, index);
    if (!watch.Alive() || Slots[index].Hold == ReadHold::kHeld) return;
  }
  // Received straight onto the end of RecvBuf; kept there only once the call has succeeded.
  std::uint8_t* tail = player->RecvBuf.Reserve(IOChunkSize);
  const int received = Net.Recv(player->sock, tail, IOChunkSize, 0);
  if (received < 0) {
    const int error = Net.GetLastError();
    if (error == kWouldBlock) {
      AddDebugLog("Recv(" + Num(index) + ") Error:WSAEWOULDBLOCK");
      return;
    }
    AddDebugLog("Recv(" + Num(index) + ") ErrorCode:" + Num(error));
    SuperGoodBye(player);
    return;
  }
  player->RecvBuf.Commit(static_cast<std::size_t>(std::min(received, IOChunkSize)));
  Slots[index].Received += std::min(received, IOChunkSize);
  ParseRecvBuffer(player, index);
}

void TVXNetworkSession::ParseRecvBuffer(TVXNetworkPlayer* player, int index) {
  const SlotWatch watch{this, index, Slots[index].Epoch};
  // The session's own slot is found once for all the frames cut out here: on a server it stays
  // as it is, and a client never becomes a server.
  TVXNetworkPlayer* const local = GetLocalPlayer();
  // A server's common frame, a negotiated client's line for another negotiated player (and not
  // for an ID whose last holder left while the line was on its way) or for the server itself
  // while it only counts them, is relayed (or counted) where it lies, without the general
  // dispatch: what ProcessPacket would do with it, and nothing else. Such frames are consumed
  // together, when the run of them ends (done: their bytes at RecvBuf's front).
  const bool relaying = local != nullptr && local->IsHost && player->State == stNegotiated;
  std::size_t done = 0;
  while (static_cast<std::size_t>(player->RecvLen) - done >= kShortFrameSize) {
    std::uint8_t* frame = player->RecvBuf.Front() + done;
    const std::int32_t length = FrameLength(frame);
    if (length < kShortFrameSize) return RefuseProtocol(player, "ヘッダエラー！(");
    if (static_cast<std::size_t>(length) > static_cast<std::size_t>(player->RecvLen) - done)
      break;  // the rest of the frame is still on its way
    if (!FrameHasFooter(frame, static_cast<std::size_t>(length)))
      return RefuseProtocol(player, "フッダエラー！(");
    if (relaying && FrameType(frame) == ClientNotice && length >= kDataFrameOverhead) {
      const std::uint8_t code = FrameCode(frame);
      if (code == local->ID && CountOnly) {
        ++Slots[index].Counted;
        done += static_cast<std::size_t>(length);
        continue;
      }
      int to = -1;
      TVXNetworkPlayer* destination = code == local->ID ? nullptr : GetServerPlayerByID(code, to);
      if (IsNegotiated(destination) &&
          (code >= kMaxSlots || (Slots[index].InFlight >> code & 1u) == 0)) {
        SetFrameTypeAndCode(frame, ServerNotice, player->ID);
        if (QueueFrameAt(destination, to, frame, static_cast<std::size_t>(length), index)) {
          PaceRelay(index, to);
        } else if (!watch.Alive()) {
          return;  // the destination's end, told to this player, ended this slot too
        }
        done += static_cast<std::size_t>(length);
        if (Slots[index].HeldFor != 0) break;  // held for the destination: the rest waits
        continue;
      }
    }
    // Any other frame: the run before it is consumed, and it takes the general way.
    if (done > 0) {
      player->RecvBuf.Consume(done);
      done = 0;
    }
    ProcessPacket(player, index, local, length);
    if (!watch.Alive()) return;  // the frame's processing ended this slot
    player->RecvBuf.Consume(static_cast<std::size_t>(length));
    if (HoldReadingWhileBehind(index)) return;  // the rest waits until the window has caught up
  }
  if (done > 0) {
    player->RecvBuf.Consume(done);
    (void)HoldReadingWhileBehind(index);
  }
}

bool TVXNetworkSession::HoldReading(int index) {
  if (!IsServer()) return false;
  Slots[index].Hold = ReadHold::kHeld;
  // While held, the socket reports only its end (and room to send): a player who goes is seen
  // going at once, not after the backlog it left unread has been worked through, which is
  // dropped with it.
  (void)Net.AsyncSelect(Players[index].sock, WindowHandle, kSocketMessage, kFdWrite | kFdClose);
  return true;
}

void TVXNetworkSession::ResumeReading(int index) {
  if (Slots[index].Hold != ReadHold::kHeld || Slots[index].HeldFor != 0 ||
      Queues[index]->Bytes >= MaxServerWaitingBytes)
    return;
  Slots[index].Hold = ReadHold::kResumed;
  (void)Net.AsyncSelect(Players[index].sock, WindowHandle, kSocketMessage,
                        kFdRead | kFdWrite | kFdClose);
  Net.PostMessage(WindowHandle, kSocketMessage, static_cast<std::uintptr_t>(Players[index].sock),
                  MakeSelectLParam(kFdRead, 0));
}

// ---------------------------------------------------------------------------------------------
// The relay's pacing (see kRelayHighWater).
//
// A destination's backlog is what its socket has not taken yet (SendBuf), and the session knows
// whose bytes it holds. A player whose frame leaves it at RelayHighWater or more, with
// RelaySenderShare bytes or more of it the player's own, is held: its frames stay unread, in
// its socket and at the front of its RecvBuf, while the destination works the backlog off. So
// the players who fill a backlog wait for it, and one with a line or two in it goes on; what
// those add stays small beside the high-water mark (RelaySenderShare and one frame each at
// most). The backlog reaching RelayLowWater starts the destination's stall timer, which looks
// every second at what the reader has taken (kStallFloor); falling below it stops the timer and
// lets the held players read again. Held players are let go in turn: the one after the player that
// went first last time goes first, so no flooder always gets the room a release makes.

namespace {
constexpr std::uint16_t Bit(int index) {
  return static_cast<std::uint16_t>(1u << index);
}
}  // namespace

void TVXNetworkSession::HoldFor(int from, int to) {
  Slots[to].Holding |= Bit(from);
  Slots[from].HeldFor |= Bit(to);
}

bool TVXNetworkSession::WatchStall(TVXNetworkPlayer* player, int index) {
  if (!IsServer()) return true;  // a client's backlog has only its bound
  if (!SetSlotTimer(player, StallTimerId(index), StallLookMs())) return false;
  SlotRecord& slot = Slots[index];
  slot.StallTimer = true;
  const std::int64_t acknowledged = Net.BytesAcknowledged(player->sock);
  slot.StallByAck = acknowledged >= 0;
  std::fill(std::begin(slot.StallSamples), std::end(slot.StallSamples),
            slot.StallByAck ? acknowledged : slot.Flushed);
  slot.StallLooks = 0;
  return true;
}

std::int64_t TVXNetworkSession::StallProgress(int index) {
  const SlotRecord& slot = Slots[index];
  if (!slot.StallByAck) return slot.Flushed;
  // A count that cannot be read any more is no progress.
  const std::int64_t acknowledged = Net.BytesAcknowledged(Players[index].sock);
  return acknowledged >= 0
             ? acknowledged
             : slot.StallSamples[(slot.StallLooks + kStallSamples - 1) % kStallSamples];
}

void TVXNetworkSession::BacklogDrained(int index) {
  if (Slots[index].StallTimer) {
    Slots[index].StallTimer = false;
    Net.KillTimer(WindowHandle, StallTimerId(index));
  }
  ReleaseHeld(index);
}

void TVXNetworkSession::ReleaseHeld(int index) {
  const std::uint16_t held = Slots[index].Holding;
  if (held == 0) return;
  Slots[index].Holding = 0;
  const int first = ReleaseTurn;
  bool turned = false;
  for (int k = 0; k < kMaxSlots; ++k) {
    const int s = (first + k) % kMaxSlots;
    if ((held & Bit(s)) == 0) continue;
    if (!turned) {
      ReleaseTurn = static_cast<std::uint8_t>((s + 1) % kMaxSlots);
      turned = true;
    }
    Slots[s].HeldFor &= static_cast<std::uint16_t>(~Bit(index));
    ResumeReading(s);
  }
}

void TVXNetworkSession::onStallTimer(int index) {
  SlotRecord& slot = Slots[index];
  if (!slot.StallTimer) {  // it outlived the backlog it was started for
    Net.KillTimer(WindowHandle, StallTimerId(index));
    return;
  }
  // The sample of kStallSamples looks ago is replaced by this one; the watch judges once a
  // whole StallTimeout has been looked at.
  const std::int64_t taken = StallProgress(index);
  std::int64_t& sample = slot.StallSamples[slot.StallLooks % kStallSamples];
  const std::int64_t over_stall_time = taken - sample;
  sample = taken;
  ++slot.StallLooks;
  if (slot.StallLooks < static_cast<std::uint32_t>(kStallSamples) ||
      over_stall_time >= std::int64_t{StallFloor} * StallTimeout / 1000)
    return;  // still reading, or not watched for long enough yet: the timer goes on
  Net.KillTimer(WindowHandle, StallTimerId(index));
  slot.StallTimer = false;
  (void)CutForBacklog(&Players[index], index);
}

void TVXNetworkSession::EndPacing(int index) {
  if (Slots[index].StallTimer) {
    Slots[index].StallTimer = false;
    Net.KillTimer(WindowHandle, StallTimerId(index));
  }
  for (auto& slot : Slots) slot.Holding &= static_cast<std::uint16_t>(~Bit(index));
  ReleaseHeld(index);
}

// While a player's queue is over MaxWaitingBytes, what it sends is dropped and counted; the
// queue takes blocks again once the window has taken it down to half of that. One line is
// logged when dropping begins and one, with the count, when it ends.
void TVXNetworkSession::FileForWindow(int index, std::int32_t tag, const std::uint8_t* data,
                                      std::int32_t size) {
  if (!Slots[index].Dropping && Queues[index]->Bytes < MaxWaitingBytes) {
    Queues[index]->PushBlock(tag, data, size);
    return;
  }
  if (!Slots[index].Dropping) {
    Slots[index].Dropping = true;
    AddDebugLog("【注意】受信待ちのデータが多すぎるので、届いたデータを捨てています！(" +
                Num(index) + ")");
  }
  ++Slots[index].Dropped;
  ++Slots[index].DroppedInAll;
}

void TVXNetworkSession::EndDropping(int index) {
  if (!Slots[index].Dropping) return;
  AddDebugLog("【注意】受信待ちのデータが減ったので、受け取りを再開しました。捨てたデータ:" +
              Num(static_cast<long long>(Slots[index].Dropped)) + "個(" + Num(index) + ")");
  Slots[index].Dropping = false;
  Slots[index].Dropped = 0;
}

}  // namespace vexlo
