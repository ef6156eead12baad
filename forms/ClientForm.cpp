#include "forms/ClientForm.h"

#include <cstring>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/ChatLines.h"
#include "chat/FailureWords.h"
#include "forms/ChatBox.h"

namespace chatclient {
namespace {

// The length in bytes of the UTF-8 sequence that starts with lead (the texts here come from the
// codec, so they are valid UTF-8).
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The failed state: the session's text, the plain words for what went wrong, the restart hint.
void ShowFailure(const std::string& text, const vexlo::TVXFailure& failure, ClientView& view) {
  view.ShowButton(kFailedCaption, false);
  view.AddLine(text);
  view.AddLine(FailureWords(KindOfFailure(failure)));
  view.AddLine(kRestartHint);
  view.RunTimer(false);
}

// After the join: the server's player is no longer ready, so the session has ended; the window
// shows the failed state with the session's text, or that of a lost connection.
bool ServerLost(vexlo::TVXNetworkSession& session, ClientView& view) {
  if (session.IsPlayerReady(0)) return false;
  std::string error = session.GetErrorMessage();
  vexlo::TVXFailure failure = session.GetFailure();
  if (error.empty()) error = vexlo::kDisconnectMessage;
  if (failure.Kind == vexlo::TVXFailureKind::kNone)
    failure.Kind = vexlo::TVXFailureKind::kDisconnect;
  ShowFailure(error, failure, view);
  return true;
}

}  // namespace

std::string ShownLine(const std::string& utf8) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t length = SequenceLength(static_cast<unsigned char>(utf8[at]));
    const std::size_t width = length == 4 ? 2 : 1;  // UTF-16 code units
    if (units + width > static_cast<std::size_t>(kMemoMaxLineChars)) break;
    units += width;
    at += length;
  }
  if (at >= utf8.size()) return utf8;
  return utf8.substr(0, at) + kCutMark;
}

std::u16string ShownLine(const std::u16string& utf16) {
  const auto limit = static_cast<std::size_t>(kMemoMaxLineChars);
  if (utf16.size() <= limit) return utf16;
  // A surrogate pair that the limit would cut in two goes whole.
  const bool pair_cut = utf16[limit - 1] >= 0xD800 && utf16[limit - 1] <= 0xDBFF &&
                        utf16[limit] >= 0xDC00 && utf16[limit] <= 0xDFFF;
  return utf16.substr(0, pair_cut ? limit - 1 : limit) + kCutMarkUtf16;
}

void ClickStep(vexlo::TVXNetworkSession& session, bool& joined, ClientView& view) {
  if (!joined) {
    session.JoinSession(vexlo::Utf8ToCp932(view.EditText()));
    view.RunTimer(true);
    view.ShowButton(kJoiningCaption, false);
  } else {
    if (ServerLost(session, view)) return;
    const LineCheck line = view.EditLine();
    if (!line.fits) {  // kept in the box, to be shortened
      view.ShowNote(TooLongNote(line.cp932.size()));
      view.FocusEdit();
      return;
    }
    SendChatLine(session, line.cp932);
    if (line.unconvertible > 0) view.ShowNote(UnconvertibleNote(line.unconvertible));
  }
  view.ClearEdit();
  view.FocusEdit();
}

void TickStep(vexlo::TVXNetworkSession& session, bool& joined, ClientView& view) {
  if (!joined) {
    std::string error;
    switch (PollJoin(session, error)) {
      case JoinProgress::kFailed:
        ShowFailure(error, session.GetFailure(), view);
        break;
      case JoinProgress::kJoined:
        view.ShowButton(kSpeakCaption, true);
        joined = true;
        break;
      case JoinProgress::kWaiting:
        break;
    }
  }
  if (joined) {
    // Every line waiting, a round of one per player at a time, up to the bound of a tick.
    const std::int32_t own_id = session.GetLocalPlayerID();
    bool from_another = false;
    for (const ReceivedLine& line :
         TakeWaitingLines(session, kMostLinesPerTick, kMostTextPerTick)) {
      view.AddReceivedLine(line.text);
      from_another = from_another || line.id != own_id;
    }
    if (from_another) view.LinesFromAnother();
    (void)ServerLost(session, view);
  }
}

LineCheck ClientView::EditLine() {
  return CheckLine(AsOneLine(EditText()));
}

void ClientView::AddReceivedLine(const std::string& cp932) {
  AddLine(ShownLine(vexlo::Cp932ToUtf8(cp932)));
}

bool BoxChangeToCheck(std::size_t units, std::size_t units_before, bool joined) {
  // Every character takes at most two bytes: a text of up to half a line's bytes fits.
  return joined && units > units_before + 1 && 2 * units > kMaxLineBytes;
}

std::string LengthNote(const std::string& utf8) {
  const LineCheck line = CheckLine(utf8);
  return line.fits ? std::string() : TooLongNote(line.cp932.size());
}

const AccessibleText& BoxAccessible(const char* caption) {
  return std::strcmp(caption, kSpeakCaption) == 0 ? kLineBoxAccessible : kAddressBoxAccessible;
}

}  // namespace chatclient
