// The avahi-daemon client behind the responder seam. Everything that touches the client or the
// entry groups runs under the threaded poll's lock: our calls take it, and the client's
// callbacks already hold it because they run on the poll thread.

#include "mdnsx/avahi_responder.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace lumadora::mdnsx {

namespace {

// How long to wait before trying to reach the system bus again after the client failed
// outright (the bus itself went away); a daemon that merely restarts is noticed at once.
constexpr unsigned kRetryMsec = 1000;
// Local name collisions are resolved by the daemon's alternative names ("Name #2", "Name #3");
// bounded so that a daemon refusing every name cannot spin.
constexpr int kMaxRenames = 20;

base::Error avahiError(int code) {
  return base::Error::New(base::Format("avahi: %s", avahi_strerror(code)));
}

std::string withoutTrailingDot(const std::string& s) {
  if (!s.empty() && s.back() == '.') {
    return s.substr(0, s.size() - 1);
  }
  return s;
}

class pollLock {
 public:
  explicit pollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~pollLock() { avahi_threaded_poll_unlock(p_); }
  pollLock(const pollLock&) = delete;
  pollLock& operator=(const pollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// The shared state of one responder: the poll thread, the client and every live service.
class core {
 public:
  core() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    retry_ = api->timeout_new(api, nullptr, &core::onRetry, this);
    if (avahi_threaded_poll_start(poll_) < 0) {
      api->timeout_free(retry_);
      retry_ = nullptr;
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return;
    }
    pollLock lock(poll_);
    ensureClientLocked();
  }

  ~core() {
    if (poll_ == nullptr) {
      return;
    }
    avahi_threaded_poll_stop(poll_);
    dropGroupsLocked();
    entries_.clear();
    if (client_ != nullptr) {
      avahi_client_free(client_);
    }
    if (retry_ != nullptr) {
      avahi_threaded_poll_get(poll_)->timeout_free(retry_);
    }
    avahi_threaded_poll_free(poll_);
  }

  core(const core&) = delete;
  core& operator=(const core&) = delete;

  base::Result<uint64_t> add(const ServiceRecord& rec) {
    if (poll_ == nullptr) {
      return base::Fail(avahiError(AVAHI_ERR_NO_MEMORY));
    }
    pollLock lock(poll_);
    ensureClientLocked();
    if (client_ == nullptr) {
      return base::Fail(avahiError(client_error_));
    }
    AvahiClientState state = avahi_client_get_state(client_);
    if (state == AVAHI_CLIENT_CONNECTING) {
      return base::Fail(avahiError(AVAHI_ERR_NO_DAEMON));
    }
    if (state == AVAHI_CLIENT_FAILURE) {
      return base::Fail(avahiError(avahi_client_errno(client_)));
    }
    auto e = std::make_unique<entry>();
    e->owner = this;
    e->rec = rec;
    e->name = rec.instance;
    // While the daemon is still settling its own host name the service waits for the
    // running state, where every waiting service is published.
    if (state == AVAHI_CLIENT_S_RUNNING) {
      int r = publishLocked(*e);
      if (r < 0) {
        return base::Fail(avahiError(r));
      }
    }
    uint64_t id = next_id_++;
    entries_.emplace(id, std::move(e));
    return id;
  }

  void remove(uint64_t id) {
    if (poll_ == nullptr) {
      return;
    }
    pollLock lock(poll_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      return;
    }
    if (it->second->group != nullptr) {
      // Freeing the group withdraws its records with goodbye packets.
      avahi_entry_group_free(it->second->group);
    }
    entries_.erase(it);
  }

 private:
  struct entry {
    core* owner = nullptr;
    ServiceRecord rec;
    std::string name;  // the instance name in use, after any renames
    AvahiEntryGroup* group = nullptr;
  };

  void ensureClientLocked() {
    if (client_ != nullptr && avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE) {
      dropGroupsLocked();
      avahi_client_free(client_);
      client_ = nullptr;
    }
    if (client_ != nullptr) {
      return;
    }
    // NO_FAIL: a client made while the daemon is away waits for it and connects when it
    // appears; the same happens when the daemon restarts later.
    int error = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                      &core::onClient, this, &error);
    if (c == nullptr) {
      client_error_ = error;
      armRetryLocked();
      return;
    }
    client_ = c;
  }

