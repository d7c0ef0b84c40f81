#pragma once
// The core's side of the engine event loop, for the loop's tests.
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "engine_client/engine_event_host.h"
#include "platform/file_settings_store.h"
#include "platform/socket_address.h"
#include "rules/preferences.h"
#include "rules/preferences_storage.h"

namespace hbt {

// The store points under /nonexistent, so there is no file behind it, and the values are whatever
// LoadPreferences gives for an empty store. The only change made afterwards is switching the
// preferences on.
inline Preferences DefaultPreferences() {
    FileSettingsStore empty("/nonexistent/harbinet-test/Harbinet.conf");
    Preferences preferences;
    LoadPreferences(empty, preferences);
    preferences.enabled = true;
    return preferences;
}

// The core's side of the loop, as far as the loop sees it.
class TestHost : public EngineEventHost {
public:
    // One entry per AppendRedirectRecord call, tagged with the id that call returned, so
    // WithdrawRedirectRecord can find it again.
    struct Record {
        SocketAddressSlot client, destination;
        uint32_t processId;
        std::string path;
        uint64_t id;
    };

    // Each PreferencesSnapshot copies this field. A test can change it between calls, and only
    // snapshots taken after the change see the new values.
    Preferences preferences = DefaultPreferences();
    std::atomic<bool> running{true};
    std::vector<Record> records;
    std::vector<SocketAddressSlot> excluded;
    std::map<EngineCounter, int> counts;
    std::vector<std::chrono::nanoseconds> decisionWaits;
    bool displayOff = false;
    bool proxyFull = false;
    int admissionsAsked = 0;
    int enginesGone = 0;
    // Reopening fails unless a test puts its own function here.
    std::function<bool()> reopen = [] { return false; };
    // Ids are pre-incremented, so the first record gets 1 and the second gets 2. A value of 0
    // means no record has been issued yet.
    uint64_t lastId = 0;
    SocketAddressSlot proxy4 = *ParseIpAddress("127.0.0.1", 31001);
    SocketAddressSlot proxy6 = *ParseIpAddress("::1", 31002);

    bool IsRunning() const override { return running; }
    std::shared_ptr<const Preferences> PreferencesSnapshot() const override {
        return std::make_shared<const Preferences>(preferences);
    }
    // Linear scan that compares each excluded slot using SameAddress.
    bool IsTemporarilyExcluded(const SocketAddressSlot& destination) const override {
        for (const auto& e : excluded) {
            if (e.SameAddress(destination)) return true;
        }
        return false;
    }
    uint64_t AppendRedirectRecord(const SocketAddressSlot& client, const SocketAddressSlot& destination,
                                  uint32_t processId, const std::string& path) override {
        // Stores the record and returns the same id it carries.
        records.push_back({client, destination, processId, path, ++lastId});
        return lastId;
    }
    void WithdrawRedirectRecord(uint64_t id) override {
        // Removes every record with this id. An unknown id is a no-op.
        std::erase_if(records, [id](const Record& record) { return record.id == id; });
    }
    void ClearRedirectRecords() override { records.clear(); }
    SocketAddressSlot ProxyAddress(bool ipv6) const override { return ipv6 ? proxy6 : proxy4; }
    // operator[] creates a counter at 0 before the increment, so the first Count of a kind leaves
    // it at 1.
    void Count(EngineCounter counter) override { ++counts[counter]; }
    void ObserveConnectDecision(std::chrono::nanoseconds waited) override { decisionWaits.push_back(waited); }
    bool DisplayOff() const override { return displayOff; }
    // Counts every request, including the ones refused while proxyFull is set.
    bool AdmitToProxy() override {
        ++admissionsAsked;
        return !proxyFull;
    }
    void EngineGone() override { ++enginesGone; }
    bool ReopenEngine() override { return reopen(); }
};

}  // namespace hbt
