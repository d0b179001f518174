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

base::Error AvahiError(int code) {
  return base::Error::New(base::Format("avahi: %s", avahi_strerror(code)));
}

std::string WithoutTrailingDot(const std::string& s) {
  if (!s.empty() && s.back() == '.') {
    return s.substr(0, s.size() - 1);
  }
  return s;
}

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// The shared state of one responder: the poll thread, the client and every live service.
class Core {
 public:
  Core() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    retry_ = api->timeout_new(api, nullptr, &Core::OnRetry, this);
    if (avahi_threaded_poll_start(poll_) < 0) {
      api->timeout_free(retry_);
      retry_ = nullptr;
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return;
    }
    PollLock lock(poll_);
    EnsureClientLocked();
  }

  ~Core() {
    if (poll_ == nullptr) {
      return;
    }
    avahi_threaded_poll_stop(poll_);
    DropGroupsLocked();
    entries_.clear();
    if (client_ != nullptr) {
      avahi_client_free(client_);
    }
    if (retry_ != nullptr) {
      avahi_threaded_poll_get(poll_)->timeout_free(retry_);
    }
    avahi_threaded_poll_free(poll_);
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  base::Result<uint64_t> Add(const ServiceRecord& rec) {
    if (poll_ == nullptr) {
      return base::Fail(AvahiError(AVAHI_ERR_NO_MEMORY));
    }
    PollLock lock(poll_);
    EnsureClientLocked();
    if (client_ == nullptr) {
      return base::Fail(AvahiError(client_error_));
    }
    AvahiClientState state = avahi_client_get_state(client_);
    if (state == AVAHI_CLIENT_CONNECTING) {
      return base::Fail(AvahiError(AVAHI_ERR_NO_DAEMON));
    }
    if (state == AVAHI_CLIENT_FAILURE) {
      return base::Fail(AvahiError(avahi_client_errno(client_)));
    }
    auto e = std::make_unique<Entry>();
    e->owner = this;
    e->rec = rec;
    e->name = rec.instance;
    // While the daemon is still settling its own host name the service waits for the
    // running state, where every waiting service is published.
    if (state == AVAHI_CLIENT_S_RUNNING) {
      int r = PublishLocked(*e);
      if (r < 0) {
        return base::Fail(AvahiError(r));
      }
    }
    uint64_t id = next_id_++;
    entries_.emplace(id, std::move(e));
    return id;
  }

  void Remove(uint64_t id) {
    if (poll_ == nullptr) {
      return;
    }
    PollLock lock(poll_);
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
  struct Entry {
    Core* owner = nullptr;
    ServiceRecord rec;
    std::string name;  // the instance name in use, after any renames
    AvahiEntryGroup* group = nullptr;
  };

  void EnsureClientLocked() {
    if (client_ != nullptr && avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE) {
      DropGroupsLocked();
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
                                      &Core::OnClient, this, &error);
    if (c == nullptr) {
      client_error_ = error;
      ArmRetryLocked();
      return;
    }
    client_ = c;
  }

  void ArmRetryLocked() {
    if (retry_ == nullptr) {
      return;
    }
    timeval tv;
    avahi_elapse_time(&tv, kRetryMsec, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(retry_, &tv);
  }

  void DropGroupsLocked() {
    for (auto& [id, e] : entries_) {
      if (e->group != nullptr) {
        avahi_entry_group_free(e->group);
        e->group = nullptr;
      }
    }
  }

  // Adds the service to its entry group (made when missing) and commits it. Returns an avahi
  // error code; on failure the entry is left without a group.
  int PublishLocked(Entry& e) {
    if (e.group == nullptr) {
      e.group = avahi_entry_group_new(client_, &Core::OnGroup, &e);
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
    const std::string domain = WithoutTrailingDot(e.rec.domain);
    int r = AVAHI_OK;
    for (int i = 0; i <= kMaxRenames; ++i) {
      r = avahi_entry_group_add_service_strlst(
          e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          e.name.c_str(), e.rec.type.c_str(), domain.empty() ? nullptr : domain.c_str(), nullptr,
          static_cast<uint16_t>(e.rec.port), list);
      if (r != AVAHI_ERR_COLLISION) {
        break;
      }
      RenameLocked(e);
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

  static void RenameLocked(Entry& e) {
    char* alt = avahi_alternative_service_name(e.name.c_str());
    if (alt != nullptr) {
      e.name = alt;
      avahi_free(alt);
    }
  }

  void PublishWaitingLocked() {
    for (auto& [id, e] : entries_) {
      if (e->group == nullptr) {
        // A failure here leaves the service waiting for the daemon's next running state.
        (void)PublishLocked(*e);
      }
    }
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* me = static_cast<Core*>(self);
    // Called from inside avahi_client_new too, before it has returned the client.
    me->client_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        me->PublishWaitingLocked();
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_CONNECTING:
        // The daemon is renaming its host or went away: the groups are void. Every service
        // is published afresh in the next running state.
        me->DropGroupsLocked();
        break;
      case AVAHI_CLIENT_FAILURE:
        // The client is dead (the system bus went away). It cannot be freed from inside its
        // own callback, so a timer makes a new one.
        me->DropGroupsLocked();
        me->ArmRetryLocked();
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* e = static_cast<Entry*>(self);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || e->group != g) {
      return;
    }
    // Another host holds the name: take the next alternative and publish again.
    RenameLocked(*e);
    avahi_entry_group_reset(g);
    (void)e->owner->PublishLocked(*e);
  }

  static void OnRetry(AvahiTimeout* t, void* self) {
    auto* me = static_cast<Core*>(self);
    avahi_threaded_poll_get(me->poll_)->timeout_update(t, nullptr);
    if (me->entries_.empty() && me->client_ == nullptr) {
      return;  // nothing waits; the next registration connects
    }
    me->EnsureClientLocked();
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  int client_error_ = AVAHI_ERR_NO_DAEMON;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Entry>> entries_;
};

class AvahiRegistration : public Registration {
 public:
  AvahiRegistration(std::shared_ptr<Core> c, uint64_t id) : core_(std::move(c)), id_(id) {}
  ~AvahiRegistration() override { Withdraw(); }
  void Withdraw() override { core_->Remove(id_); }

 private:
  std::shared_ptr<Core> core_;
  uint64_t id_;
};

class AvahiResponder : public Responder {
 public:
  AvahiResponder() : core_(std::make_shared<Core>()) {}

  base::Result<std::unique_ptr<Registration>> Register(const ServiceRecord& record) override {
    LM_ASSIGN_OR_RETURN(uint64_t id, core_->Add(record));
    return std::unique_ptr<Registration>(std::make_unique<AvahiRegistration>(core_, id));
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Responder> NewAvahiResponder() { return std::make_unique<AvahiResponder>(); }

}  // namespace lumadora::mdnsx
