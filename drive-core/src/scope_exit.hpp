#pragma once
// The one way to run a step when a scope ends, however it ends (return,
// error, exception): `const ScopeExit close{[&] { ... }};`. For steps that
// are nothing but that; a type that owns something (a descriptor, a
// statement, a lock) stays its own class.
//
// The step runs once, on the thread that leaves the scope, when the guard
// goes: guards in one scope run in the reverse order of their declaration.
// It must not throw (the destructor is noexcept: a throwing step ends the
// program). The guard is neither copied nor moved, so it cannot run twice
// or somewhere else.

#include <type_traits>
#include <utility>

namespace drive_core {

template <class Step>
class [[nodiscard]] ScopeExit {
 public:
  static_assert(std::is_invocable_v<Step&>, "a step takes no arguments");

  explicit ScopeExit(Step step) noexcept(std::is_nothrow_move_constructible_v<Step>) : step_(std::move(step)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() noexcept { step_(); }

 private:
  Step step_;
};

template <class Step>
ScopeExit(Step) -> ScopeExit<Step>;

}  // namespace drive_core