  void armRetryLocked() {
    if (retry_ == nullptr) {
      return;
    }
    timeval tv;
    avahi_elapse_time(&tv, kRetryMsec, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(retry_, &tv);
  }

  void dropGroupsLocked() {
    for (auto& [id, e] : entries_) {
      if (e->group != nullptr) {
        avahi_entry_group_free(e->group);
        e->group = nullptr;
      }
    }
  }

  // Adds the service to its entry group (made when missing) and commits it. Returns an avahi
  // error code; on failure the entry is left without a group.
  int publishLocked(entry& e) {
    if (e.group == nullptr) {
      e.group = avahi_entry_group_new(client_, &core::onGroup, &e);
      if (e.group == nullptr) {
        return avahi_client_errno(client_);
      }
    }
    std::vector<const char*> txt;
    txt.reserve(e.rec.txt.size());
    for (const std::string& s : e.rec.txt) {
      txt.push_back(s.c_str());
    }
    AvahiStringList* list =
        avahi_string_list_new_from_array(txt.data(), static_cast<int>(txt.size()));
    const std::string domain = withoutTrailingDot(e.rec.domain);
    int r = AVAHI_OK;
    for (int i = 0; i <= kMaxRenames; ++i) {
      r = avahi_entry_group_add_service_strlst(
          e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          e.name.c_str(), e.rec.type.c_str(), domain.empty() ? nullptr : domain.c_str(), nullptr,
          static_cast<uint16_t>(e.rec.port), list);
      if (r != AVAHI_ERR_COLLISION) {
        break;
      }
      renameLocked(e);
    }
    avahi_string_list_free(list);
    if (r >= 0) {
      r = avahi_entry_group_commit(e.group);
    }
    if (r < 0) {
      avahi_entry_group_free(e.group);
      e.group = nullptr;
    }
    return r;
  }

  static void renameLocked(entry& e) {
    char* alt = avahi_alternative_service_name(e.name.c_str());
    if (alt != nullptr) {
      e.name = alt;
      avahi_free(alt);
    }
  }

  void publishWaitingLocked() {
    for (auto& [id, e] : entries_) {
      if (e->group == nullptr) {
        // A failure here leaves the service waiting for the daemon's next running state.
        (void)publishLocked(*e);
      }
    }
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* me = static_cast<core*>(self);
    // Called from inside avahi_client_new too, before it has returned the client.
    me->client_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        me->publishWaitingLocked();
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_CONNECTING:
        // The daemon is renaming its host or went away: the groups are void. Every service
        // is published afresh in the next running state.
        me->dropGroupsLocked();
        break;
      case AVAHI_CLIENT_FAILURE:
        // The client is dead (the system bus went away). It cannot be freed from inside its
        // own callback, so a timer makes a new one.
        me->dropGroupsLocked();
        me->armRetryLocked();
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* e = static_cast<entry*>(self);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || e->group != g) {
      return;
    }
    // Another host holds the name: take the next alternative and publish again.
    renameLocked(*e);
    avahi_entry_group_reset(g);
    (void)e->owner->publishLocked(*e);
  }

  static void onRetry(AvahiTimeout* t, void* self) {
    auto* me = static_cast<core*>(self);
    avahi_threaded_poll_get(me->poll_)->timeout_update(t, nullptr);
    if (me->entries_.empty() && me->client_ == nullptr) {
      return;  // nothing waits; the next registration connects
    }
    me->ensureClientLocked();
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  int client_error_ = AVAHI_ERR_NO_DAEMON;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<entry>> entries_;
};

class avahiRegistration : public Registration {
 public:
  avahiRegistration(std::shared_ptr<core> c, uint64_t id) : core_(std::move(c)), id_(id) {}
  ~avahiRegistration() override { Withdraw(); }
  void Withdraw() override { core_->remove(id_); }

 private:
  std::shared_ptr<core> core_;
  uint64_t id_;
};

class avahiResponder : public Responder {
 public:
  avahiResponder() : core_(std::make_shared<core>()) {}

  base::Result<std::unique_ptr<Registration>> Register(const ServiceRecord& record) override {
    LM_ASSIGN_OR_RETURN(uint64_t id, core_->add(record));
    return std::unique_ptr<Registration>(std::make_unique<avahiRegistration>(core_, id));
  }

 private:
  std::shared_ptr<core> core_;
};

}  // namespace

std::unique_ptr<Responder> NewAvahiResponder() { return std::make_unique<avahiResponder>(); }

}  // namespace lumadora::mdnsx
