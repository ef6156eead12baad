// The platform the terminal programs run their session on: the system's own, with the debug
// log's folder chosen for it. RunFor(limit, done) waits for and hands out the session's events.
#pragma once

#include "logfolder/LogFolder.h"
#ifdef _WIN32
#include "WinsockPlatform.h"
#else
#include "PosixPlatform.h"
#endif

namespace vexlo::terminal {

#ifdef _WIN32
using SessionPlatform = LogFolderPlatform<WinsockPlatform>;
#else
using SessionPlatform = LogFolderPlatform<PosixPlatform>;
#endif

}  // namespace vexlo::terminal
