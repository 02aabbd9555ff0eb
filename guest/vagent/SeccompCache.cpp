// SeccompCache.cpp
#include "SeccompCache.h"

#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"
#include "Processes.h"
#include "SeccompFilters.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace Torka::Containers {
namespace {

// Where the runtime keeps a container's state while it runs, the compiled program
// among it (the runtime's own exec reads it from there).
constexpr const char* RUNTIME_STATE = "/run/crun/";
constexpr const char* LIBSECCOMP = "/usr/lib/x86_64-linux-gnu/libseccomp.so.2";
constexpr size_t MAX_PROGRAM_BYTES = SECCOMP_MAX_INSTRUCTIONS * 8;
constexpr size_t MAX_CONFIG_BYTES = 16 << 20;
constexpr size_t MAX_DIGEST_BYTES = 128;  // a record is 64 hex digits
// More keys than any one user's profiles make: past it the folder starts over.
constexpr size_t MAX_KEPT = 64;

// What decides the program a profile compiles to: the kernel, the runtime and
// libseccomp, as a short hash (FNV-1a) that names the folder.
std::string build_identity() {
    std::string text;
    struct utsname names = {};
    if (uname(&names) == 0) text += std::string(names.release) + "\n" + names.version + "\n";
    struct stat runtime = {};
    auto runtime_path = find_program(agent_settings().runtime);
    if (runtime_path && stat(runtime_path->c_str(), &runtime) == 0)
        text += std::to_string(runtime.st_size) + " " + std::to_string(runtime.st_mtim.tv_sec) + "." +
                std::to_string(runtime.st_mtim.tv_nsec) + "\n";
    char real[PATH_MAX];
    if (realpath(LIBSECCOMP, real)) text += real;
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char name[17];
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// The entries of a folder; none when it can't be read.
std::vector<std::filesystem::path> entries_of(const std::string& folder) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(folder, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        entries.push_back(entry->path());
    return entries;
}

// This build's folder under `base`, made at the first use, after the folders of other
// builds were removed; empty when it can't be made.
std::string build_folder(const std::string& base, const std::string& identity) {
    std::error_code error;
    for (const auto& entry : entries_of(base))
        if (entry.filename() != identity) std::filesystem::remove_all(entry, error);
    std::string made = base + "/" + identity;
    if (make_folders(made)) return made;
    log_line("compiled seccomp filters aren't kept: %s: %s", made.c_str(), error_text(errno).c_str());
    return "";
}

// Where this build's programs are kept (on the data disk) and where their digests are
// (on the VM's root disk); both empty when either can't be made (no data disk that takes
// it): starts then compile their profiles as they always do. A program is only ever
// loaded when it matches the digest the agent recorded as it kept it, so a program
// that anything else wrote on the data disk never reaches the kernel.
struct KeptFolders {
    std::string programs;
    std::string digests;
};

const KeptFolders& kept_folders() {
    static std::once_flag once;
    static KeptFolders folders;
    std::call_once(once, [] {
        std::string identity = build_identity();
        std::string programs = build_folder(agent_settings().filter_folder, identity);
        std::string digests = build_folder(agent_settings().digest_folder, identity);
        if (!programs.empty() && !digests.empty()) folders = {programs, digests};
    });
    return folders;
}

void forget(const std::string& key) {
    unlink((kept_folders().programs + "/" + key).c_str());
    unlink((kept_folders().digests + "/" + key).c_str());
}

// The program in `fd` from its start: none when it can't be read or is longer
// than any filter.
std::optional<std::string> read_program(int fd) {
    std::string program;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return program;
        program.append(buffer, static_cast<size_t>(n));
        if (program.size() > MAX_PROGRAM_BYTES) return std::nullopt;
        at += n;
    }
}

// A kept file whole, when it is a regular file of at most `max` bytes: the data disk
// is no place to trust, and a link, a pipe or a device there must neither redirect
// nor stall the read.
bool read_kept_file(const std::string& path, std::string& out, size_t max) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status = {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || static_cast<size_t>(status.st_size) > max)
        return false;
    out.clear();
    char buffer[4096];
    while (out.size() <= max) {
        long n = read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
    return false;  // it grew while it was read
}

// True when the process runs under a seccomp filter ("Seccomp: 2").
bool is_filtered(int pid) {
    std::string status;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/status", status, 1 << 16)) return false;
    return status.find("\nSeccomp:\t2\n") != std::string::npos;
}

}  // namespace

