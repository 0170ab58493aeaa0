#include "testing/sanitizers.h"

// The sanitizer runtime's handlers of a failed dynamic type check; present only when the build
// instruments such checks (the second when it stops at the first fault).
extern "C" {
void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));
void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));
}

namespace marvek::testing {

bool ChecksDynamicTypes() {
  return __ubsan_handle_dynamic_type_cache_miss != nullptr || __ubsan_handle_dynamic_type_cache_miss_abort != nullptr;
}

}  // namespace marvek::testing
