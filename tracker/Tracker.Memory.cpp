#include "tracker/Tracker.Memory.h"

#include <malloc.h>

namespace flowtally::tracker {

bool KeepMemoryReturnable()
{
    constexpr int kOwnMappingFrom = 64 * 1024;
    constexpr int kTrimAbove = 128 * 1024;
    // Each call fixes its value: glibc no longer moves either threshold.
    return mallopt(M_ARENA_MAX, 1) == 1 && mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom) == 1
        && mallopt(M_TRIM_THRESHOLD, kTrimAbove) == 1;
}

void GiveBackFreeMemory()
{
    malloc_trim(0);
}

} // namespace flowtally::tracker
