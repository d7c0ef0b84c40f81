/*
 * Lowers only the calling thread to nice 10 by its kernel thread id, ignoring refusal.
 */
#include "platform/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hbt {

void LowerThisThreadsPriority() {
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, thread, 10);
}

}  // namespace hbt
