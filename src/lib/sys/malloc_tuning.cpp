#include "sys/malloc_tuning.hpp"

#include <malloc.h>

namespace vondik::sys {

namespace {
constexpr int kTrimThreshold = 8 * 1024 * 1024;
constexpr int kTopPad = 1024 * 1024;
}  // namespace

void keep_freed_memory() noexcept {
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)::mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace vondik::sys
