// The answer cache of a machine used for months: 100 000 answers in
// https_cache.xml. What a request meets: the first request after a start
// (the file is read in the background), the first request to a new host
// (beside the same check with an empty cache), a cached answer's slowest time
// while new answers are stored (beside the same lookups alone), and the memory
// and file the cache is held to. The previous version read the whole file on
// the first request and rewrote it whole for each new answer, under the lock
// that lookups take: those two costs are measured here too, on the same file.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident_memory.h"
#include "https_check/https_cache_file.h"
#include "https_check/https_checker.h"
#include "rules/preferences.h"
#include "tests/https_check/test_pki.h"
#include "tests/https_check/test_server.h"

namespace hbt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFileAnswers = 100000;
constexpr int64_t kNow = 1'700'000'000;

std::string Host(int i) { return "h" + std::to_string(i) + ".scale.example"; }
std::string Key(int i) { return Host(i) + "/" + Host(i); }

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const Preferences& BestEffort() {
    static const Preferences preferences = [] {
        Preferences p;
        p.allowInsecureIfNoHttps = true;
        return p;
    }();
    return preferences;
}

struct Folder {
    Folder() {
        char name[] = "/tmp/hbt_bench_cache_XXXXXX";
        if (!mkdtemp(name)) std::exit(1);
        path = name;
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string File() const { return path + "/https_cache.xml"; }
    std::string path;
};

std::shared_ptr<CHttpsChecker> Checker(const std::string& file, uint16_t httpsPort, int64_t now = kNow) {
    HttpsCheckerOptions options;
    options.cachePath = file;
    options.httpsPort = httpsPort;
    options.clock = [now] { return now; };
    return CHttpsChecker::Create(options);
}

// Milliseconds of one check of a never-seen host at the loopback TLS server.
double NewHostCheck(CHttpsChecker& checker, const test::TestServer& server, int n) {
    const std::string host = "new" + std::to_string(n) + ".scale.example";
    HttpsCheckResult result;
    const auto start = Clock::now();
    checker.Check(result, host, host, server.Address(), "/usr/bin/bench", 1, false, BestEffort(), false);
    const double ms = MillisecondsSince(start);
    if (!result.available) std::exit(1);
    return ms;
}

// Microseconds of each of `count` fresh cached answers, sorted.
std::vector<double> CachedLookups(CHttpsChecker& checker, int count, int hosts) {
    const SocketAddressSlot destination = SocketAddressSlot::Ipv4({192, 0, 2, 1}, 80);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const std::string host = "hot" + std::to_string(i % hosts) + ".scale.example";
        HttpsCheckResult result;
        const auto start = Clock::now();
        const bool cached = checker.Check(result, host, host, destination, "/usr/bin/bench", 1, false, BestEffort(),
                                          false);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!cached) std::exit(1);
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

void Run() {
    const test::TestServer server(test::HttpsHandler(
        test::MakeServerContext(test::SharedPki().Issue({.names = {"*.scale.example"}})), test::HttpReply(200)));
    Folder folder;
    HttpsCacheAnswers answers;
    for (int i = 0; i < kFileAnswers; ++i) answers[Key(i)] = {i % 3 != 0, 0x0303, 0xc02f};
    SaveHttpsCacheFile(folder.File(), answers);
    const auto fileBytes = std::filesystem::file_size(folder.File());

    // What the previous version did on the first request, and for each new answer.
    HttpsCacheAnswers read;
    auto start = Clock::now();
    LoadHttpsCacheFile(folder.File(), read);
    const double readMs = MillisecondsSince(start);
    start = Clock::now();
    SaveHttpsCacheFile(folder.File() + ".whole", read);
    const double rewriteMs = MillisecondsSince(start);
    std::filesystem::remove(folder.File() + ".whole");
    read.clear();
    answers.clear();
    malloc_trim(0);  // the benchmark's own copies of the file go before the cache is measured

    const long residentBefore = bench::ResidentKiB();
    auto checker = Checker(folder.File(), server.Port());
    HttpsCheckResult ignored;
    start = Clock::now();
    checker->LookupCache(ignored, Host(1), Host(1));
    const double firstLookupUs = MillisecondsSince(start) * 1000;
    checker->WaitForCacheFile();
    const long residentAfter = bench::ResidentKiB();

    std::vector<double> big, empty;
    Folder emptyFolder;
    auto fresh = Checker(emptyFolder.File(), server.Port());
    for (int i = 0; i < 20; ++i) {
        big.push_back(NewHostCheck(*checker, server, 2 * i));
        empty.push_back(NewHostCheck(*fresh, server, 2 * i + 1));
    }
    std::sort(big.begin(), big.end());
    std::sort(empty.begin(), empty.end());

    // Fresh answers for the hot hosts the lookups ask for.
    for (int i = 0; i < 100; ++i) {
        HttpsCheckResult result{true, 0, {{true, true, "no HTTP deadloop detected"}}, 0x0303, 0xc02f};
        checker->StoreResult(result, "hot" + std::to_string(i) + ".scale.example",
                             "hot" + std::to_string(i) + ".scale.example");
    }
    // Both phases last as long, so that both meet the machine's other work alike.
    constexpr auto kPhase = std::chrono::seconds(12);  // two writes at least
    auto lookupsFor = [&](std::chrono::seconds phase) {
        std::vector<double> all;
        const auto until = Clock::now() + phase;
        while (Clock::now() < until) {
            const auto part = CachedLookups(*checker, 20000, 100);
            all.insert(all.end(), part.begin(), part.end());
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto alone = lookupsFor(kPhase);
    std::atomic<bool> storing{true};
    std::thread storer([&] {
        // About 1000 new answers a second (a busy gateway sees a few), past
        // the cache's bound, so that the writer writes and old answers go.
        for (int i = 0; storing; ++i) {
            HttpsCheckResult result{i % 2 == 0, 0, {{true, true, "stored"}}, 0x0303, 0xc02f};
            checker->StoreResult(result, "stored" + std::to_string(i) + ".example",
                                 "stored" + std::to_string(i) + ".example");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto during = lookupsFor(kPhase);
    storing = false;
    storer.join();
    checker->StopChecks();  // the last write
    const auto keptBytes = std::filesystem::file_size(folder.File());

    std::printf("answer cache with %d answers in https_cache.xml (%.1f MB):\n", kFileAnswers, fileBytes / 1e6);
    std::printf("  first request after a start: lookup %.1f us (the file is read in the background; the previous "
                "version held the first request %.0f ms for it)\n",
                firstLookupUs, readMs);
    std::printf("  first request to a new host: check median %.1f ms with the big cache, %.1f ms with an empty one "
                "(difference %.1f ms; the previous version also rewrote the whole file for it: %.0f ms)\n",
                big[big.size() / 2], empty[empty.size() / 2], big[big.size() / 2] - empty[empty.size() / 2],
                rewriteMs);
    std::printf("  cached answer while new answers are stored: slowest %.0f us, p99.99 %.1f us, median %.2f us "
                "(alone: slowest %.0f us, p99.99 %.1f us, median %.2f us); ratio of slowest %.2f\n",
                during.back(), during[during.size() * 9999 / 10000], during[during.size() / 2], alone.back(),
                alone[alone.size() * 9999 / 10000], alone[alone.size() / 2], during.back() / alone.back());
    std::printf("  kept: %zu answers at most (%d), resident %+.1f MiB for them; file after the last write %.1f MB\n",
                static_cast<std::size_t>(HttpsAnswerCache::kDefaultCapacity), kFileAnswers,
                (residentAfter - residentBefore) / 1024.0, keptBytes / 1e6);
    fresh->StopChecks();
}

}  // namespace
}  // namespace hbt

int main() {
    hbt::Run();
    return 0;
}
