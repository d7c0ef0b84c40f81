/*
 * Builds the options and cipher suite dialogs for the gallery, each filled with sample values, and
 * runs the one a scene name picks as a modal dialog, returning its exec result. Each options scene
 * starts from preferences loaded out of a fresh in-memory store before its sample edits. The
 * locked scene enforces a managed policy on that record before the dialog is built, then hands the
 * same policy to the dialog to mark the locks.
 */
#include "tests/desktop/options_gallery.h"

#include <QLineEdit>

#include "rules/managed_policy.h"
#include "platform/wall_clock.h"
#include "rules/preferences_storage.h"
#include "tests/rules/memory_settings_store.h"
#include "desktop/add_cipher_dialog.h"
#include "desktop/cipher_methods_dialog.h"
#include "desktop/options_dialog.h"

namespace hbt::gallery {
namespace {

// New settings, with a letter typed into the ports.
int ShowOptions() {
    Preferences record;
    LoadPreferences(test::MemorySettingsStore(), record);
    // The port text is appended to, not replaced, so the loaded ports stay and the entry with a
    // letter follows them.
    record.httpPortsText += L"; 8a";
    // The setters report into this string, which these scenes never read.
    std::wstring ignored;
    record.SetExcludedApplications(L"\"My Tool.exe\"; backup.exe", ignored);
    record.SetExcludedHosts(L"*.example.com; 10.0.0.1-10.0.0.9", ignored);
    record.SetApplicationModes(L"/usr/lib/apt/methods/*=best-effort; firefox-esr=strict; /usr/libexec/fwupd/fwupd=off",
                               ignored);
    // The first two entries lie ahead of the current wall-clock second by 42*60 = 2520 s and
    // 23*3600+5*60 = 83100 s; the third carries 0 and true instead of a time.
    const int64_t now = WallClockSeconds();
    record.timedExclusions = {{"router.example", now + 42 * 60, false},
                              {"*.intranet.example", now + 23 * 3600 + 5 * 60, false},
                              {"captive.example", 0, true}};
    return COptionsDlg(record).exec();
}

// The ports and TLS 1.0 locked by the administrator, the hosts extended.
int ShowOptionsLocked() {
    ManagedPolicy policy;
    policy.locked["httpPorts"] = {"Settings", std::wstring(L"80; 8080"), "/etc/harbinet/policy.conf"};
    policy.locked["allowTls10"] = {"Settings", 0, "/etc/harbinet/policy.conf"};
    policy.extended["excludeHosts"] = {"Settings", std::wstring(L"intranet.example"),
                                       "/etc/harbinet/policy.d/50-company.conf"};
    Preferences record;
    LoadPreferences(test::MemorySettingsStore(), record);
    std::wstring ignored;
    record.SetExcludedHosts(L"mine.example", ignored);
    // Enforcement runs before the dialog is constructed from the record, so the dialog starts with
    // the policy's values; ShowLocks then takes the same policy object.
    EnforcePolicy(policy, record);
    COptionsDlg options(record);
    options.ShowLocks(policy);
    return options.exec();
}

// Allow Safe Only with a weak suite allowed and a strong one disabled, filtered to RSA.
int ShowCipherSuites() {
    // Each pair is a suite code with an allowed flag: 0x0005 allowed, 0xC02F not.
    CCipherMethodsDlg suites(kCipherSafeOnly, {{0x0005, true}, {0xC02F, false}});
    // findChild returns null when no child has that object name, so this line needs the dialog to
    // own a line edit named "filter".
    suites.findChild<QLineEdit*>(QStringLiteral("filter"))->setText(QStringLiteral("RSA"));
    return suites.exec();
}

// Opens the add dialog with its code field already holding the lower-case text 0xc02f.
int ShowAddCipher() {
    CAddCipherDlg add;
    add.findChild<QLineEdit*>(QStringLiteral("code"))->setText(QStringLiteral("0xc02f"));
    return add.exec();
}

}  // namespace

// Compares `what` with each scene name in turn and runs the first match; any other string, the
// empty one included, gives nullopt.
std::optional<int> ShowOptionsScene(const std::string& what) {
    if (what == "options") return ShowOptions();
    if (what == "options-locked") return ShowOptionsLocked();
    if (what == "cipher-suites") return ShowCipherSuites();
    if (what == "add-cipher") return ShowAddCipher();
    return std::nullopt;
}

}  // namespace hbt::gallery
