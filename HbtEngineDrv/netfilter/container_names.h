#pragma once
// The container a process runs in, as its container runtime names the
// process's control group: what a forwarded connect's log line and page call
// its origin.
#include <cstdint>
#include <string>
#include <string_view>

namespace hbt {

// From the text of /proc/PID/cgroup: "docker 0123456789ab" and "podman
// 0123456789ab" (the first twelve digits of the container's id, as `docker ps`
// shows it), "nspawn NAME", "lxc NAME"; empty for a process of no container.
std::string ContainerOfCgroups(std::string_view cgroups);

// The same for a running process; empty when it is gone or in no container.
std::string ContainerOfProcess(uint32_t pid);

}  // namespace hbt
