/*
 * Finds the certificate bundle the registry client trusts. database() runs search() over
 * bundle_paths() at most once under a mutex and caches the answer, even when the answer is none.
 * search() skips anything that isn't a regular file and asks load_error() whether the file parses
 * as PEM, logging each one that doesn't. use_program_modules only sets GIO_MODULE_DIR.
 */
#include "engine/EngineTls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/EngineLog.h"
#include "engine/Paths.h"

namespace Torka::Containers {

namespace {
std::mutex gate;                  // over looked and found: the search runs once
bool looked = false;
std::optional<std::string> found;
}  // namespace

const std::vector<std::string>& EngineTls::bundle_paths() {
    static const std::vector<std::string> paths = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/cert.pem",
    };
    return paths;
}

void EngineTls::use_program_modules() {
    char target[4096];
    // One byte is left spare because readlink doesn't terminate the text; the string is built from
    // the returned length instead.
    ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) return;
    std::string program(target, static_cast<size_t>(length));
    // For example, /opt/x/bin/prog gives /opt/x/lib/gio.
    std::string folder = join_path(join_path(folder_of(folder_of(program)), "lib"), "gio");
    if (path_exists(join_path(folder, "libgiognutls.so"))) ::setenv("GIO_MODULE_DIR", folder.c_str(), 1);
}

std::optional<std::string> EngineTls::load_error(const std::string& path) {
    // The error queue is cleared first, so an error left by an earlier OpenSSL call isn't taken
    // for this file's.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!input) {
        int error = errno;
        ERR_clear_error();
        // An errno of 0 is replaced with EIO, so the reason always names an actual error.
        return std::string(std::strerror(error ? error : EIO));
    }
    int certificates = 0;
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        certificates++;
    }
    // Reading stops with "no start line" at the end of the bundle; any other error is real.
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // One certificate read counts as success, even if a later block in the same file fails.
    if (certificates > 0) return std::nullopt;
    if (error != 0 && !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        return std::string(text);
    }
    // Reached when the file opens but yields no certificate and the only error is the end-of-input
    // one, as with an empty file.
    return std::string("it holds no PEM certificate");
}

std::optional<std::string> EngineTls::search(const std::vector<std::string>& candidates) {
    for (auto& path : candidates) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        auto error = load_error(path);
        if (!error) return path;
        EngineLog::write("This PC's certificates at " + path + " can't be read: " + *error);
    }
    return std::nullopt;
}

std::optional<std::string> EngineTls::database() {
    std::lock_guard lock(gate);
    // looked, rather than found, marks the search as done. A search that found nothing isn't
    // repeated, and its log lines appear once per process.
    if (!looked) {
        found = search(bundle_paths());
        looked = true;
    }
    return found;
}

}  // namespace Torka::Containers
