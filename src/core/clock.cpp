#include "core/clock.h"

#include <time.h>

namespace quilby {

std::uint64_t unix_seconds(std::int64_t seconds, long /*nanoseconds*/) {
    // tv_nsec is always in [0, 1e9), so tv_sec alone is the floor of the instant.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return unix_seconds(ts.tv_sec, ts.tv_nsec);
}

}  // namespace quilby
