// The session's protocol: the negotiation, the notices and the data frames, on either side.
#include <algorithm>

#include "ByteOrder.h"
#include "SessionInternal.h"
#include "VXNetworkLibrary.h"

namespace vexlo {

// ---------------------------------------------------------------------------------------------
// The protocol.
//
// A client's negotiation, answered by the server step by step:
//   npHello            -> ServerResponse 0, value = the client's new ID    (or 16: session full)
//   npVersion, value 1 -> ServerResponse 1                                 (or 17: other version)
//   npPlayerInfo       -> ServerResponse 2 per negotiated player (value = its ID), then value 0
//   npThankyou         -> JoinNotice(new ID) to every negotiated player, then ServerResponse 3
// After that data flows: ClientNotice (code = destination ID) from a client, relayed by the
// server as ServerNotice (code = source ID); data for the server's own ID stays on the server.
// The server announces departures with LeaveNotice (code = the departed ID).

void TVXNetworkSession::ProcessPacket(TVXNetworkPlayer* player, int index, TVXNetworkPlayer* local,
                                      std::int32_t length) {
  const bool server = local != nullptr && local->IsHost;  // IsServer()
  const std::uint8_t type = FrameType(player->RecvBuf.Front());
  const std::uint8_t code = FrameCode(player->RecvBuf.Front());
  switch (type) {
    case ClientRequest:
      if (!server)
        return RefuseFrame(player, "【緊急】サーバーからクライアントリクエストが送られました！(");
      return AnswerRequest(player, code, length);
    case ServerResponse:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバーレスポンスが送られました！(");
      return TakeResponse(player, code, length);
    case JoinNotice:
    case LeaveNotice:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバー通知が送られました！(");
      return ApplyNotice(type, code);
    case ClientNotice:
      if (!server)
        return RefuseFrame(player, "【緊急】サーバーからクライアント通知が送られました！(");
      if (player->State != stNegotiated)
        return RefuseFrame(player,
                           "【緊急】未認証クライアントからクライアント通知が送られました！(");
      return FileOrRelayClientData(player, index, local, code, length);
    case ServerNotice:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバー通知が送られました！(");
      return FileServerData(player, code, length);
    default:
      return;  // types outside the protocol are consumed and ignored
  }
}

VX_COLD void TVXNetworkSession::RefuseFrame(TVXNetworkPlayer* player, const std::string& text) {
  AddDebugLog(text + Num(Watch(player).index) + ")");
  if (!IsServer()) NoteEnd(TVXFailureKind::kProtocol, GetSessionStep(), kProtocolMessage);
  SuperGoodBye(player);
}

VX_COLD void TVXNetworkSession::RefuseFrame(TVXNetworkPlayer* player, const char* text) {
  RefuseFrame(player, std::string(text));
}

VX_COLD void TVXNetworkSession::RefuseProtocol(TVXNetworkPlayer* player, const char* what) {
  RefuseFrame(player, std::string(kProtocolError) + what);
}

VX_COLD void TVXNetworkSession::RefuseData(TVXNetworkPlayer* player, const char* type,
                                           std::uint8_t code) {
  RefuseFrame(player, kProtocolError + DataLabel(type, code));
}

// The server's answers to a client's requests, one step of the negotiation each.
void TVXNetworkSession::AnswerRequest(TVXNetworkPlayer* player, std::uint8_t code,
                                      std::int32_t length) {
  const SlotWatch watch = Watch(player);
  // The slot number as log lines show it, made only for a line that is written.
  auto index = [&watch] { return Num(watch.index); };
  auto protocol_error = [&] {
    RefuseFrame(player, kProtocolError + HexLabel(ClientRequest, code));
  };
  switch (code) {
    case npHello:
      if (player->State != stAccepted) return protocol_error();
      AddDebugLog("npHello:" + index());
      if (GetConnectedCount() < MaxPlayers) {
        if (SendValuePacket(player, ServerResponse, npHello, player->ID))
          MoveState(player, stHello);
      } else {
        if (SendShortPacket(player, ServerResponse, npPlayerMax)) StartDeathTimer(player);
      }
      return;
    case npVersion:
      if (player->State != stHello || length != kValueFrameSize) return protocol_error();
      AddDebugLog("npVersion:" + index());
      if (FrameValue(player->RecvBuf.Front()) == ProtocolVersion) {
        if (SendShortPacket(player, ServerResponse, npVersion)) MoveState(player, stVersion);
      } else {
        if (SendShortPacket(player, ServerResponse, npVersionMismatch)) StartDeathTimer(player);
      }
      return;
    case npPlayerInfo:
      if (player->State != stVersion) return protocol_error();
      AddDebugLog("npPlayerInfo:" + index());
      for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
        if (!IsNegotiated(&Players[i])) continue;
        if (!SendValuePacket(player, ServerResponse, npPlayerInfo, Players[i].ID)) return;
        TellJoined(watch.index, Players[i].ID);
      }
      if (SendValuePacket(player, ServerResponse, npPlayerInfo, 0)) MoveState(player, stPlayerInfo);
      return;
    case npThankyou:
      if (player->State != stPlayerInfo) return protocol_error();
      return AdmitNewcomer(player);
    default:
      return;
  }
}

// The end of a client's negotiation: every negotiated player hears of the newcomer before the
// newcomer hears that it is in.
void TVXNetworkSession::AdmitNewcomer(TVXNetworkPlayer* player) {
  const SlotWatch watch = Watch(player);
  const std::uint8_t newcomer = player->ID;
  for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
    if (!IsNegotiated(&Players[i])) continue;
    if (SendShortPacket(&Players[i], JoinNotice, newcomer)) TellJoined(i, newcomer);
  }
  if (!watch.Alive()) return;
  AddDebugLog("npThankyou:" + Num(watch.index));
  if (!SendShortPacket(player, ServerResponse, npThankyou)) return;
  MoveState(player, stNegotiated);
  StopNegotiationTimer(watch.index);
  AddDebugLog("npNegotiated:" + Num(watch.index));
  CatchUpNewcomer(player);
}

// Players admitted while the newcomer sat between its player list and its npThankyou got no
// JoinNotice to it (it was not negotiated yet), nor did it hear of those who left meanwhile. It
// hears of them now, on its one connection and before any data from them can reach it.
void TVXNetworkSession::CatchUpNewcomer(TVXNetworkPlayer* player) {
  const SlotWatch watch = Watch(player);
  for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
    const TVXNetworkPlayer& other = Players[i];
    if (i == watch.index || !IsNegotiated(&other) || other.ID >= kMaxSlots) continue;
    if ((Slots[watch.index].ToldOf >> other.ID & 1u) != 0) continue;
    AddDebugLog("【注意】ネゴシエーション中に参加したプレイヤー" + Num(other.ID) +
                "を知らせました。(" + Num(watch.index) + ")");
    if (!SendShortPacket(player, JoinNotice, other.ID)) return;
    TellJoined(watch.index, other.ID);
  }
  for (int id = 0; id < kMaxSlots; ++id) {
    if ((Slots[watch.index].ToldOf >> id & 1u) == 0 || IsNegotiated(GetPlayerByID(id))) continue;
    AddDebugLog("【注意】ネゴシエーション中に退出したプレイヤー" + Num(id) + "を知らせました。(" +
                Num(watch.index) + ")");
    TellLeft(watch.index, static_cast<std::uint8_t>(id));
    if (!SendShortPacket(player, LeaveNotice, static_cast<std::uint8_t>(id))) return;
  }
}

void TVXNetworkSession::TellJoined(int index, std::uint8_t id) {
  if (id >= kMaxSlots) return;
  SlotRecord& slot = Slots[index];
  if ((slot.InFlight >> id & 1u) != 0) {
    // With nothing from the player still unread, the mark ends now.
    const std::int64_t waiting = Net.BytesWaiting(Players[index].sock);
    if (waiting == 0 && Players[index].RecvLen == 0)
      EndInFlight(index, id);
    else
      slot.InFlightUntil[id] = slot.Received + waiting;
  }
  slot.ToldOf = static_cast<std::uint16_t>(slot.ToldOf | 1u << id);
}

void TVXNetworkSession::TellLeft(int index, std::uint8_t id) {
  if (id >= kMaxSlots || (Slots[index].ToldOf >> id & 1u) == 0) return;
  Slots[index].ToldOf = static_cast<std::uint16_t>(Slots[index].ToldOf & ~(1u << id));
  Slots[index].InFlight = static_cast<std::uint16_t>(Slots[index].InFlight | 1u << id);
  Slots[index].InFlightUntil[id] = INT64_MAX;
}

// One line when the first such frame is dropped, one with the count when the mark ends.
void TVXNetworkSession::DropInFlight(int index, std::uint8_t id) {
  if (Slots[index].InFlightDropped[id]++ == 0) {
    AddDebugLog("【注意】退出したプレイヤー" + Num(id) + "宛てに届いたデータを捨てています。(" +
                Num(index) + ")");
  }
}

void TVXNetworkSession::EndInFlight(int index, std::uint8_t id) {
  if ((Slots[index].InFlight >> id & 1u) == 0) return;
  Slots[index].InFlight = static_cast<std::uint16_t>(Slots[index].InFlight & ~(1u << id));
  const std::uint64_t dropped = Slots[index].InFlightDropped[id];
  Slots[index].InFlightDropped[id] = 0;
  if (dropped == 0) return;
  AddDebugLog("【注意】退出したプレイヤー" + Num(id) + "宛てに届いて捨てたデータ:" +
              Num(static_cast<long long>(dropped)) + "個(" + Num(index) + ")");
}

// The client's steps on the server's responses: its own ID, the version, the player list, the
// end of the negotiation, or one of the two refusals.
void TVXNetworkSession::TakeResponse(TVXNetworkPlayer* player, std::uint8_t code,
                                     std::int32_t length) {
  auto protocol_error = [&] {
    RefuseFrame(player, kProtocolError + HexLabel(ServerResponse, code));
  };
  // The value of a value frame; read only where length == 10.
  auto value = [player] { return FrameValue(player->RecvBuf.Front()); };
  TVXNetworkPlayer* local = GetLocalPlayer();
  auto local_in = [local](std::uint8_t state) { return local != nullptr && local->State == state; };
  switch (code) {
    case npHello: {
      if (local != nullptr || length != kValueFrameSize) return protocol_error();
      const auto id = static_cast<std::uint8_t>(value() & 0xFF);
      ReleaseDeparted(id);
      TVXNetworkPlayer* own = AddPlayer();
      if (own == nullptr) return;
      own->ID = id;
      MoveState(own, stHello);
      own->IsLocal = true;
      (void)SendValuePacket(player, ClientRequest, npVersion, ProtocolVersion);
      return;
    }
    case npVersion:
      if (!local_in(stHello)) return protocol_error();
      MoveState(local, stVersion);
      (void)SendShortPacket(player, ClientRequest, npPlayerInfo);
      return;
    case npPlayerInfo:
      if (!local_in(stVersion) || length != kValueFrameSize) return protocol_error();
      return TakePlayerInfo(player, local, value());
    case npThankyou:
      if (!local_in(stPlayerInfo)) return protocol_error();
      MoveState(local, stNegotiated);
      StopNegotiationTimer(Watch(player).index);
      return;
    case npPlayerMax:
      if (local != nullptr) return protocol_error();
      return TakeRefusal(player, TVXFailureKind::kPlayerMax,
                         "【警告】人数超過のため切断されました！(",
                         "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ");
    case npVersionMismatch:
      if (!local_in(stHello)) return protocol_error();
      return TakeRefusal(player, TVXFailureKind::kVersion,
                         "【警告】VXWPのバージョンが違ったので切断されました！(",
                         "#version:(;^ω^)Vexloのバージョンが違うお");
    default:
      return;
  }
}

// One entry of the player list the server sends a client: a player already there (ID >= 1), or
// the end of the list (0), which the client answers with npThankyou.
void TVXNetworkSession::TakePlayerInfo(TVXNetworkPlayer* player, TVXNetworkPlayer* local,
                                       std::int32_t id) {
  AddDebugLog("PlayerInfo");
  if (id >= 1) {
    ReleaseDeparted(static_cast<std::uint8_t>(id & 0xFF));
    TVXNetworkPlayer* other = AddPlayer();
    if (other == nullptr) return;
    other->ID = static_cast<std::uint8_t>(id & 0xFF);
    MoveState(other, stNegotiated);
  } else {
    MoveState(local, stPlayerInfo);
    (void)SendShortPacket(player, ClientRequest, npThankyou);
  }
}

// A client refused by the server: one log line, the error text for the application, and the end
// of the session.
void TVXNetworkSession::TakeRefusal(TVXNetworkPlayer* player, TVXFailureKind kind,
                                    const std::string& text, const std::string& error) {
  AddDebugLog(text + Num(Watch(player).index) + ")");
  Fail(kind, GetSessionStep(), error);
  SuperGoodBye(player);
}

// A client applies the server's notices: a player has joined (code = its ID) or left.
void TVXNetworkSession::ApplyNotice(std::uint8_t type, std::uint8_t code) {
  if (type == JoinNotice) {
    ReleaseDeparted(code);
    TVXNetworkPlayer* joined = AddPlayer();
    if (joined == nullptr) return;
    joined->ID = code;
    MoveState(joined, stNegotiated);
    return;
  }
  TVXNetworkPlayer* departed = GetPlayerByID(code);
  // The server never announces its own departure or this client's: those slots stand for the
  // connection itself, which ends by being closed, never by a notice.
  if (departed != nullptr && (departed->IsHost || departed->IsLocal)) return;
  const int index = SlotOf(Players, departed);
  if (index >= 0 && Queues[index]->Count > 0 && !IdHeldByAnother(index)) {
    // Its last lines have arrived but not been taken: the player is gone at once (not ready),
    // and its slot stays, findable by the ID, until the application has taken them. Only while
    // no other slot bears the ID (a server that announced it twice): the slot would hide that
    // player, and going with its last line would hand the ID to it in the middle of a take.
    MoveState(departed, stNone);
    Slots[index].Departed = true;
    return;
  }
  DeletePlayer(departed);
}

// Whether a used slot other than the one at index bears that slot's ID.
bool TVXNetworkSession::IdHeldByAnother(int index) const {
  for (int i = 0; i < kMaxSlots; ++i) {
    if (i != index && Players[i].Used && Players[i].ID == Players[index].ID) return true;
  }
  return false;
}

// A player who left with lines still waiting, whose ID the server gives out again: the ID is the
// newcomer's now, and what the old one left goes with its slot.
void TVXNetworkSession::ReleaseDeparted(std::uint8_t id) {
  TVXNetworkPlayer* old = GetPlayerByID(id);
  if (old != nullptr && Slots[SlotOf(Players, old)].Departed) DeletePlayer(old);
}

TVXNetworkPlayer* TVXNetworkSession::FindServerPlayerByID(std::uint8_t ID, int& index) {
  TVXNetworkPlayer* found = GetPlayerByID(ID);
  index = SlotOf(Players, found);
  if (index >= 0) IdSlotHint[ID] = static_cast<std::int8_t>(index);
  return found;
}

// The server files a negotiated client's data frame for its own ID in the sender's queue, and
// relays one for another player as a ServerNotice from the sender.
void TVXNetworkSession::FileOrRelayClientData(TVXNetworkPlayer* player, int index,
                                              TVXNetworkPlayer* local, std::uint8_t code,
                                              std::int32_t length) {
  std::uint8_t* frame = player->RecvBuf.Front();
  if (local != nullptr && code == local->ID) {
    if (length < kDataFrameOverhead) return RefuseData(player, "0A", code);
    if (CountOnly) {
      ++Slots[index].Counted;
    } else {
      Queues[index]->PushBlock(FrameTag(frame), FramePayload(frame), FramePayloadSize(length));
    }
    return;
  }
  int to = -1;
  TVXNetworkPlayer* destination = GetServerPlayerByID(code, to);
  if (length >= kDataFrameOverhead && code < kMaxSlots &&
      (Slots[index].InFlight >> code & 1u) != 0) {
    // Where the frame ends in what came from the player: sent before it was told of a
    // newcomer with the ID, it was meant for the one who left.
    const std::int64_t end = Slots[index].Received - player->RecvLen + length;
    if (end <= Slots[index].InFlightUntil[code]) return DropInFlight(index, code);
    EndInFlight(index, code);
  }
  if (length < kDataFrameOverhead || !IsNegotiated(destination))
    return RefuseData(player, "0A", code);
  // The relayed frame is the received one with its type and code rewritten: same length, tag,
  // payload and footer. It is rewritten where it lies at the front of RecvBuf, which drops it
  // right after this, and queued from there.
  SetFrameTypeAndCode(frame, ServerNotice, player->ID);
  if (QueueFrameAt(destination, to, frame, static_cast<std::size_t>(length), index))
    PaceRelay(index, to);
}

// A client files the data a player sent it through the server in that player's queue.
void TVXNetworkSession::FileServerData(TVXNetworkPlayer* player, std::uint8_t code,
                                       std::int32_t length) {
  const std::uint8_t* frame = player->RecvBuf.Front();
  TVXNetworkPlayer* source = GetPlayerByID(code);
  if (length < kDataFrameOverhead || !IsNegotiated(source)) return RefuseData(player, "0B", code);
  FileForWindow(Watch(source).index, FrameTag(frame), FramePayload(frame),
                FramePayloadSize(length));
}

}  // namespace vexlo
