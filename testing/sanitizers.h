// Test helper: what the sanitizers a build runs under change for tests. Stateless; safe from any
// thread.
#pragma once

namespace marvek::testing {

// True when this build's UndefinedBehaviorSanitizer checks dynamic types (its "vptr" check). That
// check probes memory through a pipe, so in a process that has used up its descriptors it takes
// every checked call for a fault ("object has invalid vptr") and stops the process: tests that
// run a process out of descriptors on purpose skip under it. (The programs under test are built
// with the same flags as the tests.)
bool ChecksDynamicTypes();

}  // namespace marvek::testing
