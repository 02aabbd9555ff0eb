// GuestInit.h
#pragma once

namespace Torka::Containers {

// The agent as the VM's init (PID 1): sets up the system (file systems,
// devices, cgroups, shares, the data disk, the network, /run/docker.sock),
// then serves the agent protocol on vsock port 1024. Never returns.
[[noreturn]] void run_init();

}  // namespace Torka::Containers
