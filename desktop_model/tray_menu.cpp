/*
 * Builds the tray menu as plain entries from the preferences and the administrator's locks. It
 * also applies the menu's mode commands to a preferences record. Small helpers make separators,
 * plain items and radio or check items, and grey an entry out when it is locked. The title and the
 * administrator note are disabled items that carry kTrayTitle, which ApplyModeCommand does not act
 * on.
 */
#include "desktop_model/tray_menu.h"

namespace hbt {

namespace {

// A default entry has command 0, which IsSeparator reads as a separator.
TrayMenuEntry Separator() { return TrayMenuEntry{}; }

TrayMenuEntry Item(int command, std::wstring text) {
    TrayMenuEntry entry;
    entry.command = command;
    entry.text = std::move(text);
    return entry;
}

TrayMenuEntry Mark(int command, std::wstring text, bool checked, bool radio) {
    TrayMenuEntry entry = Item(command, std::move(text));
    entry.radio = radio;
    // An entry carries a radio mark or a check mark, never both.
    entry.checkable = !radio;
    entry.checked = checked;
    return entry;
}

TrayMenuEntry Locked(TrayMenuEntry entry, bool locked) {
    entry.enabled = !locked;
    return entry;
}

}  // namespace

TrayLocks TrayLocksOf(const ManagedPolicy& policy) {
    // The switch counts as locked whenever the policy sets enabled, whatever the value. The other
    // three are locked when their key is in the locked set.
    return {policy.enabled.has_value(), policy.locked.count("allowInsecureIfNoHttps") != 0,
            policy.locked.count("autoRedirect") != 0, policy.locked.count("checkBeforeRedirect") != 0};
}

std::wstring TrayModeTitle(const Preferences& p) {
    if (!p.enabled) return L"Harbinet: OFF";
    return p.allowInsecureIfNoHttps ? L"Harbinet: Best-Effort Mode" : L"Harbinet: Strict Mode";
}

std::vector<TrayMenuEntry> BuildTrayMenu(const Preferences& p, const TrayLocks& locks) {
    TrayMenuEntry title = Item(kTrayTitle, TrayModeTitle(p));
    title.enabled = false;
    std::vector<TrayMenuEntry> menu = {title};
    // A locked switch removes the toggle item instead of greying it out.
    if (!locks.onOff) menu.push_back(Item(kTrayToggleOn, p.enabled ? L"Turn Harbinet OFF" : L"Turn Harbinet ON"));
    menu.push_back(Separator());
    menu.push_back(Locked(Mark(kTrayStrict, L"Strict Mode", !p.allowInsecureIfNoHttps, true), locks.mode));
    menu.push_back(Locked(Mark(kTrayBestEffort, L"Best-Effort Mode", p.allowInsecureIfNoHttps, true), locks.mode));
    if (!p.allowInsecureIfNoHttps) {
        menu.push_back(Separator());
        menu.push_back(Locked(Mark(kTrayAutoRedirect, L"Redirect to HTTPS Automatically", p.autoRedirect, false),
                              locks.autoRedirect));
        menu.push_back(Locked(Mark(kTrayCheckHttps, L"Check HTTPS availability", p.checkBeforeRedirect, false),
                              locks.checkHttps));
    }
    // The note appears when any of the three is locked, even in Best-Effort Mode, where the two
    // Strict Mode items are left out.
    if (locks.mode || locks.autoRedirect || locks.checkHttps) {
        TrayMenuEntry note = Item(kTrayTitle, kSetByAdministrator);
        note.enabled = false;
        menu.push_back(note);
    }
    menu.push_back(Separator());
    menu.push_back(Item(kTrayShowLog, L"Show Log..."));
    menu.push_back(Item(kTraySettings, L"Settings..."));
    menu.push_back(Separator());
    menu.push_back(Item(kTrayExit, L"E&xit"));
    return menu;
}

// The toggles flip their field and the two mode commands set a fixed value. The title and every
// other command change nothing and return false.
bool ApplyModeCommand(int command, Preferences& p) {
    switch (command) {
        case kTrayToggleOn: p.enabled = !p.enabled; return true;
        case kTrayStrict: p.allowInsecureIfNoHttps = false; return true;
        case kTrayBestEffort: p.allowInsecureIfNoHttps = true; return true;
        case kTrayAutoRedirect: p.autoRedirect = !p.autoRedirect; return true;
        case kTrayCheckHttps: p.checkBeforeRedirect = !p.checkBeforeRedirect; return true;
        default: return false;
    }
}

}  // namespace hbt
