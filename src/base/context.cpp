/*
 * Implements contexts as two linked structures: a chain of State records that carries values, and
 * a chain of CancelNode records that carries ending. Deriving a context adds a State, and adds a
 * node only when the child can end by itself. An ending passes through CancelNode::Cancel, whether
 * it comes from the cancel function, the timer or the parent's stop callback. Cancel records the
 * reason first and then requests the stop, which wakes waiters, child nodes and the descriptor.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lumadora::base {

namespace {

enum Reason : int { kRunning = 0, kCancelledReason = 1, kDeadlineReason = 2 };

// The part of a context that can end. Contexts that only add a value share their
// parent's node.
struct CancelNode {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Context::Clock::time_point> deadline;
  // The time source `deadline` follows, and the timer that ends this node at it (0: none).
  TimeSource* deadline_time = nullptr;
  std::atomic<TimeSource::TimerId> timer{0};
  // Keeps the parent alive while our stop callback is registered with it; declared
  // before the callback so that it is destroyed after it.
  std::shared_ptr<CancelNode> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  std::mutex fd_mu;
  // Made by the first Fd() call under fd_mu and then kept until the node is destroyed.
  int event_fd = -1;
  std::optional<std::stop_callback<std::function<void()>>> fd_link;

  CancelNode() = default;
  // Leaves the source without a stop state, so stop_possible() is false and children skip linking
  // to this node.
  explicit CancelNode(std::nostopstate_t) : source(std::nostopstate) {}
  ~CancelNode() {
    DropTimer();
    // The callback goes before the descriptor is closed. Otherwise a late stop could write to a
    // closed number, or to one already reused.
    fd_link.reset();
    if (event_fd >= 0) {
      close(event_fd);
    }
  }

  // Ends the node; later calls change nothing. The exchange succeeds only from kRunning, so a
  // cancel after the deadline leaves the reason at kDeadlineReason.
  void Cancel(int why) {
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    // An ended context needs its timer no more: it leaves the time source now rather than
    // at its deadline, which may be far away.
    DropTimer();
    // Runs the registered callbacks on this thread, so the reason must already be stored: children
    // copy it and Err() reads it.
    source.request_stop();
  }

  void DropTimer() {
    // The exchange hands the id to one caller only, so concurrent calls cannot cancel the same
    // timer twice.
    if (TimeSource::TimerId t = timer.exchange(0); t != 0) {
      deadline_time->Cancel(t);
    }
  }
};

std::shared_ptr<CancelNode> BackgroundNode() {
  // The pointer is never freed, so the node remains usable while other static objects are being
  // destroyed.
  static auto* node =
      new std::shared_ptr<CancelNode>(std::make_shared<CancelNode>(std::nostopstate));
  return *node;
}

}  // namespace

// One link in the value chain. Holding values_parent keeps the ancestors' values alive as long as
// a descendant exists.
struct Context::State {
  std::shared_ptr<CancelNode> node;
  std::shared_ptr<State> values_parent;
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

Error CancelledError() { return Error::WithCode(ErrorCode::kCancelled, "context canceled"); }

Error DeadlineExceededError() {
  return Error::WithCode(ErrorCode::kDeadline, "context deadline exceeded");
}

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->node = BackgroundNode();
  return Context(std::move(s));
}

namespace {

// Makes a node that inherits the parent's deadline and ends with it, passing on the parent's
// reason. No timer is needed for an inherited deadline, since the parent's stop brings it. The raw
// pointers hold because the link is destroyed before either node.
std::shared_ptr<CancelNode> ChildNode(const std::shared_ptr<CancelNode>& parent) {
  auto node = std::make_shared<CancelNode>();
  node->deadline = parent->deadline;
  node->deadline_time = parent->deadline_time;
  if (parent->source.stop_possible()) {
    node->parent = parent;
    CancelNode* raw = node.get();
    CancelNode* p = parent.get();
    // Runs at once when the parent has already ended.
    node->parent_link.emplace(parent->source.get_token(),
                              std::function<void()>([raw, p] { raw->Cancel(p->reason.load()); }));
  }
  return node;
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->node = ChildNode(parent.s_->node);
  s->values_parent = parent.s_;
  // Weak, so a stored cancel function does not keep the context alive, and calling it after the
  // context is gone does nothing.
  std::weak_ptr<CancelNode> weak = s->node;
  return {Context(std::move(s)), [weak] {
            if (auto n = weak.lock()) {
              n->Cancel(kCancelledReason);
            }
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline,
                                                              TimeSource& time) {
  auto [ctx, cancel] = WithCancel(parent);
  CancelNode& node = *ctx.s_->node;
  // With a parent deadline at 5 s, asking for 10 s keeps 5 s and sets no timer, while asking for 3
  // s goes on to set one. Times from different sources cannot be compared, so then the new
  // deadline is always taken.
  if (node.deadline && node.deadline_time == &time && *node.deadline <= deadline) {
    return {ctx, cancel};  // the parent ends first anyway
  }
  node.deadline = deadline;
  node.deadline_time = &time;
  // A deadline already reached ends the child before it is returned, without a timer.
  if (deadline <= time.Now()) {
    node.Cancel(kDeadlineReason);
    return {ctx, cancel};
  }
  std::weak_ptr<CancelNode> weak = ctx.s_->node;
  node.timer.store(time.Schedule(deadline, [weak] {
    if (auto n = weak.lock()) {
      n->Cancel(kDeadlineReason);
    }
  }));
  // A parent that ended meanwhile cancelled the node before its timer was stored.
  if (node.source.stop_requested()) {
    node.DropTimer();
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout,
                                                             TimeSource& time) {
  return WithDeadline(parent, time.Now() + timeout, time);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> v) {
  auto s = std::make_shared<State>();
  s->node = parent.s_->node;
  s->values_parent = parent.s_;
  s->key = key;
  s->value = std::move(v);
  return Context(std::move(s));
}

Context Context::WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->node = BackgroundNode();
  s->values_parent = parent.s_;
  return Context(std::move(s));
}

// Searches from the newest State outwards, so a value set on a child hides one its ancestor holds
// under the same key.
std::shared_ptr<void> Context::Value(const void* key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->values_parent.get()) {
    if (s->key == key) {
      return s->value;
    }
  }
  return nullptr;
}

bool Context::Done() const { return s_->node->source.stop_requested(); }

Error Context::Err() const {
  if (!Done()) {
    return {};
  }
  return s_->node->reason.load() == kDeadlineReason ? DeadlineExceededError() : CancelledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->node->deadline; }

std::stop_token Context::StopToken() const { return s_->node->source.get_token(); }

Result<int> Context::Fd() const {
  CancelNode& node = *s_->node;
  if (!node.source.stop_possible()) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(node.fd_mu);
  // The lock and this test make concurrent callers share one descriptor.
  if (node.event_fd < 0) {
    node.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (node.event_fd < 0) {
      return tl::unexpected(Error::Errno(errno, "eventfd"));
    }
    int fd = node.event_fd;
    // If the context has already ended, the callback runs during this call and the descriptor is
    // readable on return. It captures the number by value and takes no lock, so it cannot block on
    // fd_mu.
    node.fd_link.emplace(node.source.get_token(), std::function<void()>([fd] {
                           uint64_t one = 1;
                           [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
                         }));
  }
  return node.event_fd;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is constantly false, so only a stop or the time-out ends the wait, not a
  // spurious wake-up.
  cv.wait_for(lock, StopToken(), timeout, [] { return false; });
  return Done();
}

// Never returns for a context that cannot end, such as Background().
void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, StopToken(), [] { return false; });
}

}  // namespace lumadora::base
