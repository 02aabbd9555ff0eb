// SeccompFilters.h
#pragma once
// A container's seccomp filter compiled once, not at every start. The runtime
// turns the profile of a config.json into a BPF program each time it starts a
// container, which takes a twentieth of a second and more in a VM without
// hardware acceleration. The engine marks every config.json with a key of its
// profile: the annotation "org.torka.seccomp", the SHA-256 of the profile's
// text. The agent keeps the program the runtime compiled for a key
// (SeccompCache.h) and gives it to later starts with the same key through the
// runtime's "run.oci.seccomp_bpf_data" annotation, which the runtime loads as
// it is instead of compiling the profile.
//
// Pure code, unit tested on the host.

#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// The annotation the engine writes, and the runtime's annotation for a program.
inline constexpr std::string_view SECCOMP_KEY_ANNOTATION = "org.torka.seccomp";
inline constexpr std::string_view SECCOMP_PROGRAM_ANNOTATION = "run.oci.seccomp_bpf_data";

// The kernel's limit on a filter's length, in instructions of 8 bytes.
inline constexpr size_t SECCOMP_MAX_INSTRUCTIONS = 4096;

// The key of a config.json: the top-level "annotations" member's SECCOMP_KEY_ANNOTATION,
// 64 lowercase hex digits. The config is read as JSON (JsonReader.h), never scanned
// as text, so no text inside another value can pose as the key. None when the config
// isn't JSON, when the key is missing or malformed, when the annotations, the key,
// "linux" or "linux"."seccomp" appear more than once, or when the key isn't the SHA-256
// of the profile's text as the config holds it: a key vouches for the very profile the
// runtime compiles.
std::optional<std::string> seccomp_key(std::string_view config);

// True for a program that the runtime's compiler could have written whole: whole
// instructions, no more than the kernel takes, the first loading the call's
// architecture (each filter checks it before anything else) and the last a return.
bool is_whole_filter(std::string_view program);

// The record the agent keeps of a program it kept: the program's SHA-256 in hex.
std::string filter_digest(std::string_view program);
// True when `program` is whole and `record` (the text of its digest record) is
// exactly its digest: a program that anyone but the agent wrote or changed fails.
bool is_recorded_filter(std::string_view program, std::string_view record);

// The config with `program` added as the runtime's annotation (in base64) right
// after the key, inside the top-level annotations.
// None when the config has no key (seccomp_key) or already carries a program of its own.
std::optional<std::string> with_compiled_filter(std::string_view config, std::string_view program);

}  // namespace Torka::Containers
