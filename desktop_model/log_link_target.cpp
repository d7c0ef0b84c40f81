/*
 * Turns a log link into the href the view keeps, and a clicked target into an action. The action
 * is a rules prompt for a host or an application, opening a web or ftp address, or nothing.
 */
#include "desktop_model/log_link_target.h"

#include <string_view>

namespace hbt {

std::string LogLinkHref(const LogLink& link) {
    return link.scheme.empty() ? link.target : link.scheme + "://" + link.target;
}

LogLinkAction LogLinkActionFor(const std::string& target) {
    using Kind = LogLinkAction::Kind;
    // The host scheme is tried before the application scheme. The schemes are searched anywhere in
    // the target, and the value is everything after the first match.
    for (const auto& [scheme, kind] : {std::pair{std::string_view("hbturl://"), Kind::kHostPrompt},
                                       std::pair{std::string_view("hbtapp://"), Kind::kApplicationPrompt}}) {
        const auto at = target.find(scheme);
        if (at == std::string::npos) continue;
        std::string value = target.substr(at + scheme.size());
        // A forwarded connection's origin ("198.51.100.2 via docker0") stands
        // where an application would: the application list does not apply to it.
        if (kind == Kind::kApplicationPrompt && value.find(" via ") != std::string::npos) return {};
        return {kind, std::move(value)};
    }
    for (const char* web : {"http://", "ftp://", "https://"}) {
        if (target.find(web) != std::string::npos) return {Kind::kOpen, target};
    }
    const std::string name = target.substr(0, target.rfind(':'));
    if (name.starts_with("www")) return {Kind::kOpen, "https://" + name};
    if (name.starts_with("ftp")) return {Kind::kOpen, "ftp://" + name};
    return {};
}

}  // namespace hbt
