// Defer: runs a function when the scope ends, on every way out (return or exception).
#pragma once

#include <utility>

namespace marvek::base {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace marvek::base
