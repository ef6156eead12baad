// DNS-SD through the system's Avahi daemon (libavahi-client, over the D-Bus system bus). Each
// announcer and browser has a client of its own on the one AvahiLoop of the Discovery, which
// must outlive them. Without a daemon the browser fails at once; the announcer waits for one.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <poll.h>
#include <sys/time.h>

#include <map>
#include <utility>

#include "discovery/Discovery.h"
#include "discovery/posix/AvahiLoop.h"

namespace vexlo::discovery {
namespace {

std::string ErrorText(int error) {
  if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR)
    return "avahi-daemon is not running (" + std::string(avahi_strerror(error)) + ")";
  return std::string("Avahi: ") + avahi_strerror(error);
}

// The records as Avahi's list; the caller frees it with avahi_string_list_free.
AvahiStringList* ListOf(const std::vector<std::string>& txt) {
  AvahiStringList* list = nullptr;
  // avahi_string_list_add puts each record in front: add them last to first.
  for (auto record = txt.rbegin(); record != txt.rend(); ++record)
    list = avahi_string_list_add(list, record->c_str());
  return list;
}

// The client is made with AVAHI_CLIENT_NO_FAIL: without a daemon it waits for one, and when the
// daemon goes away (a restart, an upgrade) it is made anew and waits again; the service is
// registered whenever the daemon runs. Only a missing system bus or a refusal ends it for good.
class AvahiAnnouncer : public Announcer {
 public:
  explicit AvahiAnnouncer(AvahiLoop& loop) : loop_(loop) {}
  ~AvahiAnnouncer() override { Withdraw(); }

  Started Start(std::uint16_t port, const std::vector<std::string>& txt,
                Listener listener) override {
    if (client_ != nullptr) return {false, false, {}, "already started"};
    port_ = port;
    txt_ = txt;
    if (loop_.Fd() < 0) return {false, false, {}, "the event loop for Avahi could not be set up"};
    int error = 0;
    if (!Connect(error)) return {false, false, {}, ErrorText(error)};
    if (!problem_.empty()) {  // refused while registering from inside avahi_client_new
      const std::string reason = problem_;
      Withdraw();
      return {false, false, {}, reason};
    }
    listener_ = std::move(listener);
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING)
      return {false, true, {}, ErrorText(AVAHI_ERR_NO_DAEMON)};
    return {true, false, HostOf(client_), {}};
  }

