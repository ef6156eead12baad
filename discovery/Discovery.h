// Finding a session on the LAN without an address: the server announces it by DNS-SD (multicast
// DNS, RFC 6762/6763) as a service of type kServiceType on the session's port, and clients browse
// for that type. The programs see only the interfaces here; the system's part is
// discovery/posix/AvahiDiscovery.cpp (the Avahi daemon, over D-Bus) or
// discovery/windows/NoDiscovery.cpp (none yet). Everything is single-threaded: results arrive
// from DispatchEvents(), which the program calls on its own thread whenever EventFd() turns
// readable.
//
// The announcement's TXT records (RFC 6763, section 6):
//   txtvers=1       the layout of these records
//   protocol=1      the session protocol's version a client must speak
//   players=<n>/8   negotiated players now, of the session's size
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexlo::discovery {

inline constexpr char kServiceType[] = "_vexlo-chat._tcp";
constexpr int kTxtVersion = 1;

// What the announcer tells its owner, later, from DispatchEvents().
struct AnnounceEvent {
  enum Kind {
    kEstablished,  // announced under name (the host's name, or the one a clash led to)
    kLost,         // the daemon went away: not announced until it is back (then kEstablished)
    kFailed,       // no longer announced, for good (the daemon refused): reason
  } kind;
  std::string name;    // kEstablished: the instance name in use
  std::string host;    // kEstablished: the .local name the daemon answers for
  std::string reason;  // kLost, kFailed
};

class Announcer {
 public:
  using Listener = std::function<void(const AnnounceEvent&)>;

  // What Start found at once.
  struct Started {
    bool ok = false;       // being announced
    bool waiting = false;  // not ok: the daemon does not run, and the announcer waits for it
    std::string host;      // the .local name the daemon answers for, when ok
    std::string reason;    // why not, otherwise
  };

  virtual ~Announcer() = default;
  // Announces the service on port with the TXT records given, under the host's name; on a clash
  // with another service of that name the announcer picks the next free one. The outcome comes
  // through listener; a failure already known at once comes back here instead, and then the
  // listener is never called, unless the announcer is waiting for its daemon: then it reports
  // kEstablished once the daemon runs. A daemon that goes away later is kLost, and the
  // announcement comes back by itself with the daemon.
  virtual Started Start(std::uint16_t port, const std::vector<std::string>& txt,
                        Listener listener) = 0;
  // Replaces the TXT records of the running announcement.
  virtual void UpdateTxt(const std::vector<std::string>& txt) = 0;
  // Withdraws the announcement (the LAN is told it is gone); nothing is reported after it.
  virtual void Withdraw() = 0;
};

// A session heard on the LAN.
struct FoundSession {
  std::string name;     // the instance name
  std::string address;  // IPv4 in dotted decimal
  std::uint16_t port = 0;
  std::string players;  // the players record's value ("2/8"), or empty
  int if_index = 0;     // the system's index of the network interface it was heard on
  std::string host;     // the server's host name (.local), or empty when not known
};

class Browser {
 public:
  struct Listener {
    std::function<void(const FoundSession&)> found;  // new, or its records changed
    std::function<void(const std::string& name, int if_index)> gone;
    std::function<void(const std::string& reason)> failed;  // browsing has ended
  };
  virtual ~Browser() = default;
  // Starts browsing for kServiceType; false with reason when that cannot be done at all.
  virtual bool Start(Listener listener, std::string& reason) = 0;
  // Stops browsing; nothing is reported after it.
  virtual void Stop() = 0;
};

// The system's DNS-SD service.
class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual std::unique_ptr<Announcer> MakeAnnouncer() = 0;
  virtual std::unique_ptr<Browser> MakeBrowser() = 0;
  // A descriptor that turns readable when DispatchEvents() has work, or -1 when there is none
  // to watch (then DispatchEvents() need not be called).
  virtual int EventFd() const = 0;
  // Handles what has come in; never blocks.
  virtual void DispatchEvents() = 0;
  // Waits until EventFd() turns readable or limit_ms pass, for a program with no loop of its own.
  virtual void WaitForEvents(int limit_ms) = 0;
};

// The system's service: Avahi on Linux, a stand-in that reports itself unavailable elsewhere.
std::unique_ptr<Discovery> MakeSystemDiscovery();

// The TXT records of a session with players negotiated players of size.
std::vector<std::string> SessionTxt(int players, int size);

// The value of key in TXT records of the form key=value, or empty.
std::string TxtValue(const std::vector<std::string>& txt, const std::string& key);

}  // namespace vexlo::discovery
