#pragma once
// Background work that must never hold up a request: the thread that calls
// this gives the processor to every ordinary thread of the machine first.

namespace hbt {

// Lowers the calling thread's priority (nice 10 on Linux, where nice is per
// thread); nothing happens where the system refuses.
void LowerThisThreadsPriority();

}  // namespace hbt
