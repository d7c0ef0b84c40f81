/*
 * Checks ContainerOfCgroups against cgroup file texts laid out the way each container runtime
 * writes them. A path that carries a runtime's container marker must give that runtime's name
 * followed by the container's short id or unit name. The host's own sessions, units that only
 * resemble a container, empty text and a line with no path must all give the empty string.
 */
#include "HbtEngineDrv/netfilter/container_names.h"

#include <gtest/gtest.h>

namespace hbt {
namespace {

TEST(ContainerNames, EachRuntimesControlGroupNamesItsContainer) {
    // This is a 64-digit hex id, and every expected name keeps only its first 12 digits.
    const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        const char* runtime;
        std::string cgroups;
        std::string name;
    } cases[] = {
        {"docker, systemd driver", "0::/system.slice/docker-" + id + ".scope\n", "docker 0123456789ab"},
        {"docker, cgroupfs driver on cgroup v1", "12:pids:/docker/" + id + "\n1:name=systemd:/docker/" + id + "\n",
         "docker 0123456789ab"},
        {"podman", "0::/machine.slice/libpod-" + id + ".scope/container\n", "podman 0123456789ab"},
        {"podman, cgroupfs", "0::/libpod_parent/libpod-" + id + "\n", "podman 0123456789ab"},
        {"systemd-nspawn", "0::/machine.slice/systemd-nspawn@build\\x2dbox.service/payload/system.slice/a.service\n",
         "nspawn build-box"},
        {"lxc", "0::/lxc.payload.web1/init.scope\n", "lxc web1"},
        {"a process of the machine", "0::/user.slice/user-1000.slice/session-2.scope\n", ""},
        {"a unit that only looks like one", "0::/system.slice/docker-compose.scope\n0::/docker/not-an-id\n", ""},
        {"nothing", "", ""},
        {"no path", "0:\n", ""},
    };
    // The runtime label is streamed into each failure, so a failing line names its case.
    for (const auto& c : cases) EXPECT_EQ(ContainerOfCgroups(c.cgroups), c.name) << c.runtime;
}

}  // namespace
}  // namespace hbt
