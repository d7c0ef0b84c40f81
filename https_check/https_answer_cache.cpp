/*
 * Keeps answers in a list ordered by last use, with a hash map from key to list node, all under
 * one mutex. Find and Store move the touched node to the front, and Trim drops nodes from the
 * back. Each new, changed or dropped answer goes to the writer as a change. UseFile starts a
 * reader thread, which hands what it kept to the writer when done; Stop waits for that reader
 * before stopping the writer.
 */
#include "https_check/https_answer_cache.h"

#include <malloc.h>

#include "platform/background_priority.h"

namespace hbt {
namespace {

// Only the yes/no, the TLS version and the cipher suite go to the file; messages and check time
// stay in memory.
CachedHttpsAnswer KeptPart(const HttpsCheckResult& result) {
    return {result.available, result.tlsVersion, result.cipherSuite};
}

}  // namespace

void HttpsAnswerCache::UseFile(const std::string& path) {
    std::lock_guard guard(lock_);
    // A second path, or one given after Stop, is ignored.
    if (fileChosen_ || stopped_) return;
    fileChosen_ = true;
    reader_ = std::thread([this, path] { ReadFile(path); });
}

void HttpsAnswerCache::WaitUntilFileRead() {
    std::thread reader;
    {
        std::lock_guard guard(lock_);
        // The thread is moved out under the lock and joined without it, since the reader takes the
        // same lock for each batch.
        reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
}

// The file's answers are older than any kept since the start, so they go
// behind them, in the file's order, as far as the capacity lets them. They
// join a few hundred at a time, so that lookups meanwhile never wait long.
void HttpsAnswerCache::ReadFile(const std::string& path) {
    constexpr std::size_t kBatch = 512;
    LowerThisThreadsPriority();
    HttpsCacheAnswers answers;
    LoadHttpsCacheFile(path, answers);
    HttpsCacheAnswers kept;
    bool trimmed = false;
    auto next = answers.begin();
    while (next != answers.end()) {
        std::lock_guard guard(lock_);
        for (std::size_t n = 0; n < kBatch && next != answers.end(); ++n, ++next) {
            const auto& [key, answer] = *next;
            if (index_.count(key) != 0) continue;
            if (recent_.size() >= capacity_) {
                trimmed = true;
                continue;
            }
            // A file answer gets check time 0, so the checker's freshness test sees it as stale. A
            // request that finds it still starts a check.
            recent_.emplace_back(key, HttpsCheckResult{answer.available, 0, {{true, true, "Result from file cache"}},
                                                       answer.tlsVersion, answer.cipherSuite});
            index_[key] = std::prev(recent_.end());
            kept[key] = answer;
        }
    }
    answers.clear();
    // The parsed file of a long-used machine took tens of MiB for a moment; give them back.
    malloc_trim(0);
    // `trimmed` makes the writer rewrite the file even without changes, since the file then holds
    // answers the cache did not take.
    writer_.Start(path, std::move(kept), trimmed);
}

std::optional<HttpsCheckResult> HttpsAnswerCache::Find(const std::string& key) {
    std::lock_guard guard(lock_);
    if (stopped_) return std::nullopt;
    const auto entry = index_.find(key);
    if (entry == index_.end()) return std::nullopt;
    // splice relinks the node without copying, and the map's iterator stays valid.
    recent_.splice(recent_.begin(), recent_, entry->second);
    return entry->second->second;
}

void HttpsAnswerCache::Store(const std::string& key, const HttpsCheckResult& result) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    const auto entry = index_.find(key);
    if (entry == index_.end()) {
        recent_.emplace_front(key, result);
        index_[key] = recent_.begin();
        writer_.Change(key, KeptPart(result));
        Trim();
        return;
    }
    const bool changed = !(KeptPart(entry->second->second) == KeptPart(result));
    entry->second->second = result;
    recent_.splice(recent_.begin(), recent_, entry->second);
    if (changed) writer_.Change(key, KeptPart(result));
}

void HttpsAnswerCache::Trim() {
    while (recent_.size() > capacity_) {
        writer_.Change(recent_.back().first, std::nullopt);
        index_.erase(recent_.back().first);
        recent_.pop_back();
    }
}

void HttpsAnswerCache::Flush() {
    WaitUntilFileRead();
    writer_.Flush();
}

void HttpsAnswerCache::Stop() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    WaitUntilFileRead();
    writer_.Stop();
}

std::size_t HttpsAnswerCache::Size() {
    std::lock_guard guard(lock_);
    return recent_.size();
}

}  // namespace hbt
