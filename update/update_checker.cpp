/*
 * Runs one update check at a time on a worker thread and reports its outcome through a callback.
 * Start refuses while a check is running or after Stop, and otherwise joins the previous finished
 * thread and starts Run with the request address built from the base address and VersionNumber.
 * Run downloads and parses the answer, records lastUpdateCheck in the given store, then logs and
 * reports unless Stop was called meanwhile. Stop sets the stopping flag, which also cancels a
 * download in progress, and joins the worker. The store is captured by reference, so it must
 * outlive the check.
 */
#include "update/update_checker.h"

#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "platform/settings_store.h"
#include "platform/small_download.h"
#include "rules/preferences_storage.h"
#include "update/update_answer.h"
#include "product/version.h"

namespace hbt {
namespace {

void LogAndReport(bool found, bool silent, const UpdateAnswer& answer, const std::string& error,
                  const UpdateChecker::VerdictReporter& reporter) {
    // Failures are logged only for non-silent checks and are never reported.
    if (!found) {
        if (!silent) CLog(kLogVerbose) << "(Harbinet Update Checker) - Could not check for updates. " << error;
        return;
    }
    // An out-of-date answer is logged and reported even in a silent check. An available update is
    // reported only when the check is not silent.
    if (answer.outOfDate) {
        CLog(kLogError) << "This version is out of date and no longer supported. Please update at "
                        << answer.downloadAddress;
        reporter(UpdateVerdict{true, answer.downloadAddress});
    } else if (silent) {
        return;
    } else if (!answer.updateAvailable) {
        CLog(kLogVerbose) << "(Harbinet Update Checker) - Your version is up to date.";
    } else {
        CLog(kLogNormal) << "(Harbinet Update Checker) - Update is available at " << answer.downloadAddress;
        reporter(UpdateVerdict{false, answer.downloadAddress});
    }
}

}  // namespace

std::string UpdateBaseAddress() {
    // A non-empty HBT_UPDATE_URL replaces kUpdateBaseAddress; an empty one is ignored.
    const char* mirror = std::getenv("HBT_UPDATE_URL");
    return mirror != nullptr && *mirror != '\0' ? mirror : kUpdateBaseAddress;
}

std::string UpdateRequestAddress(const std::string& base, uint32_t versionNumber) {
    // A slash is added only when the base lacks one, so both "u" and "u/" with version 12 give
    // "u/12/".
    const bool slash = !base.empty() && base.back() == '/';
    return base + (slash ? "" : "/") + std::to_string(versionNumber) + "/";
}

std::optional<bool> StartUpCheck(bool updatesCheck, uint32_t lastUpdateCheck, int64_t now) {
    if (updatesCheck) return false;
    // Reached only when updatesCheck is false. It gives true once more than kSilentCheckInterval
    // has passed since lastUpdateCheck, and nullopt before that.
    if (now - static_cast<int64_t>(lastUpdateCheck) > kSilentCheckInterval) return true;
    return std::nullopt;
}

bool UpdateChecker::Start(bool silent, SettingsStore& store, VerdictReporter reporter) {
    std::lock_guard lock(workerLock_);
    // busy_ is set here and cleared only at the end of Run, so a second Start during a check
    // returns false. Once stopping_ is set, every later Start is refused.
    if (stopping_.load() || busy_.exchange(true)) return false;
    // Under the lock, any previous thread has already cleared busy_ and is only returning, so this
    // join does not wait on a download.
    if (worker_.joinable()) worker_.join();  // the last check has cleared the flag and is leaving
    worker_ = std::thread([this, silent, address = UpdateRequestAddress(UpdateBaseAddress(), VersionNumber()), &store,
                           reporter = std::move(reporter)] { Run(silent, address, store, reporter); });
    return true;
}

void UpdateChecker::Stop() {
    std::thread worker;
    {
        std::lock_guard lock(workerLock_);
        stopping_ = true;
        // The thread is taken out under the lock and joined after it is released, so a concurrent
        // Start is never held while the download is cancelled and finishes.
        worker.swap(worker_);
    }
    if (worker.joinable()) worker.join();
}

void UpdateChecker::Run(bool silent, const std::string& address, SettingsStore& store,
                        const VerdictReporter& reporter) {
    SmallDownloadOptions options;
    // Lets DownloadSmallFile end early once Stop has been called.
    options.cancelled = [this] { return stopping_.load(); };
    std::string body;
    std::string error;
    UpdateAnswer answer;
    const bool found = DownloadSmallFile(address, body, error, options) &&
                       ParseUpdateAnswer(body, VersionNumber(), answer, error);
    // A check cut short by the program's end has no outcome: it is due again at the next start.
    if (!stopping_.load()) {
        // The time is stored as an int32_t bit pattern of its unsigned 32-bit value, and this
        // happens after failed checks too.
        store.SetInt(kSectionSettings, "lastUpdateCheck", static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr))));
        store.Save();
        LogAndReport(found, silent, answer, error, reporter);
    }
    // Release ordering publishes this check's writes before the next Start can see busy_ cleared.
    busy_.store(false, std::memory_order_release);
}

}  // namespace hbt
