/*
 * Names the container a process runs in from the text of its /proc cgroup file, by walking each
 * hierarchy line's path component by component and testing each component against the naming
 * patterns of docker, podman, systemd-nspawn and lxc. ContainerOfCgroups splits the text into
 * lines and fields, ContainerOfPath splits one path and keeps the innermost match, and
 * ContainerOfComponent tests a single component together with its parent. The first line whose
 * path names a container decides; text where no line does yields "".
 */
#include "HbtEngineDrv/netfilter/container_names.h"

#include <fstream>
#include <iterator>

namespace hbt {
namespace {

constexpr std::size_t kShortIdLength = 12;

bool IsHex(std::string_view text) {
    // Fewer than 12 characters is refused so the 12-character short id below can always be cut.
    // Uppercase hex digits are refused too.
    if (text.size() < kShortIdLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Strips both affixes in place, and only when both match; on false, text is left unchanged. An
// empty suffix matches any end. Example: "docker-ab.scope" with "docker-" and ".scope" leaves
// "ab".
bool Cut(std::string_view& text, std::string_view prefix, std::string_view suffix) {
    if (text.size() < prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
        text.substr(text.size() - suffix.size()) != suffix) {
        return false;
    }
    text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return true;
}

// systemd escapes a '-' inside a unit name's part as "\x2d".
std::string Unescaped(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // substr clips at the end of name, so a trailing partial "\x2" is copied unchanged.
        // Example: "web\x2d1" becomes "web-1"; i += 3 plus the loop's ++i passes all four
        // characters.
        if (name.substr(i, 4) == "\\x2d") {
            out += '-';
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// One component of a control group's path, with the one before it.
std::string ContainerOfComponent(std::string_view parent, std::string_view part) {
    // id is reset before each further try because a successful Cut rewrites it even when IsHex
    // then refuses the result.
    std::string_view id = part;
    if (Cut(id, "docker-", ".scope") && IsHex(id)) return "docker " + std::string(id.substr(0, kShortIdLength));
    id = part;
    if (Cut(id, "libpod-", ".scope") && IsHex(id)) return "podman " + std::string(id.substr(0, kShortIdLength));
    id = part;
    // The podman form without ".scope", a bare "libpod-" followed by the id.
    if (Cut(id, "libpod-", "") && IsHex(id)) return "podman " + std::string(id.substr(0, kShortIdLength));
    // The cgroupfs layout, where the bare id sits below a component named "docker".
    if (parent == "docker" && IsHex(part)) return "docker " + std::string(part.substr(0, kShortIdLength));
    std::string_view name = part;
    if (Cut(name, "systemd-nspawn@", ".service") && !name.empty()) return "nspawn " + Unescaped(name);
    name = part;
    if (Cut(name, "lxc.payload.", "") && !name.empty()) return "lxc " + std::string(name);
    return "";
}

std::string ContainerOfPath(std::string_view path) {
    std::string_view parent;
    std::string found;
    // Empty components, from a leading or doubled slash, are skipped and never become the parent.
    // Example: "/system.slice/docker-<id>.scope" tests "docker-<id>.scope" with parent
    // "system.slice".
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            // The innermost container counts: a container's own cgroups may nest below it.
            if (std::string name = ContainerOfComponent(parent, part); !name.empty()) found = std::move(name);
            parent = part;
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return found;
}

}  // namespace

std::string ContainerOfCgroups(std::string_view cgroups) {
    // "ID:CONTROLLERS:PATH" per hierarchy; every hierarchy names the same container.
    while (!cgroups.empty()) {
        const std::size_t end = cgroups.find('\n');
        const std::string_view line = cgroups.substr(0, end);
        const std::size_t first = line.find(':');
        // A line with fewer than two colons is skipped. Everything after the second colon is the
        // path, even if it has more colons: "0::/user.slice" gives "/user.slice".
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second != std::string_view::npos) {
            if (std::string name = ContainerOfPath(line.substr(second + 1)); !name.empty()) return name;
        }
        if (end == std::string_view::npos) break;
        cgroups.remove_prefix(end + 1);
    }
    return "";
}

std::string ContainerOfProcess(uint32_t pid) {
    // A gone or unreadable file reads as empty text, which yields "".
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ContainerOfCgroups(text);
}

}  // namespace hbt
