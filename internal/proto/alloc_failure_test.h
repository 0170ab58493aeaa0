// Allocation failure on demand for this package's tests: while a thread is marked, every
// operator new on it throws std::bad_alloc, so a test reaches the out-of-memory paths of the code
// it calls, or of a server thread that a handler or hook marks, without exhausting memory. The
// replacement operator new is defined once for the test program, in alloc_failure_test.cpp.
// Thread-safe; one thread is marked at a time.
#pragma once

namespace marvek::testing {

// Marks the calling thread, replacing any thread marked before.
void FailAllocationsOnThisThread();
// Unmarks whichever thread is marked; from any thread.
void StopFailingAllocations();

// Marks the calling thread for its scope.
class FailingAllocations {
 public:
  FailingAllocations() { FailAllocationsOnThisThread(); }
  ~FailingAllocations() { StopFailingAllocations(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace marvek::testing
