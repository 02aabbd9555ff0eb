#pragma once
#include "base/JsonData.h"
#include "containers/DockerContainer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

class EngineServices;
class HttpConnection;
class HttpRequest;

// The rules of a container's lifecycle that need no VM: signal names, the restart
// policy with its back-off, and the limits a running container takes live. The
// operations themselves are DockerContainer's (ContainerLifecycle.cpp).
namespace ContainerLifecycle {

// A process that ran for less than this counts towards the restart back-off.
inline constexpr int64_t SHORT_RUN_US = 10000000;

// The signal of a stop: upper-cased, with every "SIG" taken out ("sigterm" -> "TERM").
std::string stop_signal(std::string_view name);
// The signal of a kill: a name longer than 2 characters that begins with "SIG" (any
// case) loses it, the rest is upper-cased; an empty name is "KILL".
std::string kill_signal(std::string_view name);

// The state after the process ended with `status`, by HostConfig.RestartPolicy:
// "always" and "unless-stopped" restart unless the client stopped the container;
// "on-failure" restarts a non-zero status that the client didn't cause while
// MaximumRetryCount (0 or missing: no limit) is above `restarts`; anything else exits.
DockerContainerState state_after_exit(const Json& host_config, int32_t status, bool stopped_by_client,
                                      int32_t restarts);

// How long a restart waits, in microseconds, after `backoff` short runs in a row:
// 0.1 s below 2; 0.1 s x 2^(n-1) from 2 to 10, at most 60 s; 60 s above 10.
int64_t restart_delay(int32_t backoff);

// The `crun update` options for the limits of a HostConfig: --memory, --memory-swap,
// --cpu-share, --cpu-quota and --cpu-period (from NanoCpus, else CpuQuota/CpuPeriod),
// --cpuset-cpus and --pids-limit, each only when set (above 0, or a non-empty text).
std::vector<std::string> update_options(const Json& host_config);

// The routes of a container's process: POST start, stop, restart, kill, pause, unpause
// and wait (`operation` is the method, a space and the third path segment). False
// when the operation is none of them.
bool route(EngineServices& engine, const std::shared_ptr<DockerContainer>& container, const std::string& operation,
           HttpRequest& request, HttpConnection& answer);

}  // namespace ContainerLifecycle

}  // namespace Torka::Containers
