// Time of an answer the checker already has: a fresh cached result for one
// of many hosts, as a connection thread sees it (target: under 50 µs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "https_check/https_checker.h"
#include "rules/preferences.h"

namespace {

// The number of distinct hosts that are stored and then asked for in turn.
constexpr int kHosts = 5000;

std::string HostName(int i) { return "host" + std::to_string(i) + ".example"; }

std::shared_ptr<hbt::CHttpsChecker> FilledChecker() {
    static const int64_t kNow = 1'700'000'000;
    hbt::HttpsCheckerOptions options;
    options.cachePath = (std::filesystem::temp_directory_path() / "hbt_bench_https_cache.xml").string();
    // The cache file is removed before the checker is created, so the checker starts with an empty
    // cache.
    std::filesystem::remove(options.cachePath);
    // Kept static so the captureless clock lambda reads its current value: kNow while answers are
    // stored, and kNow + 10 once the function returns.
    static int64_t now = kNow;
    options.clock = [] { return now; };
    auto checker = hbt::CHttpsChecker::Create(options);
    for (int i = 0; i < kHosts; ++i) {
        // Every third host (i % 3 == 0) is stored with false as its first field and the others
        // with true, each with the same four steps.
        hbt::HttpsCheckResult result{i % 3 != 0, 0, {{true, true, "Connection to 192.0.2.1:443 established"},
                                                      {true, true, "SSL handshake succeeded"},
                                                      {true, true, "Check SSL certificate succeeded"},
                                                      {true, true, "no HTTP deadloop detected"}}};
        checker->StoreResult(result, HostName(i), HostName(i));
    }
    std::filesystem::remove(options.cachePath);
    now = kNow + 10;  // every answer is ten seconds old: fresh
    return checker;
}

void BM_CachedCheck(benchmark::State& state) {
    // Static, so the cache is filled once and shared by the one-thread and two-thread runs.
    static const auto checker = FilledChecker();
    const auto destination = hbt::SocketAddressSlot::Ipv4({192, 0, 2, 1}, 80);
    hbt::Preferences bestEffort;
    bestEffort.allowInsecureIfNoHttps = true;
    int i = 0;
    for (auto _ : state) {
        // i counts 0, 1, …, 4999 and then wraps, so each host is asked for in turn. Each thread
        // has its own i.
        const std::string host = HostName(i++ % kHosts);
        hbt::HttpsCheckResult result;
        const bool cached =
            checker->Check(result, host, host, destination, "/usr/bin/browser", 42, false, bestEffort, false);
        // Check returns false when the answer did not come from the cache, and the run is then
        // reported as an error.
        if (!cached) state.SkipWithError("answer was not served from the cache");
        benchmark::DoNotOptimize(result);
    }
}
// The benchmark runs once with one thread and once with two threads sharing the same checker.
BENCHMARK(BM_CachedCheck)->Threads(1)->Threads(2);

}  // namespace
