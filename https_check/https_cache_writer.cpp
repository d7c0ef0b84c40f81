/*
 * Collects key changes in pending_ under a mutex and applies them on its own thread to content_,
 * the file's whole content, which it saves in full each time. Start hands over the read content
 * and starts the thread. Change, Flush and Stop wake the thread through wake_, and Flush waits on
 * written_ until nothing is pending or being written.
 */
#include "https_check/https_cache_writer.h"

#include "platform/background_priority.h"

namespace hbt {

void HttpsCacheWriter::Start(const std::string& path, HttpsCacheAnswers content, bool rewrite) {
    std::lock_guard lock(mutex_);
    // A Start after Stop starts no thread, so the handed content is dropped unwritten.
    if (started_ || stopping_) return;
    path_ = path;
    content_ = std::move(content);
    rewrite_ = rewrite;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void HttpsCacheWriter::Change(const std::string& key, std::optional<CachedHttpsAnswer> answer) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_[key] = answer;
    }
    wake_.notify_one();
}

void HttpsCacheWriter::Flush() {
    std::unique_lock lock(mutex_);
    // Before Start there is no thread to write. Flush then returns at once, and the changes
    // already in pending_ wait for Start.
    if (!started_) return;
    hurry_ = true;
    wake_.notify_one();
    written_.wait(lock, [this] { return !writing_ && !HasWork(); });
}

void HttpsCacheWriter::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HttpsCacheWriter::Run() {
    LowerThisThreadsPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || HasWork(); });
        if (!stopping_ && !hurry_) {
            // At most one write per interval; what changes meanwhile joins this one.
            wake_.wait_until(lock, lastWrite_ + interval_, [this] { return stopping_ || hurry_; });
        }
        if (HasWork()) Write(lock);
        // hurry_ stays set when changes came in during the write, so those too go out without the
        // interval wait.
        if (!HasWork()) hurry_ = false;
        written_.notify_all();
        if (stopping_) return;
    }
}

void HttpsCacheWriter::Write(std::unique_lock<std::mutex>& lock) {
    std::map<std::string, std::optional<CachedHttpsAnswer>> changes;
    changes.swap(pending_);
    rewrite_ = false;
    writing_ = true;
    lock.unlock();
    for (auto& [key, answer] : changes) {
        if (answer) {
            content_[key] = *answer;
        } else {
            content_.erase(key);
        }
    }
    // A failed write is tried again with the next change.
    SaveHttpsCacheFile(path_, content_);
    lock.lock();
    writing_ = false;
    lastWrite_ = std::chrono::steady_clock::now();
}

}  // namespace hbt
