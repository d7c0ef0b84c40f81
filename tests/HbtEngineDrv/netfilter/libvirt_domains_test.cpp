// Virtual machines by the hardware address of their interfaces, from state
// files as libvirt writes them into its run-time folder.
#include "HbtEngineDrv/netfilter/libvirt_domains.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hbt {
namespace {

namespace fs = std::filesystem;

// A state file with one domain name and two interfaces. The mac addresses are quoted once with
// single and once with double quotes, and the first is in mixed case.
const char* const kState =
    "<domstatus state='running' reason='booted' pid='4242'>\n"
    "  <domain type='kvm' id='1'>\n"
    "    <name>build-vm</name>\n"
    "    <devices>\n"
    "      <interface type='network'>\n"
    "        <mac address='52:54:00:AB:cd:01'/>\n"
    "        <source network='default' bridge='virbr0'/>\n"
    "        <target dev='vnet0'/>\n"
    "      </interface>\n"
    "      <interface type='bridge'><mac address=\"52:54:00:00:00:02\"/></interface>\n"
    "    </devices>\n"
    "  </domain>\n"
    "</domstatus>\n";

TEST(LibvirtDomains, EveryInterfaceOfARunningDomainNamesItAndNewDomainsAreFoundLater) {
    // The folder's name carries the test's pid, so runs happening at the same time do not share
    // state files.
    const fs::path folder = fs::path(::testing::TempDir()) / ("hbt-libvirt-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "build-vm.xml") << kState;
    // This file also holds a name and an address, but only the ".xml" file is expected to count,
    // so address :09 must name nothing.
    std::ofstream(folder / "build-vm.xml.lock") << "<name>not-a-state-file</name><mac address='52:54:00:00:00:09'/>";

    LibvirtDomains domains(folder.string());
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // The address matches in either case, since the file has "AB:cd" and the query has "ab:CD".
    EXPECT_EQ(domains.DomainOf("52:54:00:ab:CD:01", start), "libvirt build-vm");
    EXPECT_EQ(domains.DomainOf("52:54:00:00:00:02", start), "libvirt build-vm");
    EXPECT_EQ(domains.DomainOf("52:54:00:00:00:09", start), "");

    // This file is cut short with no closing tags, yet a name and an address are enough for it to
    // be found.
    std::ofstream(folder / "web.xml") << "<domstatus><domain><name>web</name><mac address='52:54:00:00:00:03'/>";
    EXPECT_EQ(domains.DomainOf("52:54:00:00:00:03", start + std::chrono::seconds(1)), "")
        << "read again only once kRefresh has passed";
    // The folder is read again once kRefresh has passed since the first read at `start`.
    EXPECT_EQ(domains.DomainOf("52:54:00:00:00:03", start + LibvirtDomains::kRefresh), "libvirt web");
    // A folder that does not exist names nothing, and no error is raised.
    EXPECT_EQ(LibvirtDomains((folder / "none").string()).DomainOf("52:54:00:00:00:03", start), "");
    fs::remove_all(folder);
}

TEST(LibvirtDomains, StateWithoutANameOrWithBrokenAddressesNamesNothing) {
    // The five texts are: no name, an empty name, an unquoted address, an address cut off, and a
    // name with no address.
    for (const char* xml : {"<mac address='52:54:00:00:00:01'/>", "<name></name><mac address='52:54:00:00:00:01'/>",
                            "<name>vm</name><mac address=52:54:00:00:00:01/>", "<name>vm</name><mac address='52:54",
                            "<name>vm"}) {
        std::map<std::string, std::string> domains;
        // Each case gets a fresh map, so an empty result belongs to that text alone.
        ReadDomainState(xml, domains);
        EXPECT_TRUE(domains.empty()) << xml;
    }
}

}  // namespace
}  // namespace hbt
