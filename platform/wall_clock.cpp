/*
 * Reads time from the file that HBT_CLOCK_FILE names when that file starts with an integer, else
 * from the system clock.
 */
#include "platform/wall_clock.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace hbt {

int64_t WallClockSeconds() {
    if (const char* file = std::getenv("HBT_CLOCK_FILE"); file != nullptr && *file != '\0') {
        std::ifstream in(file);
        int64_t seconds = 0;
        if (in >> seconds) return seconds;
    }
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace hbt
