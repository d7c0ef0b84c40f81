#pragma once
// The thread that ends timed exclusions at their time, whether or not a
// connection comes: it sleeps until the earliest end and calls back then, or
// at once when woken after the list changed. Its sleep is measured on the
// system's real-time clock, which a suspended computer's wake-up has already
// passed, so an end missed in sleep comes at once.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hbt {

class TimedExclusionTimer {
public:
    struct Calls {
        std::function<std::optional<int64_t>()> nextEnd;  // seconds since 1970, none when nothing ends
        std::function<void()> endDue;                      // ends what is due
        std::function<int64_t()> clock;                    // the wall clock ends are measured by
    };

    ~TimedExclusionTimer() { Stop(); }

    void Start(Calls calls);
    // The list changed: look at the next end again.
    void Wake();
    // Returns once the thread has ended; prompt, also in the middle of a sleep.
    void Stop();

private:
    void Run();

    Calls calls_;
    std::mutex lock_;
    std::condition_variable signal_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hbt
