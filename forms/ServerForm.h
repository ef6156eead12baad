// What the server status window does, whatever toolkit draws it: its texts, where its labels
// stand, opening its session, and its tick. A window hands the tick a ServerView over its
// labels, which it finds by their component names "Label1" .. "Label8". Texts here are UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "chat/ServerTally.h"
#include "forms/FormLayout.h"

namespace vexlo {
class TVXNetworkSession;
}  // namespace vexlo

namespace chatserver {

// One ideographic space (U+3000) between "Chat" and "鯖", no ASCII space.
inline constexpr char kFormCaption[] = "Vexlo Chat\u3000鯖";
constexpr std::int32_t kSessionSize = 8;
constexpr int kTimer1Interval = 1000;  // ms, the timer's default

// The client area, fixed, and the window's place on the screen.
constexpr vexlo::form::Size kDesignClient{301, 125};
constexpr vexlo::form::Point kFormPlace{286, 304};
// The labels in player ID order, two columns of four, each placed at 33 x 12 pixels; a label
// is as wide and as high as its caption needs, never less.
inline constexpr vexlo::form::Control kLabels[kShownPlayers] = {
    {"Label1", {16, 16, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label2", {16, 40, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label3", {16, 64, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label4", {16, 88, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label5", {144, 16, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label6", {144, 40, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label7", {144, 64, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
    {"Label8", {144, 88, 33, 12}, vexlo::form::kLeft | vexlo::form::kTop},
};

// What a screen reader says of the label of a player ID showing caption: its ID and its state
// (UTF-8); and what the labels are.
std::string StatusLineName(int id, const std::string& caption);
inline constexpr char kStatusLineDescription[] =
    "プレイヤーIDの状態。OnLineの後の数は、接続してからこのサーバーに届いた発言の数";

// What the window says, once it is up, when its session could not be opened (the port is
// taken); closing the box ends the program with kOpenFailureStatus.
std::string OpenFailureText();
constexpr int kOpenFailureStatus = 1;

// FormCreate's part in the session: the window only counts the lines for the server, and hosts
// a session of eight. Whether the session is open.
bool OpenServerSession(vexlo::TVXNetworkSession& session);

// The window's labels as the tick uses them.
class ServerView {
 public:
  // Sets the caption of the label with that component name (UTF-8).
  virtual void SetLabelCaption(const char* name, const std::string& caption) = 0;

 protected:
  ~ServerView() = default;
};

// Timer1's tick: the status of every player ID 0 to 7 on its label.
void TickStep(vexlo::TVXNetworkSession& session, ServerTally& tally,
              std::int32_t (&received)[kShownPlayers], ServerView& view);

}  // namespace chatserver
