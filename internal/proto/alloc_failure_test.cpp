/*
 * Replaces the global allocation operators of the program so that they fail on one chosen thread
 * and use malloc on the others. The throwing and nothrow forms of new share one helper that
 * compares the calling thread with a single atomic mark; they differ in how they report its null.
 */
#include "internal/proto/alloc_failure_test.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace marvek::testing {
namespace {

// A default-constructed id belongs to no running thread, so nothing fails until a thread is
// marked.
std::atomic<std::thread::id> failing{};

void* allocate(std::size_t n) {
  // Relaxed order is enough for a thread that marked itself, as it sees its own store. Nothing in
  // this function may use operator new, which would call back into it.
  if (failing.load(std::memory_order_relaxed) == std::this_thread::get_id()) return nullptr;
  // malloc(0) may return null, which would look like a failure; new must give a distinct pointer
  // even for size 0.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void FailAllocationsOnThisThread() { failing.store(std::this_thread::get_id()); }
void StopFailingAllocations() { failing.store(std::thread::id()); }

}  // namespace marvek::testing

// Every plain form is replaced, the deallocations too, so that allocation and release always
// pair malloc with free (a sanitizer checks that they match).
void* operator new(std::size_t n) {
  if (void* p = marvek::testing::allocate(n)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form and so throws on a marked thread as well.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return marvek::testing::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return marvek::testing::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free needs no size, so the sized forms ignore it.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
