#pragma once

#include <type_traits>
#include <utility>

namespace lumadora::base {

// Runs a callable when it goes out of scope, unless Cancel() was called first:
//
//   auto remove_tmp = base::ScopeExit([&] { ::unlink(tmp.c_str()); });
//   ...
//   remove_tmp.Cancel();  // the file was renamed into place; keep it
//
// Move-only: a moved-from ScopeExit runs nothing, so the callable runs exactly once or not
// at all. The callable must not throw. Not thread-safe; one owner.
template <typename F>
class [[nodiscard]] ScopeExit {
  static_assert(std::is_invocable_v<F&>, "ScopeExit needs a callable taking no arguments");

 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) {
      fn_();
    }
  }

  // Drops the callable's run; the destructor then does nothing.
  void Cancel() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace lumadora::base