  void UpdateTxt(const std::vector<std::string>& txt) override {
    txt_ = txt;
    if (group_ == nullptr || avahi_entry_group_is_empty(group_)) return;  // added when registered
    AvahiStringList* list = ListOf(txt_);
    avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AvahiPublishFlags(0), name_.c_str(), kServiceType,
                                                nullptr, list);
    avahi_string_list_free(list);
  }

  void Withdraw() override {
    listener_ = nullptr;
    if (reconnect_ != nullptr) loop_.Api()->timeout_free(reconnect_);
    reconnect_ = nullptr;
    Disconnect();
  }

 private:
  static std::string HostOf(AvahiClient* client) {
    const char* host = avahi_client_get_host_name_fqdn(client);
    return host != nullptr ? host : "";
  }

  // The client reports its first state from inside avahi_client_new: registering starts then
  // when the daemon runs.
  bool Connect(int& error) {
    client_ = avahi_client_new(loop_.Api(), AVAHI_CLIENT_NO_FAIL, ClientChanged, this, &error);
    return client_ != nullptr;
  }

  void Disconnect() {
    // Freeing the group withdraws the service: the daemon sends its goodbye to the LAN.
    if (group_ != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
  }

  static void ClientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiAnnouncer*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The host's name stands (at first, or after a clash of host names was resolved).
        if (self->group_ == nullptr || avahi_entry_group_is_empty(self->group_))
          self->Register(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is choosing a new host name; the service goes until it has one.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) != AVAHI_ERR_DISCONNECTED) {
          self->Fail("Avahi: " + std::string(avahi_strerror(avahi_client_errno(client))));
          break;
        }
        // The daemon went away. The client cannot be freed from inside its own report: a new
        // one is made at once after it, and waits for the daemon.
        if (self->listener_)
          self->listener_({AnnounceEvent::kLost, {}, {}, "avahi-daemon went away"});
        if (self->reconnect_ == nullptr) {
          timeval now{};
          gettimeofday(&now, nullptr);
          self->reconnect_ =
              self->loop_.Api()->timeout_new(self->loop_.Api(), &now, Reconnect, self);
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void Reconnect(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiAnnouncer*>(userdata);
    self->loop_.Api()->timeout_free(timeout);
    self->reconnect_ = nullptr;
    self->Disconnect();
    self->name_.clear();  // the host's name again: the clash may be over
    int error = 0;
    if (!self->Connect(error)) self->Fail(ErrorText(error));
  }

  static void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiAnnouncer*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (self->listener_)
          self->listener_({AnnounceEvent::kEstablished,
                           self->name_,
                           HostOf(avahi_entry_group_get_client(group)),
                           {}});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host on the LAN announces a service of this name: take the next one.
        self->TakeAlternativeName();
        avahi_entry_group_reset(group);
        self->Register(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->Fail(ErrorText(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void TakeAlternativeName() {
    char* next = avahi_alternative_service_name(name_.c_str());
    name_ = next;
    avahi_free(next);
  }

  void Register(AvahiClient* client) {
    if (name_.empty()) {
      const char* host = avahi_client_get_host_name(client);
      name_ = host != nullptr ? host : "vexlo-chat";
    }
    if (group_ == nullptr) group_ = avahi_entry_group_new(client, GroupChanged, this);
    if (group_ == nullptr) {
      Fail(ErrorText(avahi_client_errno(client)));
      return;
    }
    for (;;) {
      AvahiStringList* list = ListOf(txt_);
      const int added = avahi_entry_group_add_service_strlst(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
          kServiceType, nullptr, nullptr, port_, list);
      avahi_string_list_free(list);
      if (added == AVAHI_ERR_COLLISION) {  // a local service of this name: the next one
        TakeAlternativeName();
        continue;
      }
      if (added < 0) {
        Fail(ErrorText(added));
        return;
      }
      break;
    }
    const int committed = avahi_entry_group_commit(group_);
    if (committed < 0) Fail(ErrorText(committed));
  }

  void Fail(const std::string& reason) {
    problem_ = reason;
    Listener listener = std::move(listener_);
    listener_ = nullptr;
    if (listener) listener({AnnounceEvent::kFailed, {}, {}, reason});
  }

  AvahiLoop& loop_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* reconnect_ = nullptr;  // a new client after the daemon went away, when set
  std::uint16_t port_ = 0;
  std::vector<std::string> txt_;
  std::string name_;     // the instance name, once chosen
  std::string problem_;  // set by a failure
  Listener listener_;
};

class AvahiBrowser : public Browser {
 public:
  explicit AvahiBrowser(AvahiLoop& loop) : loop_(loop) {}
  ~AvahiBrowser() override { Stop(); }

  bool Start(Listener listener, std::string& reason) override {
    if (client_ != nullptr) return true;
    if (loop_.Fd() < 0) {
      reason = "the event loop for Avahi could not be set up";
      return false;
    }
    int error = 0;
    client_ = avahi_client_new(loop_.Api(), AvahiClientFlags(0), ClientChanged, this, &error);
    if (client_ == nullptr) {
      reason = ErrorText(error);
      return false;
    }
    // IPv4 only: the session is spoken over IPv4.
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType,
                                         nullptr, AvahiLookupFlags(0), Browsed, this);
    if (browser_ == nullptr) {
      reason = ErrorText(avahi_client_errno(client_));
      Stop();
      return false;
    }
    listener_ = std::move(listener);
    return true;
  }

  void Stop() override {
    listener_ = {};
    for (auto& [key, resolver] : resolvers_) avahi_service_resolver_free(resolver);
    resolvers_.clear();
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
  }

 private:
  using Key = std::pair<int, std::string>;  // network interface, instance name

  static void ClientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE && self->listener_.failed)
      self->listener_.failed("avahi-daemon went away (" +
                             std::string(avahi_strerror(avahi_client_errno(client))) + ")");
  }

  static void Browsed(AvahiServiceBrowser* browser, AvahiIfIndex if_index, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const Key key{if_index, name};
        if (self->resolvers_.count(key) != 0) break;
        // The resolver stays while the service does, and reports its records again when they
        // change (the players count).
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            avahi_service_browser_get_client(browser), if_index, protocol, name, type, domain,
            AVAHI_PROTO_INET, AvahiLookupFlags(0), Resolved, self);
        if (resolver != nullptr) self->resolvers_[key] = resolver;
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const auto found = self->resolvers_.find(Key{if_index, name});
        if (found != self->resolvers_.end()) {
          avahi_service_resolver_free(found->second);
          self->resolvers_.erase(found);
        }
        if (self->listener_.gone) self->listener_.gone(name, if_index);
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        if (self->listener_.failed)
          self->listener_.failed(
              ErrorText(avahi_client_errno(avahi_service_browser_get_client(browser))));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void Resolved(AvahiServiceResolver*, AvahiIfIndex if_index, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char*, const char*,
                       const char* host, const AvahiAddress* address, std::uint16_t port,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || !self->listener_.found) return;
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    FoundSession session{name, text, port, {}, if_index, host != nullptr ? host : ""};
    std::vector<std::string> records;
    for (AvahiStringList* record = txt; record != nullptr;
         record = avahi_string_list_get_next(record))
      records.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(record)),
                           avahi_string_list_get_size(record));
    session.players = TxtValue(records, "players");
    self->listener_.found(session);
  }

  AvahiLoop& loop_;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, AvahiServiceResolver*> resolvers_;
  Listener listener_;
};

class AvahiDiscovery : public Discovery {
 public:
  std::unique_ptr<Announcer> MakeAnnouncer() override {
    return std::make_unique<AvahiAnnouncer>(loop_);
  }
  std::unique_ptr<Browser> MakeBrowser() override { return std::make_unique<AvahiBrowser>(loop_); }
  int EventFd() const override { return loop_.Fd(); }
  void DispatchEvents() override { loop_.Dispatch(); }
  void WaitForEvents(int limit_ms) override {
    pollfd fd{loop_.Fd(), POLLIN, 0};
    if (fd.fd >= 0) poll(&fd, 1, limit_ms);
  }

 private:
  AvahiLoop loop_;
};

}  // namespace

std::unique_ptr<Discovery> MakeSystemDiscovery() {
  return std::make_unique<AvahiDiscovery>();
}

}  // namespace vexlo::discovery
