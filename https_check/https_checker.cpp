/*
 * Decides whether a host serves HTTPS properly: from the answer cache when its answer is fresh,
 * otherwise by a check on a detached worker thread. Check first joins a check already running for
 * the same key, or takes a fresh stored answer, or registers its own job in checksInFlight_ and
 * starts a worker. A caller without a cached answer waits on the job. Workers register their
 * socket and share one alive token, so StopChecks can shut them down and WaitForRunningChecks can
 * see when all have ended.
 */
#include "https_check/https_checker.h"

#include <chrono>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "hsts/hsts_host.h"
#include "https_check/host_resolver.h"
#include "https_check/https_cache_file.h"
#include "https_check/https_check_job.h"
#include "https_check/ssl_socket.h"
#include "log/log.h"
#include "rules/preferences.h"
#include "tls_policy/cipher_policy.h"
#include "tls_policy/tls_version_names.h"

namespace hbt {
namespace {

constexpr int64_t kFreshSeconds = 300;

// An answer of the current second is fresh too, or requests coming faster
// than one a second would each start a check.
bool IsFresh(const HttpsCheckResult& answer, int64_t now) {
    const int64_t age = now - answer.checkTime;
    // With now 1000, a checkTime of 701 gives age 299, which is fresh; 700 gives age 300, which is
    // not. A checkTime past now gives a negative age and is not fresh.
    return age >= 0 && age < kFreshSeconds;
}

// An answer from an older file knows no handshake, so Strict Mode cannot
// judge it and checks the host again.
bool UsableInMode(const HttpsCheckResult& answer, bool bestEffort) {
    return bestEffort || !answer.available || answer.tlsVersion != 0;
}

std::string CacheKey(const std::string& checkedHost, const std::string& requestedHost) {
    return checkedHost + "/" + requestedHost;
}

// The check's last step in Strict Mode. It runs whenever an answer is handed
// out, fresh or cached, so that a change of the policy or of the mode counts
// at once; the cache itself keeps the answer without it.
void AddTlsPolicyStep(HttpsCheckResult& result, const Preferences& preferences) {
    if (preferences.allowInsecureIfNoHttps || !result.available) return;
    std::string refused;
    switch (JudgeNegotiatedTls(preferences, result.tlsVersion, result.cipherSuite)) {
        case TlsPolicyVerdict::kAllowed: result.messages.push_back({true, true, "TLS policy check succeeded"}); return;
        case TlsPolicyVerdict::kVersionRefused: refused = TlsVersionName(result.tlsVersion); break;
        case TlsPolicyVerdict::kCipherSuiteRefused: refused = CipherSuiteText(result.cipherSuite); break;
    }
    // A refused version or suite makes the answer unavailable only in this copy; the cached answer
    // keeps its own verdict.
    result.available = false;
    result.messages.push_back({true, false, "TLS policy check failed (" + refused + " is not allowed)"});
}

// What a job checks, and for whom.
void DescribeJob(HttpsCheckJob& job, const std::string& checkedHost, const std::string& requestedHost,
                 const SocketAddressSlot& destination, const std::string& applicationPath, uint64_t processId,
                 bool viaProxy, bool resolveByName) {
    job.checkedHost = checkedHost;
    job.requestedHost = requestedHost;
    job.resolveByName = resolveByName;
    job.destination = destination;
    job.applicationPath = applicationPath;
    job.processId = processId;
    job.viaProxy = viaProxy;
}

}  // namespace

uint64_t TickCount() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool CHttpsChecker::IsRandomPathHost(const std::string& host) {
    // Only these two exact names get a random path in the response check.
    return host == "corvant.example" || host == "www.corvant.example";
}

std::shared_ptr<CHttpsChecker> CHttpsChecker::Create(HttpsCheckerOptions options) {
    return std::shared_ptr<CHttpsChecker>(new CHttpsChecker(std::move(options)));
}

CHttpsChecker& CHttpsChecker::Instance() {
    // Workers keep the checker alive through their own references; the
    // process's reference ends at exit.
    static const std::shared_ptr<CHttpsChecker> instance = Create();
    return *instance;
}

CHttpsChecker::CHttpsChecker(HttpsCheckerOptions options) : options_(std::move(options)) {
    // An empty path falls back to the default only when the cache is used; without the cache
    // neither the promise files nor the answer file are touched.
    if (options_.cachePath.empty() && options_.useCache) options_.cachePath = DefaultHttpsCachePath();
    if (!options_.useCache) return;
    promises_.SetFiles(HstsFilesBeside(options_.cachePath));
    answers_.UseFile(options_.cachePath);
}

CHttpsChecker::~CHttpsChecker() { checksStopping_ = true; }

int64_t CHttpsChecker::Now() const {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

void CHttpsChecker::SetCacheFilePath(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        options_.cachePath = path;
    }
    if (!options_.useCache) return;
    promises_.SetFiles(HstsFilesBeside(path));
    // Once the constructor has chosen a file, UseFile ignores this path, and only the promise
    // files follow it.
    answers_.UseFile(path);
}

std::optional<HstsPromise> CHttpsChecker::FindPromise(const std::string& host) { return promises_.Find(host, Now()); }

void CHttpsChecker::KeepPromise(const HttpsCheckJob& job, const StsDirectives& promise) {
    if (!options_.useCache || checksStopping_) return;
    const int64_t now = Now();
    CLog line(kLogVerbose, job.processId, job.applicationPath.c_str());
    line << LogUrl{"hbturl", job.checkedHost, "", "", 0};
    // A max-age of 0 withdraws the promise. The log line gets its note only when Forget reports
    // that it removed one.
    if (promise.maxAge == 0) {
        if (promises_.Forget(job.checkedHost, now) == HstsChange::kDone) line << " - HTTPS promise withdrawn by the site";
        return;
    }
    // With now 1000 and max-age 31536000, the promise runs until 31537000.
    const int64_t expiry = now + static_cast<int64_t>(promise.maxAge);
    promises_.Keep(job.checkedHost, expiry, promise.includeSubDomains, now);
    line << " - HTTPS promised by the site until " << PromiseExpiryText(expiry)
         << (promise.includeSubDomains ? " with subdomains" : "");
}

bool CHttpsChecker::Check(HttpsCheckResult& result, const std::string& checkedHost, const std::string& requestedHost,
                          const SocketAddressSlot& destination, const std::string& applicationPath,
                          uint64_t processId, bool viaProxy, const Preferences& preferences, bool resolveByName) {
    const bool bestEffort = preferences.allowInsecureIfNoHttps;
    result.available = false;
    // A cached answer, even a stale one, becomes the caller's result. It is returned at once when
    // fresh, and otherwise it still serves while a refresh runs.
    bool found = LookupCache(result, checkedHost, requestedHost);
    // In Strict Mode an available answer without a TLS version counts as not found, so the caller
    // waits for a new check.
    if (found && !UsableInMode(result, bestEffort)) found = false;
    if (found) {
        if (IsFresh(result, Now())) {
            AddTlsPolicyStep(result, preferences);
            return true;
        }
    } else {
        result = HttpsCheckResult{};
    }
    // If setting up fails, a caller with a cached answer keeps it and gets true. One without an
    // answer gets an unavailable answer timed now, and false.
    auto addError = [&](const char* text) {
        if (!found) {
            result.available = false;
            result.checkTime = Now();
        }
        result.messages.push_back({true, false, text});
        return found;
    };

    std::shared_ptr<HttpsCheckJob> job;
    try {
        job = std::make_shared<HttpsCheckJob>();
    } catch (const std::bad_alloc&) {
        return addError("Could not allocate memory (TA) while update.");
    }
    std::unique_lock<std::mutex> jobLock;
    try {
        DescribeJob(*job, checkedHost, requestedHost, destination, applicationPath, processId, viaProxy, resolveByName);
        job->stepTimeout = bestEffort ? options_.bestEffortStepTimeoutMs : options_.strictStepTimeoutMs;
        job->deadline = TickCount() + job->stepTimeout;
        if (!found) {
            // Only a caller without an answer waits. It locks the job before any worker exists,
            // and the worker's updates need that lock, so none lands until the wait releases it.
            job->waiting = true;
            jobLock = std::unique_lock(job->lock);
            job->callerResult = &result;
        }
    } catch (const std::bad_alloc&) {
        return addError("Could not allocate memory (m) while update.");
    }
    std::shared_ptr<HttpsCheckJob> running;
    std::optional<HttpsCheckResult> stored;
    try {
        running = JoinOrRegisterCheck(CacheKey(checkedHost, requestedHost), job, bestEffort, stored);
    } catch (const std::bad_alloc&) {
        job->callerResult = nullptr;
        return addError("Could not allocate memory (m) while update.");
    }
    // Another check may have stored a fresh answer between the lookup above and the registration,
    // so that answer is used without a new check.
    if (stored) {
        if (jobLock.owns_lock()) jobLock.unlock();
        job->callerResult = nullptr;
        result = std::move(*stored);
        AddTlsPolicyStep(result, preferences);
        return true;
    }
    if (running) {
        if (jobLock.owns_lock()) jobLock.unlock();
        job->callerResult = nullptr;
        // A caller with a stale answer returns it at once; only one without an answer waits for
        // the other check.
        if (!found) return WaitForOtherCheck(*running, result, preferences);
        AddTlsPolicyStep(result, preferences);  // the running check refreshes the entry
        return true;
    }
    try {
        StartWorker(job);
    } catch (const std::system_error&) {
        job->callerResult = nullptr;
        // The job was registered in flight, so it leaves checksInFlight_; otherwise later callers
        // would join a job that no worker finishes.
        EndCheckInFlight(*job);
        return addError("Could not allocate thread while update.");
    }
    if (found) {
        AddTlsPolicyStep(result, preferences);
        return true;
    }

    // The worker moves the deadline at every step, so it is read anew.
    const auto slice = std::chrono::milliseconds(job->stepTimeout / 10);
    while (!job->done && !job->early && TickCount() < job->deadline) job->wakeUp.wait_for(jobLock, slice);
    // The wait above wakes at least every tenth of the step time, 500 ms for a 5000 ms step, to
    // reread the deadline. From here on, the worker's updates no longer reach result.
    job->callerResult = nullptr;

    // The early answer, sent after the certificate step, returns false like any answer that needed
    // a check, though it says available.
    if (!job->done && job->early) {
        result = *job->early;
        AddTlsPolicyStep(result, preferences);
        return false;
    }
    if (job->done) {
        // The last message being final gives the verdict. Without one the worker ended with no
        // verdict, for instance when it could not register during shutdown, and the answer is
        // unavailable.
        if (!result.messages.empty() && result.messages.back().final) {
            result.available = result.messages.back().ok;
            AddTlsPolicyStep(result, preferences);
        } else {
            result.available = false;
            result.messages.push_back(
                {true, false, result.messages.empty() ? "Check timeout" : "Check failed with unknown error"});
            result.checkTime = Now();
        }
    } else {
        // The deadline passed while the worker still runs. The caller stores a time-out answer
        // itself, which the worker's own StoreResult later replaces.
        result.available = false;
        result.messages.push_back({true, false, "Check failed with timeout"});
        result.checkTime = Now();
        StoreResult(result, checkedHost, requestedHost);
        CLog(kLogVerbose) << "Check failed with timeout";
    }
    return false;
}

void CHttpsChecker::StartWorker(const std::shared_ptr<HttpsCheckJob>& job) {
    std::thread([self = shared_from_this(), job] { self->RunCheck(job); }).detach();
}

void CHttpsChecker::CheckInBackground(const std::string& checkedHost, const std::string& requestedHost,
                                      const SocketAddressSlot& destination, const std::string& applicationPath,
                                      uint64_t processId, bool viaProxy, const Preferences& preferences,
                                      bool resolveByName) {
    if (checksStopping_) return;
    try {
        auto job = std::make_shared<HttpsCheckJob>();
        DescribeJob(*job, checkedHost, requestedHost, destination, applicationPath, processId, viaProxy, resolveByName);
        job->stepTimeout = preferences.allowInsecureIfNoHttps ? options_.bestEffortStepTimeoutMs
                                                              : options_.strictStepTimeoutMs;
        job->deadline = TickCount() + job->stepTimeout;
        // A check running, or one of the last five minutes, has renewed the promise already.
        std::optional<HttpsCheckResult> stored;
        // A running check or a fresh stored answer makes this job unneeded, so it is dropped
        // unstarted.
        if (JoinOrRegisterCheck(CacheKey(checkedHost, requestedHost), job, preferences.allowInsecureIfNoHttps, stored) ||
            stored) {
            return;
        }
        try {
            StartWorker(job);
        } catch (const std::system_error&) {
            EndCheckInFlight(*job);
        }
    } catch (const std::bad_alloc&) {
        // No refresh this time; the next request asks again.
    }
}

std::shared_ptr<HttpsCheckJob> CHttpsChecker::JoinOrRegisterCheck(const std::string& key,
                                                                 const std::shared_ptr<HttpsCheckJob>& job,
                                                                 bool bestEffort,
                                                                 std::optional<HttpsCheckResult>& stored) {
    // Without the cache every call checks on its own: nothing is joined and no answer is stored.
    if (!options_.useCache) return nullptr;  // no cache to hand the answer over
    std::lock_guard guard(lock_);
    // The in-flight map is searched before the cache, so a stale cached answer never starts a
    // second worker while one runs for the key.
    if (const auto inFlight = checksInFlight_.find(key); inFlight != checksInFlight_.end()) return inFlight->second;
    if (std::optional<HttpsCheckResult> cached = answers_.Find(key);
        cached && IsFresh(*cached, Now()) && UsableInMode(*cached, bestEffort)) {
        stored = std::move(cached);
        return nullptr;
    }
    checksInFlight_.emplace(key, job);
    return nullptr;
}

void CHttpsChecker::EndCheckInFlight(const HttpsCheckJob& job) {
    std::lock_guard guard(lock_);
    const auto entry = checksInFlight_.find(CacheKey(job.checkedHost, job.requestedHost));
    // Only this very job's entry is removed, matched by address; a newer job under the same key
    // stays registered.
    if (entry != checksInFlight_.end() && entry->second.get() == &job) checksInFlight_.erase(entry);
}

// The running check stores its answer before it counts as done, so the
// cache holds it then; before that, its answer after the certificate step
// serves as it serves its own caller.
bool CHttpsChecker::WaitForOtherCheck(HttpsCheckJob& running, HttpsCheckResult& result,
                                      const Preferences& preferences) {
    {
        std::unique_lock jobLock(running.lock);
        // The +1 keeps the slice above zero when stepTimeout is under 10 ms.
        const auto slice = std::chrono::milliseconds(running.stepTimeout / 10 + 1);
        while (!running.done && !running.early && TickCount() < running.deadline) {
            running.wakeUp.wait_for(jobLock, slice);
        }
        if (!running.done && running.early) {
            result = *running.early;
            AddTlsPolicyStep(result, preferences);
            return false;
        }
    }
    // Once the other check is done, its answer is in the cache, so it is read from there with the
    // same Strict Mode test as UsableInMode.
    const bool found = LookupCache(result, running.checkedHost, running.requestedHost);
    if (found && (preferences.allowInsecureIfNoHttps || !result.available || result.tlsVersion != 0)) {
        AddTlsPolicyStep(result, preferences);
        return false;
    }
    // The wait ran past the deadline, or the stored answer is missing or unusable in Strict Mode:
    // the caller gets an unstored time-out answer.
    result = HttpsCheckResult{};
    result.messages.push_back({true, false, "Check failed with timeout"});
    result.checkTime = Now();
    return false;
}

void CHttpsChecker::AnswerEarly(HttpsCheckJob& job, const HttpsCheckResult& result) {
    // Without this option callers wait for the last step. With it they get a copy marked
    // available, although the response step may still fail the check.
    if (!options_.answerAfterCertificate) return;
    {
        std::lock_guard guard(job.lock);
        job.early = result;
        job.early->available = true;
    }
    job.wakeUp.notify_all();
}

void CHttpsChecker::UpdateThreadResult(HttpsCheckJob& job, const HttpsCheckResult& result,
                                       const std::optional<CheckMessage>& message) {
    // waiting is set before the worker starts and not changed after, so it is read without the
    // lock.
    if (!job.waiting) return;
    std::lock_guard guard(job.lock);
    // The caller clears callerResult once it stops waiting, so later updates go nowhere.
    if (job.callerResult == nullptr) return;
    *job.callerResult = result;
    if (message) job.callerResult->messages.push_back(*message);
}

std::shared_ptr<int> CHttpsChecker::RegisterRunningCheck(const std::shared_ptr<CSslSocket>& socket) {
    // Checked again under lock_, so no check registers after StopChecks has shut the sockets down.
    if (checksStopping_) return nullptr;
    std::lock_guard guard(lock_);
    if (checksStopping_) return nullptr;
    // All running checks share one token. It expires when the last worker's HttpsCheckRun is
    // destroyed, which is what WaitForRunningChecks watches.
    std::shared_ptr<int> token = aliveToken_.lock();
    if (!token) {
        token = std::make_shared<int>(0);
        aliveToken_ = token;
    }
    runningChecks_[socket.get()] = socket;
    return token;
}

void CHttpsChecker::UnregisterRunningCheck(const CSslSocket* socket) {
    std::lock_guard guard(lock_);
    if (!checksStopping_) runningChecks_.erase(socket);
}

void CHttpsChecker::StopChecks() {
    {
        std::lock_guard guard(lock_);
        checksStopping_ = true;
        // The sockets are shut down under lock_, so no worker registers or unregisters meanwhile.
        for (auto& [address, socket] : runningChecks_) socket->Shutdown();
        runningChecks_.clear();
    }
    answers_.Stop();
}

bool CHttpsChecker::WaitForRunningChecks() {
    auto noneLeft = [this] {
        std::lock_guard guard(lock_);
        return aliveToken_.expired();
    };
    // Ten turns of 100 ms and a last look: about one second at most, then false.
    for (int turn = 0; turn < 10; ++turn) {
        if (noneLeft()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return noneLeft();
}

bool CHttpsChecker::LookupCache(HttpsCheckResult& result, const std::string& checkedHost,
                                const std::string& requestedHost) {
    if (!options_.useCache || checksStopping_) return false;
    std::optional<HttpsCheckResult> found = answers_.Find(CacheKey(checkedHost, requestedHost));
    if (!found) return false;
    result = std::move(*found);
    return true;
}

void CHttpsChecker::StoreResult(HttpsCheckResult& result, const std::string& checkedHost,
                                const std::string& requestedHost) {
    // The check time is set even when nothing is stored, so the caller's result carries it either
    // way.
    result.checkTime = Now();
    if (checksStopping_ || !options_.useCache) return;
    answers_.Store(CacheKey(checkedHost, requestedHost), result);
}

bool CHttpsChecker::Resolve(const std::string& host, int family, SocketAddressSlot& address,
                            std::string& error) const {
    return options_.resolver ? options_.resolver(host, family, address, error)
                             : ResolveHostName(host, family, address, error);
}

}  // namespace hbt
