/*
 * Puts a deadline on the blocking getaddrinfo call. LookUpIpv4 starts a detached thread running
 * Resolve, then waits on a condition variable until the shared Lookup is marked done or time runs
 * out.
 */
#include "HostLookup.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SystemResolver.h"

namespace vexlo {
namespace {

// What the lookup thread and its caller share; whichever lets go last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool found = false;
  std::uint32_t addr = 0;
};

void Resolve(const std::string& name, Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  bool found = false;
  std::uint32_t addr = 0;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) == 0) {
    for (const addrinfo* r = results; r != nullptr && !found; r = r->ai_next) {
      if (r->ai_family != AF_INET || r->ai_addr == nullptr) continue;
      addr = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
      found = true;
    }
    freeaddrinfo(results);
  }
  // Locked only after getaddrinfo has returned: a timed-out wait must retake this mutex before it
  // can give up, so holding it during the query would defeat the limit.
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.found = found;
  lookup.addr = addr;
  lookup.done = true;
  lookup.done_signal.notify_all();
}

}  // namespace

bool LookUpIpv4(const char* name, std::uint32_t& addr, unsigned timeout_ms) {
  if (name == nullptr || *name == '\0') return false;
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread gets its own copy of the name, as the caller's pointer may be dead after a
    // timeout.
    std::thread([lookup, text = std::string(name)] { Resolve(text, *lookup); }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: no lookup
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // Testing done catches a result published before the wait began and ignores spurious wakeups. On
  // failure addr stays untouched.
  if (!lookup->done_signal.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return lookup->done; }) ||
      !lookup->found)
    return false;
  addr = lookup->addr;
  return true;
}

}  // namespace vexlo
