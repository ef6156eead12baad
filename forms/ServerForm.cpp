/*
 * Opens the hosting session and turns each tick's tally into label captions; session, tally and
 * counts come from the caller, so no state stays here.
 */
#include "forms/ServerForm.h"

#include "VXNetworkLibrary.h"

namespace chatserver {

std::string OpenFailureText() {
  return "TCPポート" + std::to_string(vexlo::SessionPort) +
         "でセッションを開けなかったお(´・ω・｀)\n"
         "他のサーバーがもう動いてるかも？\n"
         "そっちを止めてから起動し直してちょ";
}

bool OpenServerSession(vexlo::TVXNetworkSession& session) {
  session.CountServerData(true);
  session.OpenSession(kSessionSize);
  // Success is read back from the session's role after the attempt to open it.
  return session.IsServer();
}

void TickStep(vexlo::TVXNetworkSession& session, ServerTally& tally,
              std::int32_t (&received)[kShownPlayers], ServerView& view) {
  bool online[kShownPlayers];
  tally.Tick(session, received, online);
  // The index is the player ID: ID 0 shows on Label1, ID 7 on Label8.
  for (int i = 0; i < kShownPlayers; ++i)
    view.SetLabelCaption(kLabels[i].name, StatusCaption(online[i], received[i]));
}

std::string StatusLineName(int id, const std::string& caption) {
  return StatusLineTip(id) + ": " + caption;
}

}  // namespace chatserver
