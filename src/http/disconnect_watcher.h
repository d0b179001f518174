#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/unique_fd.h"

namespace lumadora::http {

// Ends request Contexts when their client hangs up: one epoll thread per server watches
// every open connection for the whole of its life (EPOLLRDHUP, one-shot, since a hang-up
// is final), and each request arms its connection's watch with its own cancel function.
// Arming and disarming lock only the connection's own mutex, so requests on different
// connections never wait for each other here.
//
// Thread-safety: every operation may be called from any thread. The destructor stops and
// joins the watching thread; connections still added are simply no longer watched.
class DisconnectWatcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Calls `cancel` once the peer has closed or reset the connection: at once (on the
    // calling thread) when it already has, else on the watching thread when it does
    // before Disarm.
    void Arm(std::function<void()> cancel);

    // The armed function is not called after this returns unless it already started.
    void Disarm();

   private:
    friend class DisconnectWatcher;
    void HangUp();

    std::mutex mu_;
    bool hung_up_ = false;
    std::function<void()> cancel_;
  };

  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Watches the connected socket `fd` until Remove. Returns the id for Remove and the
  // connection's watch; id 0 and no watch when the socket cannot be watched.
  std::pair<uint64_t, std::shared_ptr<Watch>> Add(int fd);

  // Stops watching `fd`; call it before `fd` is closed. Id 0 is ignored.
  void Remove(uint64_t id, int fd);

 private:
  void Loop();

  base::UniqueFd ep_;
  base::UniqueFd wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> entries_;
  std::thread thread_;
};

}  // namespace lumadora::http
