/*
 * Keeps a host-side file of paths below /data/ that are to be removed in the VM, one per line, and
 * turns it into shell commands. Appending writes after the last whole line and syncs the file.
 * Dropping a path writes the remaining lines into a temporary file that is renamed over the
 * original. Lines are filtered by is_pending_removal and shell-quoted into size-limited batches,
 * and pending_removal_command builds a shell command from each batch that moves its paths into a
 * trash folder.
 */
#include "vm/PendingRemovals.h"

#include "base/Text.h"
#include "vm/ContainerAgent.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Writes at an explicit offset, looping over short writes and retrying on EINTR; a write of zero
// bytes counts as failure.
bool write_all(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        ssize_t done = ::pwrite(fd, data.data(), data.size(), at);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data.remove_prefix(static_cast<size_t>(done));
        at += done;
    }
    return true;
}

bool sync_folder_of(const std::string& file) {
    auto slash = file.rfind('/');
    // "list" gives ".", "/list" gives "/", and "/var/q/list" gives "/var/q".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

bool is_pending_removal(std::string_view line) {
    if (line.rfind("/data/", 0) != 0) return false;
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // "/data/" alone (or followed only by slashes) names the whole data disk.
    if (line.find_first_not_of('/', 6) == std::string_view::npos) return false;
    // The added slash lets a trailing component be caught too: "/data/a/.." becomes "/data/a/../".
    std::string closed = std::string(line) + "/";
    for (const std::string& text : {std::string(line), closed})
        if (text.find("/./") != std::string::npos || text.find("/../") != std::string::npos) return false;
    return true;
}

std::vector<std::string> pending_removal_batches(std::string_view file) {
    std::vector<std::string> batches;
    std::vector<std::string> batch;
    size_t length = 0;  // the batch's quoted paths, each counted with one separator
    auto finish = [&] {
        if (!batch.empty()) batches.push_back(join(batch, " "));
        batch.clear();
        length = 0;
    };
    auto end = file.rfind('\n');
    file = end == std::string_view::npos ? std::string_view() : file.substr(0, end + 1);
    for (auto& line : split(file, '\n')) {
        if (!is_pending_removal(line)) continue;
        std::string quoted = ContainerAgent::quote(line);
        // length counts one separator per path, so the joined batch is length minus one, and this
        // check keeps it at most 48000 bytes. A single path longer than that still forms a batch
        // of its own.
        if (length + quoted.size() >= 48001) finish();
        length += quoted.size() + 1;
        batch.push_back(std::move(quoted));
    }
    finish();
    return batches;
}

std::string pending_removal_command(const std::string& batch) {
    // When mktemp fails, t is left empty and every path is removed with rm -rf. The counter gives
    // each moved path its own name in the trash folder, and exit 0 keeps any failure from failing
    // the command.
    return "mkdir -p /data/.trash; t=$(mktemp -d /data/.trash/XXXXXX) || t=; i=0; for p in " + batch +
           "; do i=$((i+1)); { [ -n \"$t\" ] && mv \"$p\" \"$t/$i\" 2>/dev/null; } || rm -rf \"$p\"; done; exit 0";
}

bool append_pending_removal(const std::string& file, std::string_view path) {
    if (path.find('\n') != std::string_view::npos) return false;
    // Checked before the open creates the file, so only a new file's folder is synced.
    bool created = ::access(file.c_str(), F_OK) != 0;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = false;
    do {
        struct stat info;
        if (::fstat(fd, &info) != 0) break;
        off_t end = info.st_size;
        char last = '\n';
        // An empty file counts as ending in a line break.
        if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) break;
        if (last != '\n') {
            // Cut the torn line back to the last line break (the file is small: read it whole).
            std::string text(static_cast<size_t>(end), '\0');
            if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) break;
            auto whole = text.rfind('\n');
            end = whole == std::string::npos ? 0 : static_cast<off_t>(whole + 1);
            if (::ftruncate(fd, end) != 0) break;
        }
        std::string line = std::string(path) + "\n";
        written = write_all(fd, line, end) && ::fsync(fd) == 0;
    } while (false);
    ::close(fd);
    return written && (!created || sync_folder_of(file));
}

bool drop_pending_removal(const std::string& file, std::string_view path) {
    auto text = read_text_file(file);
    if (!text) return true;  // nothing noted
    std::string kept;
    auto end = text->rfind('\n');
    std::string_view whole = end == std::string::npos ? std::string_view() : std::string_view(*text).substr(0, end + 1);
    for (auto& line : split(whole, '\n'))
        if (!line.empty() && line != path) kept += line + "\n";
    if (kept.empty()) return ::unlink(file.c_str()) == 0 || errno == ENOENT;
    // Equal size means no line was dropped and there was no torn tail, so nothing needs rewriting.
    if (kept.size() == text->size()) return true;
    std::string temporary = file + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, kept, 0) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return sync_folder_of(file);
}

}  // namespace Torka::Containers
