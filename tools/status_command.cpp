// hbtctl status: whether the engine runs and serves a program, the stored
// mode and main settings, the HTTPS result cache and the log folder.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine_client/engine_problem.h"
#include "hsts/hsts_store.h"
#include "https_check/https_cache_file.h"
#include "platform/engine_socket_device.h"
#include "platform/file_settings_store.h"
#include "platform/known_folders.h"
#include "rules/managed_policy.h"
#include "rules/policy_files.h"
#include "rules/preferences_storage.h"
#include "text/text_conversion.h"
#include "tls_policy/tls_version_names.h"
#include "tools/command.h"

namespace hbt::ctl {
namespace {

// Exit statuses of `status`.
constexpr int kEngineServesAProgram = 0;
constexpr int kEngineWithoutProgram = 1;
constexpr int kEngineNotRunning = 2;
constexpr int kEngineRefusesThisUser = 3;
// RunStatus gives this status only in place of kEngineServesAProgram. A not-running or refusing
// engine keeps its own status even when a policy file is damaged.
constexpr int kPolicyDamaged = 4;  // the engine serves a program, but a policy file is damaged

// Prints the cause and the remedy indented under the engine line printed just before.
void PrintProblem(const EngineOpenFailure& failure) {
    const EngineProblem problem = DescribeOpenFailure(failure);
    std::printf("  %s\n  %s\n", problem.cause.c_str(), problem.remedy.c_str());
}

// Opens the engine's device as the program does and closes it at once: the
// busy answer means that a program holds it, and names that program.
int ReportEngine() {
    const std::string path = EngineDevicePath();
    EngineOpenFailure failure;
    // A successful open means no program held the device, so the engine runs but serves nothing.
    if (SocketEngineDevice::Open(path, failure) != nullptr) {
        std::printf("Engine: running at %s, no program holds it\n", path.c_str());
        return kEngineWithoutProgram;
    }
    // Open fills failure.cause. Busy and not-allowed both show the engine is there, and every
    // other cause is reported as not running.
    switch (failure.cause) {
        case EngineOpenFailure::Cause::kBusy:
            std::printf("Engine: running at %s, held by %s\n", path.c_str(), DescribeHolder(failure).c_str());
            return kEngineServesAProgram;
        case EngineOpenFailure::Cause::kNotAllowed:
            std::printf("Engine: running at %s, but it does not answer this user\n", path.c_str());
            PrintProblem(failure);
            return kEngineRefusesThisUser;
        default:
            std::printf("Engine: not running\n");
            PrintProblem(failure);
            return kEngineNotRunning;
    }
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

// Values outside 0..3, such as a damaged stored setting, print "?" instead of indexing past the
// array.
const char* LevelName(int32_t level) {
    static const char* const kNames[] = {"None", "Errors Only", "Normal", "Verbose"};
    return level >= 0 && level <= 3 ? kNames[level] : "?";
}

// Every value other than the three predefined modes, including the custom mode, prints "Custom".
const char* CipherModeName(int32_t mode) {
    switch (mode) {
        case kCipherAllowAll: return "Allow All";
        case kCipherSafeOnly: return "Allow Safe Only";
        case kCipherSafeOnlyFf: return "Allow Safe Only with FF";
        default: return "Custom";
    }
}

// A list text on one line: its lines joined by "; ", or "(none)".
std::string ListText(const std::wstring& text) {
    std::string joined;
    std::size_t start = 0;
    const std::string narrow = WideToUtf8(text);
    // The "<=" lets the last line be read even without a trailing newline. A trailing "\r" is
    // dropped and blank lines are skipped, so "80\r\n\n8080" gives "80; 8080".
    while (start <= narrow.size()) {
        std::size_t end = narrow.find('\n', start);
        if (end == std::string::npos) end = narrow.size();
        std::string line = narrow.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
        start = end + 1;
    }
    return joined.empty() ? "(none)" : joined;
}

// Takes the vector by value, so erasing and sorting never touch the caller's preferences. The
// codes are printed in ascending numeric order.
std::string VersionsText(std::vector<uint16_t> versions) {
    // The early TLS 1.3 code always follows TLS 1.3; it is not a choice of its own.
    std::erase(versions, kVersionTls13Early);
    std::sort(versions.begin(), versions.end());
    std::string text;
    for (uint16_t code : versions) text += (text.empty() ? "" : ", ") + TlsVersionName(code);
    return text.empty() ? "(none)" : text;
}

// The policy's files and what they set; true when one of them is damaged.
bool ReportPolicy(const ManagedPolicy& policy) {
    // Counts the locked and the extended entries, plus one when enabled is set.
    const std::size_t settings = policy.locked.size() + policy.extended.size() + (policy.enabled ? 1 : 0);
    std::printf("Managed policy: %zu setting(s) set by the administrator in %s\n", settings, PolicyFolder().c_str());
    for (const std::string& problem : policy.problems) {
        std::printf("Managed policy file damaged (its last good version or none of its settings apply): %s\n",
                    problem.c_str());
    }
    return !policy.problems.empty();
}

// The settings in force; true when a policy file is damaged.
bool ReportSettings() {
    // Loads the stored preferences first and then applies the managed policy, so the values
    // printed below are the ones in force and not just the file's contents.
    const FileSettingsStore store(DefaultSettingsPath());
    Preferences p;
    LoadPreferences(store, p);
    const ManagedPolicy policy = LoadManagedPolicy(PolicyFolder(), "");
    EnforcePolicy(policy, p);
    std::printf("Settings file: %s\n", store.Path().c_str());
    const bool policyDamaged = ReportPolicy(policy);
    std::printf("Mode: %s\n", p.allowInsecureIfNoHttps ? "Best-Effort Mode" : "Strict Mode");
    std::printf("Redirect to HTTPS automatically: %s\n", OnOff(p.autoRedirect));
    std::printf("Check HTTPS availability: %s\n", OnOff(p.checkBeforeRedirect));
    std::printf("HTTP ports: %s\n", ListText(p.httpPortsText).c_str());
    std::printf("Excluded applications: %s\n", ListText(p.excludeApplicationsText).c_str());
    std::printf("Excluded hosts: %s\n", ListText(p.excludeHostsText).c_str());
    std::printf("Bypass certificate status (OCSP) requests: %s\n", OnOff(p.excludeCertReq));
    std::printf("Keep sites' HTTPS promises (HSTS): %s\n", OnOff(p.honorHsts));
    std::printf("Enforce HTTPS for forwarded connections: %s, from %s\n", OnOff(p.enforceForwarded),
                ListText(p.forwardedInterfacesText).c_str());
    std::printf("Allowed protocol versions: %s\n", VersionsText(p.allowedSslVersions).c_str());
    std::printf("Cipher suites: %s\n", CipherModeName(p.checkEncMethod));
    std::printf("Log levels: %s on screen, %s in the file\n", LevelName(p.logLevel), LevelName(p.logFileLevel));
    // An empty logPath means the default folder Harbinet under the user's Documents folder.
    const std::string logFolder = p.logPath.empty() ? DocumentsFolder() + "/Harbinet" : WideToUtf8(p.logPath);
    std::printf("Log folder: %s\n", logFolder.c_str());

    // The cache and the HSTS files are read here only to count their entries; nothing is written
    // back.
    const std::string cache = DefaultHttpsCachePath();
    HttpsCacheAnswers answers;
    LoadHttpsCacheFile(cache, answers);
    std::printf("HTTPS results cached: %zu in %s\n", answers.size(), cache.c_str());
    const HstsFiles files = HstsFilesBeside(cache);
    HstsStore promises(files);
    // Learned is given the current time, and its result is counted. Preloaded is counted by its
    // own Size.
    std::printf("HTTPS promises kept: %zu learned in %s, %zu preloaded in %s\n",
                promises.Learned(static_cast<int64_t>(std::time(nullptr))).size(), files.learned.c_str(),
                promises.Preloaded()->Size(), files.preloaded.c_str());
    return policyDamaged;
}

// Any argument is a usage error. Otherwise the engine is reported first and the settings second,
// and both always run.
int RunStatus(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage:\n%s", kStatusCommand.usage);
        return kExitUsage;
    }
    const int status = ReportEngine();
    const bool policyDamaged = ReportSettings();
    return status == kEngineServesAProgram && policyDamaged ? kPolicyDamaged : status;
}

}  // namespace

// The usage text lists the exit statuses that RunStatus can return.
const Command kStatusCommand = {
    "status",
    "  hbtctl status                  the engine (exit 0: it serves a program, 1: it runs without one,\n"
    "                                 2: it is not running, 3: it does not let this user ask; 4: it serves a\n"
    "                                 program but a managed policy file is damaged), the mode and settings\n"
    "                                 in force, the managed policy, the HTTPS cache, the HTTPS promises kept\n"
    "                                 and the log folder\n",
    RunStatus,
};

}  // namespace hbt::ctl
