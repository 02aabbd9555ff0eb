#pragma once
#include "base/DockerError.h"
#include "base/JsonData.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// A seccomp profile that can't be used; the start fails with 400 and this message.
class SeccompProfileFailure : public DockerError {
public:
    enum Code { INVALID };
    explicit SeccompProfileFailure(const std::string& message) : DockerError(BAD_REQUEST, message) {}
    Code code() const { return INVALID; }
};

// Turns the container's seccomp choice into the OCI "linux.seccomp" object.
//
// The vsock guard. Every container runs in the one VM, and the VM's vsock
// reaches the host: the engine's API listens there, and through the API the
// user's home folder. A container must never open an AF_VSOCK socket, so every
// object this class gives, whatever the container asked for, refuses
//   - socket() whose first argument (the address family) is AF_VSOCK (40);
//   - socketcall(SYS_SOCKET, ...) on the architectures that multiplex socket
//     calls through it (there the family sits behind a pointer that seccomp
//     can't read); the VM's kernel runs no such binaries;
//   - io_uring_setup, io_uring_enter and io_uring_register, with ENOSYS so
//     that programs fall back to ordinary calls: an io_uring socket request
//     never passes through the socket() filter.
// The first two answer EAFNOSUPPORT where the profile's default allows calls,
// and the default's own refusal (EPERM for the built-in profile) where it
// refuses them; see guard() for why.
// The guard stays for privileged containers and for "seccomp=unconfined",
// which otherwise get no filtering at all: a privileged container is still one
// of the user's containers, not the user, and must not reach the engine that
// manages it. (Privileged processes can still reach the VM's own root through
// kernel interfaces that Docker's privileged mode opens, so for them the guard
// raises the bar rather than closing every path.)
class SeccompProfile {
public:
    // `security_options` is HostConfig.SecurityOpt; `privileged` is
    // HostConfig.Privileged; `bounding` is the process's capability set.
    //   - privileged, or the last "seccomp" entry (split at its first ":" or
    //     "=") is "unconfined": the guard alone;
    //   - a profile text other than "" or "builtin": that JSON profile converted
    //     (SeccompProfileFailure when it isn't a JSON object or is malformed);
    //   - otherwise the built-in default profile converted.
    // The guard is applied to every result.
    static Json spec(const Json& security_options, bool privileged, const std::vector<std::string>& bounding);

    // A profile in Docker's format converted for this VM (x86-64) and the given
    // capability set; none when it has no default action and no rules. Rules
    // whose "includes"/"excludes" don't fit amd64 or `bounding` are left out.
    // Throws SeccompProfileFailure for "architectures" together with
    // "archMap", and for "name" together with "names".
    static std::optional<Json> convert(const Json& profile, const std::vector<std::string>& bounding);

    // Applies the vsock guard to an OCI seccomp object: rules that would let
    // a guarded call through are narrowed or lose it, and the refusing rules
    // are added. Idempotent.
    static void guard(Json& seccomp);

    // The guard on its own: everything allowed but the guarded calls.
    static Json guard_only();

    // The built-in default profile in Docker's format, parsed once.
    static const Json& default_profile();
    static std::string_view default_profile_text();

    // The OCI action names under which a call goes ahead.
    static bool is_allowing(const std::string& action);
};

}  // namespace Torka::Containers
