#pragma once
// The virtual machines libvirt runs on this machine, found by the hardware
// address of their network interfaces: what names a connect forwarded from one
// of them. libvirt keeps each running domain's state, its name and the MAC
// address of every interface, in an XML file of its run-time folder.
#include <chrono>
#include <map>
#include <string>

namespace hbt {

class LibvirtDomains {
public:
    // How often the folder is read again at most, when an address is not known.
    static constexpr std::chrono::seconds kRefresh{2};

    explicit LibvirtDomains(std::string folder = "/run/libvirt/qemu") : folder_(std::move(folder)) {}

    // "libvirt NAME" for the domain with an interface of this address
    // ("52:54:00:12:34:56", any letter case); empty for none. One thread only.
    std::string DomainOf(const std::string& mac, std::chrono::steady_clock::time_point now);

private:
    void Read();

    std::string folder_;
    bool read_ = false;
    std::chrono::steady_clock::time_point readAt_;
    std::map<std::string, std::string> domains_;  // lower-case address -> domain name
};

// The domain's name and the addresses of its interfaces in one state file.
void ReadDomainState(const std::string& xml, std::map<std::string, std::string>& domains);

}  // namespace hbt
