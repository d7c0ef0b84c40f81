/*
 * Maps the MAC address of a libvirt domain's network interface to the domain's name by scanning
 * the XML state files in one folder. DomainOf lower-cases the address and looks it up in a table
 * that Read rebuilds from every ".xml" file. A miss rereads the folder only if it was never read
 * or was last read at least kRefresh ago, so an address that stays unknown costs at most one
 * directory scan per kRefresh. Addresses already in the table never trigger a reread.
 */
#include "HbtEngineDrv/netfilter/libvirt_domains.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hbt {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Only the first "<name>" element counts; 6 is the length of "<name>". A file with no name, or an
// empty one, adds nothing. Every `<mac address='…'/>` (single or double quote) adds its
// lower-cased value, and a later file that lists the same address overwrites the name stored for
// it.
void ReadDomainState(const std::string& xml, std::map<std::string, std::string>& domains) {
    const std::size_t nameAt = xml.find("<name>");
    const std::size_t nameEnd = nameAt == std::string::npos ? nameAt : xml.find("</name>", nameAt);
    if (nameEnd == std::string::npos) return;
    const std::string name = xml.substr(nameAt + 6, nameEnd - nameAt - 6);
    if (name.empty()) return;
    const std::string tag = "<mac address=";
    for (std::size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
        const std::size_t open = at + tag.size();
        if (open >= xml.size() || (xml[open] != '\'' && xml[open] != '"')) continue;
        const std::size_t close = xml.find(xml[open], open + 1);
        // An unclosed quote ends the scan, since no later tag can be read past it.
        if (close == std::string::npos) break;
        domains[Lower(xml.substr(open + 1, close - open - 1))] = name;
    }
}

void LibvirtDomains::Read() {
    domains_.clear();
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder gives an empty iteration
    // instead of throwing, so the table is left empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        if (entry.path().extension() != ".xml") continue;
        std::ifstream in(entry.path());
        ReadDomainState(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), domains_);
    }
}

std::string LibvirtDomains::DomainOf(const std::string& mac, std::chrono::steady_clock::time_point now) {
    const std::string key = Lower(mac);
    auto found = domains_.find(key);
    if (found == domains_.end() && (!read_ || now - readAt_ >= kRefresh)) {
        Read();
        read_ = true;
        readAt_ = now;
        found = domains_.find(key);
    }
    return found == domains_.end() ? std::string() : "libvirt " + found->second;
}

}  // namespace hbt
