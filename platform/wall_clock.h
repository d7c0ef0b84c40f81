#pragma once
// The wall clock that timed exclusions end by: seconds since 1970, UTC.
// HBT_CLOCK_FILE names a file holding that number instead, read at every
// call: the end-to-end tests move the program's time forward with it.
#include <cstdint>

namespace hbt {

int64_t WallClockSeconds();

}  // namespace hbt
