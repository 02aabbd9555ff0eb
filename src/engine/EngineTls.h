#pragma once
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// The TLS set-up of the registry client.
class EngineTls {
public:
    // The system's PEM certificate bundles, in the order they are tried.
    static const std::vector<std::string>& bundle_paths();

    // When a TLS module folder ships beside the program (`<program folder>/../lib/gio` holding
    // "libgiognutls.so"), points GIO_MODULE_DIR at it. Our TLS comes from libcurl and OpenSSL,
    // which never read that variable, so this only keeps the environment of child processes as
    // a packaged install sets it; normally nothing happens.
    static void use_program_modules();

    // The certificate bundle to trust: the path of the first bundle_paths() entry that is a
    // regular file holding at least one readable PEM certificate, for libcurl's CAINFO. Searched
    // once per process (thread-safe); none when no bundle loads, and callers then keep the TLS
    // library's default. Every bundle that fails to load is logged as
    // "This PC's certificates at <path> can't be read: <reason>".
    static std::optional<std::string> database();

    // The search itself over `candidates`, uncached (database() runs it once over bundle_paths()).
    static std::optional<std::string> search(const std::vector<std::string>& candidates);
    // None when `path` holds at least one PEM certificate, else why not.
    static std::optional<std::string> load_error(const std::string& path);
};

}  // namespace Torka::Containers
