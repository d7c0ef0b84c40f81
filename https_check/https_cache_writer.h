#pragma once
// HttpsCacheWriter: writes https_cache.xml from a thread of its own, so that a
// request never waits for the file. Changes are batched: at most one write per
// interval, and the last changes at the end. Nothing is written before the
// file's old content has been handed over, so a write never drops the answers
// of the last run.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "https_check/https_cache_file.h"

namespace hbt {

class HttpsCacheWriter {
public:
    explicit HttpsCacheWriter(std::chrono::milliseconds interval) : interval_(interval) {}
    ~HttpsCacheWriter() { Stop(); }
    HttpsCacheWriter(const HttpsCacheWriter&) = delete;
    HttpsCacheWriter& operator=(const HttpsCacheWriter&) = delete;

    // The file and what it holds now (as read and trimmed); `rewrite` when
    // that differs from the file, so that it is written even without changes.
    void Start(const std::string& path, HttpsCacheAnswers content, bool rewrite);
    // A key's new answer, or nullopt when it left the cache.
    void Change(const std::string& key, std::optional<CachedHttpsAnswer> answer);
    // Writes the changes so far now, and returns once they are written.
    void Flush();
    // Writes the last changes and ends the thread; later changes are dropped.
    void Stop();

private:
    void Run();
    bool HasWork() const { return started_ && (!pending_.empty() || rewrite_); }
    // Writes with the lock given up meanwhile.
    void Write(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
    bool hurry_ = false;
    bool rewrite_ = false;
    bool writing_ = false;
    std::string path_;
    std::map<std::string, std::optional<CachedHttpsAnswer>> pending_;
    HttpsCacheAnswers content_;  // the file as last written; the writing thread's own while it writes
    std::chrono::steady_clock::time_point lastWrite_{};
};

}  // namespace hbt