CompiledFilter::CompiledFilter(const std::string& bundle, std::optional<std::string> given, std::string container,
                               std::string copy)
    : container_(std::move(container)), copy_(std::move(copy)) {
    // A config cut short by a read would reach the runtime cut short: from the limit on
    // the runtime reads the bundle's own.
    std::string config;
    if (given) config = std::move(*given);
    else if (!read_small_file(bundle + "/config.json", config, MAX_CONFIG_BYTES)) return;
    if (config.size() >= MAX_CONFIG_BYTES) return;
    auto key = seccomp_key(config);
    const KeptFolders& folders = kept_folders();
    if (!key || folders.programs.empty()) return;
    key_ = *key;
    std::string program, digest;
    std::string program_path = folders.programs + "/" + key_;
    if (access(program_path.c_str(), F_OK) != 0 && errno == ENOENT) return;  // none kept yet
    // The bytes checked against the digest are the bytes the runtime gets: the kept file
    // is read once.
    if (!read_kept_file(program_path, program, MAX_PROGRAM_BYTES) ||
        !read_kept_file(folders.digests + "/" + key_, digest, MAX_DIGEST_BYTES) ||
        !is_recorded_filter(program, digest)) {
        log_line("the compiled seccomp filter %s is compiled again: the kept one isn't the one the agent kept",
                 key_.c_str());
        forget(key_);
        return;
    }
    auto changed = with_compiled_filter(config, program);
    if (!changed) return;
    std::string failure = write_file_atomically(copy_, *changed, 0600);
    if (!failure.empty()) {
        log_line("the compiled seccomp filter %s can't be used: %s", key_.c_str(), failure.c_str());
        return;
    }
    uses_copy_ = true;
    done_ = true;
}

CompiledFilter::~CompiledFilter() {
    if (uses_copy_) unlink(copy_.c_str());
}

std::optional<std::string> CompiledFilter::config() const {
    if (!uses_copy_) return std::nullopt;
    return copy_;
}

void CompiledFilter::watch() {
    if (key_.empty() || done_ || compiled_) return;
    std::string path = RUNTIME_STATE + container_ + "/seccomp.bpf";
    compiled_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

void CompiledFilter::started(int pid) {
    if (compiled_ && !done_ && is_filtered(pid)) keep();
}

void CompiledFilter::ended(bool started) {
    if (compiled_ && !done_ && started) keep();
    compiled_.reset();
    // A start that failed with a kept program may have failed because of it: the
    // next one compiles the profile again, whatever the cause was.
    if (uses_copy_ && !started) forget(key_);
}

void CompiledFilter::keep() {
    done_ = true;
    auto program = read_program(compiled_.get());
    compiled_.reset();
    if (!program || !is_whole_filter(*program)) return;
    const KeptFolders& folders = kept_folders();
    for (const std::string& folder : {folders.programs, folders.digests}) {
        make_folders(folder);  // the folders may have been cleared since the first use
        auto kept = entries_of(folder);
        std::error_code error;
        if (kept.size() >= MAX_KEPT)
            for (const auto& entry : kept) std::filesystem::remove(entry, error);
    }
    // A failure between the two leaves a program without its digest: compiled again.
    std::string failure = write_file_atomically(folders.programs + "/" + key_, *program, 0600, true);
    if (failure.empty())
        failure = write_file_atomically(folders.digests + "/" + key_, filter_digest(*program), 0600, true);
    if (!failure.empty()) log_line("the compiled seccomp filter %s isn't kept: %s", key_.c_str(), failure.c_str());
}

}  // namespace Torka::Containers
