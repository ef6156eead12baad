// The platform the terminal programs run their session on: the system's own, with the debug
// log's folder chosen for it. RunFor(limit, done) waits for and hands out the session's events.
#pragma once

#include "LogFolder.h"
#include "PosixPlatform.h"

namespace vexlo::terminal {

using SessionPlatform = LogFolderPlatform<PosixPlatform>;

}  // namespace vexlo::terminal
