#pragma once
// HttpsAnswerCache: the HTTPS check's answers by cache key ("checked
// host/requested host"), bounded: past its capacity the least recently used
// answer goes first. Its file, https_cache.xml, is read in the background when
// the cache starts to use it, so that no request waits for it (until then a
// request finds no answer, as for a host never seen), and written in the
// background by an HttpsCacheWriter.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "https_check/https_cache_writer.h"
#include "https_check/https_check_result.h"

namespace hbt {

class HttpsAnswerCache {
public:
    // A machine used for months sees a few thousand hosts; a gateway for a
    // network more. 20 000 answers take about 8 MiB and 2 MB of file.
    static constexpr std::size_t kDefaultCapacity = 20000;
    static constexpr std::chrono::milliseconds kDefaultWriteInterval{5000};

    explicit HttpsAnswerCache(std::size_t capacity = kDefaultCapacity,
                              std::chrono::milliseconds writeInterval = kDefaultWriteInterval)
        : capacity_(capacity), writer_(writeInterval) {}
    ~HttpsAnswerCache() { Stop(); }
    HttpsAnswerCache(const HttpsAnswerCache&) = delete;
    HttpsAnswerCache& operator=(const HttpsAnswerCache&) = delete;

    // Starts reading the file in the background; its answers join the cache
    // where no newer one is kept, and the file is written from then on. Only
    // the first file counts.
    void UseFile(const std::string& path);
    // Returns once the file has been read (or found missing or damaged).
    void WaitUntilFileRead();

    // The answer, which becomes the most recently used; nullopt when there is none or the cache has stopped.
    std::optional<HttpsCheckResult> Find(const std::string& key);
    // Keeps the answer; the file learns it when the key is new or its yes/no,
    // version or suite changed. Nothing is kept once the cache has stopped.
    void Store(const std::string& key, const HttpsCheckResult& result);
    // Writes the changes so far to the file now.
    void Flush();
    // From now on nothing is found or kept; the last changes are written first.
    void Stop();
    std::size_t Size();

private:
    using Entry = std::pair<std::string, HttpsCheckResult>;

    void ReadFile(const std::string& path);
    // Called with the lock held: drops the least recently used answers past the capacity.
    void Trim();

    const std::size_t capacity_;
    std::mutex lock_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    bool stopped_ = false;
    bool fileChosen_ = false;
    std::thread reader_;
    HttpsCacheWriter writer_;
};

}  // namespace hbt
