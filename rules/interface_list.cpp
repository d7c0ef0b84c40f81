// The list of interfaces whose forwarded connects are enforced: names of
// this machine's interfaces, each optionally ending in '*' for every name
// that starts with what comes before it.
#include "engine_protocol/nfe_forwarded_interfaces.h"
#include "rules/preferences.h"
#include "rules/rule_list_syntax.h"
#include "text/text_conversion.h"

namespace hbt {

// Only the last character is looked at: "virbr*" becomes "virbr+", while "a*b", a name without '*'
// and the empty string come back unchanged.
std::string EngineInterfaceName(const std::string& listed) {
    if (listed.empty() || listed.back() != '*') return listed;
    return listed.substr(0, listed.size() - 1) + "+";
}

// All or nothing: the text is normalised with ';' as separator, and each item is checked in its
// engine form, then the count is checked. Only when everything passes are the text as passed and
// the UTF-8 names stored, so a refusal leaves the record as it was.
bool Preferences::SetForwardedInterfaces(const std::wstring& text, std::wstring& message) {
    const std::wstring work = NormaliseListText(text, L';');
    // A space still present after normalising means names were separated by blanks rather than
    // semicolons.
    if (work.find(L' ') != std::wstring::npos) {
        message = L"Unexpected blank space found.\nPlease use semicolon (;) to separate the interface names.";
        return false;
    }
    std::vector<std::string> names;
    for (const std::wstring& item : SplitListItems(work)) {
        const std::string name = WideToUtf8(item);
        // The name is stored as typed ("virbr*"), but the validity check is applied to its engine
        // form ("virbr+").
        if (!NfeForwardedInterfaces::ValidName(EngineInterfaceName(name))) {
            message = L"Incorrect interface name: " + item +
                      L"\nAn interface name has 1 to 15 letters, digits or the characters . _ - @ : and may end "
                      L"in * for every name that starts so (virbr*).";
            return false;
        }
        names.push_back(name);
    }
    if (names.size() > kNfeMaxForwardedInterfaces) {
        message = L"Too many interface names: at most " + std::to_wstring(kNfeMaxForwardedInterfaces) + L".";
        return false;
    }
    forwardedInterfacesText = text;
    forwardedInterfaces = std::move(names);
    return true;
}

}  // namespace hbt
