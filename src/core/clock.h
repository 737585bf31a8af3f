// The one wall clock of the system: whole seconds since 1970 (UTC), 0 before 1970.
#pragma once

#include <cstdint>

namespace quilby {

// seconds and nanoseconds relative to 1970-01-01 00:00 UTC, as clock_gettime gives them.
std::uint64_t unix_seconds(std::int64_t seconds, long nanoseconds);
std::uint64_t unix_now();

}  // namespace quilby
