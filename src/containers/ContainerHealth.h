#pragma once
#include "base/JsonData.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Torka::Containers {

class DockerContainer;

// A container's health checker as the container family sees it: started when the
// container's process runs, stopped when that process ends, and read by inspect, the
// list and its filters. A check runs like an exec, so the exec family implements it
// (HealthState); the engine hands the container registry a maker, and a container
// made without one has no checker at all.
class ContainerHealth {
public:
    virtual ~ContainerHealth() = default;

    // The process runs: reads the container's health check (or its image's) and, when
    // it has a test, checks on a thread of its own with a fresh status, streak and log.
    // A checker of an earlier start ends. Never raises: a checker that can't start
    // leaves the container without health.
    virtual void start(const std::shared_ptr<DockerContainer>& container) = 0;
    // The process ended: checking ends; the last status and log stay visible.
    virtual void stop() = 0;
    // "" (no health check), "starting", "healthy" or "unhealthy".
    virtual std::string status() = 0;
    // State.Health of inspect ({"Status", "FailingStreak", "Log"}); none without a check.
    virtual std::optional<Json> json() = 0;
};

// Makes the checker of a new container.
using HealthMaker = std::function<std::shared_ptr<ContainerHealth>()>;

}  // namespace Torka::Containers
