#pragma once
#include "base/JsonData.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// What a client asks of a new sandbox: the image it starts from and the size, network and
// time limits of its VM. Made only by from_json, so every value is inside its range; the
// VM start still clamps cpus and memory to what the host has.
struct SandboxOptions {
    // The members a request may have; any other is refused.
    static constexpr std::array<std::string_view, 9> KNOWN = {
        "image", "platform", "name", "cpus", "memoryMB", "diskGB", "network", "idleSeconds", "lifetimeSeconds",
    };

    std::string image;                    // an image reference, 1 to 512 characters
    std::optional<std::string> platform;  // "linux/arm64" or "linux/amd64"
    std::optional<std::string> name;      // 1 to 64 letters, digits, "-", "_" and "."
    int cpus = 2;
    int memory_mb = 2048;
    int disk_gb = 32;
    std::string network = "off";          // "off" or "internet"
    int idle_seconds = 1800;
    int lifetime_seconds = 43200;

    bool internet() const { return network == "internet"; }

    // The options of a create request's body, checked in a fixed order so that a body
    // with several faults is always answered with the same one: the image, unknown
    // members, the platform, the name, then the numbers and the network. Every refusal
    // is a 400 DockerError whose message tells the client what to send instead. A number
    // may be an integer or a floating-point value, which is cut to its integer part
    // before its range is checked (2048.7 is 2048). `cpus` may be at most
    // `host_processors`.
    static SandboxOptions from_json(const Json& body, int host_processors);
    // The same with the processors this process may run on.
    static SandboxOptions from_json(const Json& body);

    // Whether `name` is a valid sandbox name: 1 to 64 characters of valid UTF-8, each a
    // Unicode letter or digit or one of "-", "_", ".".
    static bool valid_name(std::string_view name);
};

}  // namespace Torka::Containers
