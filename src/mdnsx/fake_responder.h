#pragma once

// A responder for tests: remembers every registration and whether it is still live, and fails
// on request. Header-only so that tests of other modules (the media server manager) can use it.

#include <memory>
#include <mutex>
#include <vector>

#include "mdnsx/responder.h"

namespace lumadora::mdnsx {

class FakeResponder : public Responder {
 public:
  struct Entry {
    ServiceRecord record;
    bool live = true;  // false once withdrawn
  };

  // Makes every later Register fail with `err` (no error: succeed again).
  void FailWith(base::Error err) {
    std::lock_guard lock(state_->mu);
    state_->fail = std::move(err);
  }

  // Every registration so far, oldest first.
  std::vector<Entry> Entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
  }

  // The records still registered.
  std::vector<ServiceRecord> Live() const {
    std::lock_guard lock(state_->mu);
    std::vector<ServiceRecord> out;
    for (const Entry& e : state_->entries) {
      if (e.live) {
        out.push_back(e.record);
      }
    }
    return out;
  }

  base::Result<std::unique_ptr<Registration>> Register(const ServiceRecord& record) override {
    std::lock_guard lock(state_->mu);
    if (!state_->fail.ok()) {
      return base::Fail(state_->fail);
    }
    state_->entries.push_back({record});
    return std::unique_ptr<Registration>(
        std::make_unique<FakeRegistration>(state_, state_->entries.size() - 1));
  }

 private:
  struct State {
    mutable std::mutex mu;
    base::Error fail;
    std::vector<Entry> entries;
  };

  class FakeRegistration : public Registration {
   public:
    FakeRegistration(std::shared_ptr<State> s, size_t index) : s_(std::move(s)), index_(index) {}
    ~FakeRegistration() override { Withdraw(); }
    void Withdraw() override {
      std::lock_guard lock(s_->mu);
      s_->entries[index_].live = false;
    }

   private:
    std::shared_ptr<State> s_;
    size_t index_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumadora::mdnsx
