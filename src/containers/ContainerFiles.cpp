// The file endpoints of containers: archive (HEAD, GET, PUT), export, changes and commit,
// and the files view through which they see a container's root.
#include "containers/ContainerFiles.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "base/UniqueFd.h"
#include "containers/ContainerRegistry.h"
#include "containers/ContainerStart.h"
#include "containers/DockerContainer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/ImageFiles.h"
#include "images/ImageStore.h"
#include "images/TarFormat.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace ContainerFiles {

namespace {

using Q = ContainerAgent;

// Each read from a transfer file, and so each chunk sent, is at most 1048576 bytes, one MiB, held
// in a single heap buffer per stream.
constexpr size_t PIECE = 1048576;
// How many UTF-8 characters from the end of a failed shell command's output go into an error
// message.
constexpr size_t LAST_CHARS = 300;

// The transfer files of one request: each is deleted when the request ends, whatever
// the outcome.
class TransferFiles {
public:
    explicit TransferFiles(const ContainerPaths& paths) : folder(paths.transfers()) {}
    // Runs on every way out of a handler, a thrown error included, so each path handed out by make
    // is given to try_delete once.
    ~TransferFiles() {
        for (auto& file : made) ImageFiles::try_delete(file);
    }
    // Copying is refused: two copies would both delete the same files.
    TransferFiles(const TransferFiles&) = delete;
    TransferFiles& operator=(const TransferFiles&) = delete;

    // A new transfer file path (nothing is created): prefix, "-", 12 random hex digits,
    // extension.
    std::string make(const std::string& prefix, const std::string& extension) {
        made.push_back(folder + "/" + prefix + "-" + random_hex(6) + extension);
        return made.back();
    }

private:
    std::string folder;
    std::vector<std::string> made;
};

// Makes a path absolute for the shell commands: "etc/hosts" becomes "/etc/hosts", and one that
// already starts with "/" is kept.
std::string with_slash(std::string path) {
    if (!path.starts_with("/")) path.insert(0, "/");
    return path;
}

// The number of non-empty components of a target, the sort key in files_view: "/" is 0,
// "/etc/hosts" is 2, and "/a//b/" is also 2.
size_t depth_of(const std::string& target) {
    size_t depth = 0;
    for (auto& part : split(target, '/'))
        if (!part.empty()) depth++;
    return depth;
}

// True only for a text parse_whole_integer accepts with a value of 0 or more, so owner_ids treats
// "-1" as a name, not as an id.
bool is_whole_number(const std::string& text) {
    auto value = parse_whole_integer(text);
    return value && *value >= 0;
}

// The first non-empty line with more than `more` ":"-separated fields whose field at
// `position` equals `value`.
std::optional<std::vector<std::string>> entry_where(const std::string& text, size_t position,
                                                    const std::string& value, size_t more) {
    // With `more` 3 a line needs at least four fields: "app:x:1000:1000" matches position 2 and
    // value "1000", "app:x:1000" does not; the first match wins and later lines with the same
    // value are ignored.
    for (auto& line : split(text, '\n')) {
        if (line.empty()) continue;
        auto fields = split(line, ':');
        if (fields.size() > more && fields.size() > position && fields[position] == value) return fields;
    }
    return std::nullopt;
}

std::shared_ptr<DockerImage> image_of(EngineServices& engine, DockerContainer& container) {
    // The lookup uses the stored image id, so a container whose image is gone gets a 404 that
    // names its reference.
    auto image = engine.images()->lookup(container.image_id());
    if (!image) throw DockerError(404, "No such image: " + container.image());
    return image;
}

// ---- Streaming a transfer file --------------------------------------------------

void stream_file(const std::string& file, const std::optional<std::string>& header, HttpConnection& connection) {
    // The file is opened before start_chunked, so a failure to open throws while no part of the
    // reply has been written.
    UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw std::system_error(errno, std::generic_category(), file);
    HttpConnection::HeaderLines headers;
    if (header) headers.push_back(*header);
    connection.start_chunked(200, "application/x-tar", headers);
    auto buffer = std::make_unique<char[]>(PIECE);
    while (true) {
        ssize_t count = ::read(source.get(), buffer.get(), PIECE);
        if (count < 0) {
            // A read interrupted by a signal is retried; any other failure throws after the 200
            // and the headers have already gone out.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), file);
        }
        if (count == 0) break;
        // A client that left ends the sending quietly.
        if (!connection.chunk(std::string_view(buffer.get(), static_cast<size_t>(count)))) return;
    }
    // Reached only at end of file; when the client has left, the early return above skips the
    // closing chunk.
    connection.end_chunks();
}

// ---- Stat and copy out -----------------------------------------------------------

Json path_stat(EngineServices& engine, DockerContainer& container, const std::string& path) {
    auto& agent = *engine.agent();
    std::string view = files_view(container);
    std::string p = with_slash(path);
    // stat prints the size, the raw mode in hex and the modification time in seconds, separated by
    // "|"; 2>&1 puts any complaint in the output so the 500 below can quote it.
    auto answer = agent.shell(view + " stat -c '%s|%f|%Y' -- " + Q::quote(p) + " 2>&1");
    std::vector<std::string> fields;
    for (auto& field : split(strip(answer.output), '|'))
        if (!field.empty()) fields.push_back(field);
    // Status 125 is taken as the files view itself failing; any other failure, or an answer
    // without exactly three non-empty fields, counts as a missing path.
    if (answer.status == 125)
        throw DockerError(500, "The container's files couldn't be read: " + last_chars(answer.output));
    if (answer.status != 0 || fields.size() != 3)
        throw DockerError(404, "Could not find the file " + path + " in container " + container.name());

    int64_t raw = parse_hex(fields[1]);
    uint32_t mode = api_mode(raw);
    // n drops one trailing slash but keeps "/" itself: "/etc/" becomes "/etc".
    std::string n = p.size() > 1 && p.ends_with("/") ? p.substr(0, p.size() - 1) : p;

    std::string link_target;
    // 0xA000 in the file type bits marks a symbolic link; parse_hex gives -1 for a mode it can't
    // read, and the raw >= 0 test rules that out.
    if (raw >= 0 && (raw & 0xF000) == 0xA000) {
        link_target = trim_newlines(agent.shell(view + " readlink -f -- " + Q::quote(p) + " 2>/dev/null").output);
        // When readlink -f prints nothing, the link's own text is read and resolved lexically
        // against the parent of n.
        if (link_target.empty()) {
            std::string link =
                trim_newlines(agent.shell(view + " readlink -- " + Q::quote(p) + " 2>/dev/null").output);
            if (!link.empty()) link_target = unresolved_link_target(n, link);
        }
    }

    std::string name;
    // The last component of n with trailing slashes removed: "/usr/lib" gives "lib", and the root
    // keeps the name "/".
    if (n == "/") {
        name = "/";
    } else {
        std::string trimmed = n;
        while (trimmed.size() > 1 && trimmed.ends_with("/")) trimmed.pop_back();
        auto slash = trimmed.rfind('/');
        name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    }
    // A size or a time that doesn't parse becomes 0 rather than failing the request.
    auto size = parse_whole_integer(fields[0]);
    double seconds = 0;
    try {
        seconds = std::stod(fields[2]);
    } catch (const std::exception&) {
    }

    Json stat = Json::object();
    stat["name"] = name;
    stat["size"] = size.value_or(0);
    stat["mode"] = mode;
    // Whole seconds scaled to microseconds for api_time: 12 becomes 12000000.
    stat["mtime"] = api_time(static_cast<int64_t>(seconds * 1e6));
    stat["linkTarget"] = link_target;
    return stat;
}

std::string tar_out(EngineServices& engine, DockerContainer& container, const std::string& path, bool whole,
                    TransferFiles& transfers) {
    auto& agent = *engine.agent();
    // The archive is written to a transfer file first, so tar's status is known before any byte is
    // sent.
    std::string file = transfers.make("out", ".tar");
    std::string line;
    if (whole) {
        // The container's own root, without the mounts of the files view, its entries named
        // as Docker names them ("bin/busybox", never "./bin/busybox"): the root's own entries
        // are given to tar by name, as the shell's patterns find them in the root's folder
        // (every name, dot names too, each one argument whatever it holds). An empty root
        // gives an empty archive.
        std::string root = Q::quote(container.rootfs());
        // The patterns *, .[!.]* and ..?* together match every name except . and ..; a pattern
        // that matches nothing stays as its own text, which the -e/-L test drops. The 1024 zero
        // bytes are the two empty blocks that end a tar archive.
        line = "cd " + root + " && set -- && for f in * .[!.]* ..?*; do "
               "if [ -e \"$f\" ] || [ -L \"$f\" ]; then set -- \"$@\" \"$f\"; fi; done && "
               "if [ $# -eq 0 ]; then head -c 1024 /dev/zero > " + Q::quote(file) + "; else vroot " + root +
               " tar -c --numeric-owner -C / -- \"$@\" > " + Q::quote(file) + "; fi";
    } else {
        std::string view = files_view(container);
        // folder is the cleaned parent and name the last component, so tar -C folder stores the
        // entries under that name, such as "b/..." for "/a/b".
        auto [folder, name] = archive_source(path);
        // Only a name that archive_source left with a trailing "/" is checked here; "/" itself
        // comes back as "." and skips this step.
        if (name.size() >= 2 && name.ends_with("/")) {
            std::string link = (folder == "/" ? "" : folder) + "/" + name.substr(0, name.size() - 1);
            auto kind = agent.shell(view + " stat -c %F -- " + Q::quote(link) + " 2>/dev/null");
            // A link to a folder named with a trailing "/" archives the folder it points to.
            if (strip(kind.output) == "symbolic link") name += ".";
        }
        // tar's complaints (a socket it leaves out) go to the answer, never into the archive.
        line = view + " tar -c --numeric-owner -C " + Q::quote(folder) + " -- " + Q::quote(name) + " 2>&1 > " +
               Q::quote(file);
    }
    // Redirections apply left to right: 2>&1 first sends errors to the answer, then > sends the
    // archive to the file. The whole-root line gets its 2>&1 here, around the compound command.
    auto answer = agent.shell(whole ? line + " 2>&1" : line);
    if (answer.status != 0) throw DockerError(500, "The archive couldn't be made: " + last_chars(answer.output));
    return file;
}

void get_archive(EngineServices& engine, DockerContainer& container, HttpRequest& request, HttpConnection& connection,
                 bool head) {
    // The stat is taken on the mounted view before any archive is made, so a missing path gets a
    // 404 before tar runs.
    auto path = request.value("path");
    if (!path || path->empty()) throw DockerError(400, "path is required");
    mount_files(engine, container);
    Json stat = path_stat(engine, container, *path);
    // The stat travels as base64-encoded JSON in this header, for HEAD and GET alike.
    std::string header = "X-Docker-Container-Path-Stat: " + base64_encode(stat.dump());
    if (head) {
        connection.respond(200, "", "application/x-tar", {header});
        return;
    }
    // transfers lives until stream_file returns, so the archive is deleted only after it has been
    // sent or the send has failed.
    TransferFiles transfers(engine.paths());
    std::string file = tar_out(engine, container, *path, false, transfers);
    stream_file(file, header, connection);
}

void export_root(EngineServices& engine, DockerContainer& container, HttpConnection& connection) {
    mount_files(engine, container);
    TransferFiles transfers(engine.paths());
    // With whole set, tar_out ignores the path and archives the container's own root, without the
    // mounts of the view.
    std::string file = tar_out(engine, container, "/", true, transfers);
    stream_file(file, std::nullopt, connection);
}

// ---- Copy in ---------------------------------------------------------------------

void put_archive(EngineServices& engine, DockerContainer& container, HttpRequest& request, HttpBody& body,
                 HttpConnection& connection) {
    auto path = request.value("path");
    if (!path || path->empty()) throw DockerError(400, "path is required");
    auto& agent = *engine.agent();
    TransferFiles transfers(engine.paths());
    // The upload is saved whole before the container's files are mounted and before anything about
    // the target is checked.
    std::string archive = transfers.make("in", ".tar");
    body.save(archive);
    mount_files(engine, container);

    std::string view = files_view(container);
    std::string p = with_slash(*path);
    // The path is resolved inside the files view, so links are followed as the container sees
    // them: exit 4 means it doesn't resolve or exist, exit 5 means it isn't a folder, and
    // otherwise the resolved path is printed.
    auto resolved = agent.shell("p=$(" + view + " readlink -f -- " + Q::quote(p) + ") && [ -n \"$p\" ] && " + view +
                                " test -e \"$p\" || exit 4; " + view + " test -d \"$p\" || exit 5; echo \"$p\"");
    if (resolved.status == 4)
        throw DockerError(404, "Could not find the file " + *path + " in container " + container.name());
    if (resolved.status == 5) throw DockerError(400, "extraction point is not a directory");
    std::string target = trim_newlines(resolved.output);
    if (resolved.status != 0 || !target.starts_with("/"))
        throw DockerError(500, "The container's files couldn't be read: " + last_chars(resolved.output));

    // The check uses the resolved target, so a link that leads into a read-only mount is refused
    // too.
    check_writable(container.mounts(true), JsonData::bool_of(container.host_config(), "ReadonlyRootfs"), target);

    std::string extracted = archive;
    std::string user = JsonData::string_of(container.config(), "User");
    // Owners are rewritten only with copyUIDGID and a configured User; otherwise the archive is
    // extracted with the owners it holds.
    if (request.flag("copyUIDGID") && !user.empty()) {
        // One shell call reads both files, separated by a marker line; without the marker, the
        // whole output counts as passwd and the group text stays empty.
        auto files = agent.shell(view + " cat /etc/passwd 2>/dev/null; echo '#TORKA-GROUPS'; " + view +
                                 " cat /etc/group 2>/dev/null");
        std::string passwd = files.output, group;
        auto marker = files.output.find("#TORKA-GROUPS\n");
        if (marker != std::string::npos) {
            passwd = files.output.substr(0, marker);
            // 14 is the length of the marker together with its new line.
            group = files.output.substr(marker + 14);
        }
        auto [uid, gid] = owner_ids(user, passwd, group);
        // The rewrite reads a compressed upload too and writes a plain archive.
        std::string owned = transfers.make("in", ".tar");
        try {
            TarOwner::rewrite(archive, owned, uid, gid);
        } catch (const TarOwnerFailure& error) {
            throw DockerError(400, std::string("The archive couldn't be extracted: ") + error.what());
        }
        extracted = owned;
    }

    // --numeric-owner keeps the ids stored in the archive, either those set by TarOwner::rewrite
    // or the uploader's own.
    auto answer = agent.shell(view + " tar -x --numeric-owner -C " + Q::quote(target) + " < " + Q::quote(extracted) +
                              " 2>&1");
    if (answer.status != 0)
        throw DockerError(400, "The archive couldn't be extracted: " + last_chars(answer.output));
    connection.respond(200, "", "application/json");
}

// ---- Changes ---------------------------------------------------------------------

std::vector<std::string> hidden_paths(DockerContainer& container) {
    // Files the engine provides itself, plus every mount target: changes at or below any of these
    // are left out of the list.
    std::vector<std::string> hidden = {"/etc/hosts", "/etc/hostname", "/etc/resolv.conf", "/dev", "/proc", "/sys",
                                       "/.dockerenv"};
    for (auto& mount : container.mounts(true)) hidden.push_back(mount.target);
    return hidden;
}

void changes(EngineServices& engine, DockerContainer& container, HttpConnection& connection) {
    mount_files(engine, container);
    auto image = engine.images()->lookup(container.image_id());
    if (!image) throw DockerError(404, "No such image");
    // The image's unpacked root in the VM, against which each path in the container's upper folder
    // is compared.
    std::string lower = "/data/images/" + image->key() + "/rootfs";
    // A character device 0/0 in the upper folder marks a deletion; a path the image's
    // root holds (also as a dangling link) was modified; anything else was added. Paths go
    // from find to the shell as arguments and come back as NUL-terminated records: a path
    // may hold any byte but NUL, a new line too.
    std::string line = "cd " + Q::quote(container.folder() + "/upper") +
                       " && find . -mindepth 1 -exec sh -c 'l=$1; shift; for p; do f=${p#.}; "
                       "if [ ! -L \"$p\" ] && [ -c \"$p\" ] && [ \"$(stat -c %t%T \"$p\")\" = 00 ]; then k=2; "
                       "elif [ -e \"$l$f\" ] || [ -L \"$l$f\" ]; then k=0; else k=1; fi; "
                       "printf \"%s %s\\0\" \"$k\" \"$f\"; done' sh " + Q::quote(lower) + " {} +";
    // The output holds one NUL-terminated "kind path" record for each entry of the upper folder,
    // with kind 0, 1 or 2 as set above.
    std::string output = engine.agent()->run(line, "The container's changes couldn't be read");
    auto list = read_changes(output, hidden_paths(container));
    // When nothing changed, the answer is JSON null, not an empty array.
    if (list.empty()) {
        connection.respond_json(200, Json(nullptr));
        return;
    }
    Json answer = Json::array();
    for (auto& change : list) {
        Json item = Json::object();
        item["Kind"] = change.kind;
        item["Path"] = change.path;
        answer.push_back(std::move(item));
    }
    connection.respond_json(200, answer);
}

}  // namespace

// ---- Pure parts --------------------------------------------------------------------

std::pair<std::string, std::string> archive_source(std::string_view path) {
    // Cleans an absolute path lexically: empty and "." parts are dropped, and ".." removes the
    // part before it but never climbs above "/", so "/../a" becomes "/a".
    std::string p = with_slash(std::string(path));
    std::vector<std::string> kept;
    for (auto& part : split(p, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    // A path ending in "/." or one that reduces to the root names the folder itself as ".":
    // "/a/b/." gives ("/a/b", "."), and "/" gives ("/", ".").
    if (p.ends_with("/.") || kept.empty()) return {"/" + join(kept, "/"), "."};
    std::string name = kept.back();
    kept.pop_back();
    // A trailing slash stays on the name, so "/a/b/" gives ("/a", "b/") and tar_out can tell that
    // a link was named with a slash.
    if (p.ends_with("/")) name += "/";
    return {"/" + join(kept, "/"), name};
}

// Only \n and \r are removed, from both ends; blanks stay because file names may start or end with
// them.
std::string trim_newlines(std::string_view text) {
    auto is_newline = [](char c) { return c == '\n' || c == '\r'; };
    while (!text.empty() && is_newline(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_newline(text.back())) text.remove_suffix(1);
    return std::string(text);
}

int64_t parse_hex(std::string_view text) {
    // At most 15 hex digits, which stays below 2^60, so the value can't overflow int64; empty text
    // or any other character gives -1.
    if (text.empty() || text.size() > 15) return -1;
    int64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        value = value * 16 + digit;
    }
    return value;
}

std::string last_chars(std::string_view text) {
    // Counts characters from the end by their lead bytes (bytes that are no UTF-8
    // continuation bytes).
    size_t count = 0;
    size_t start = text.size();
    while (start > 0) {
        size_t previous = start - 1;
        while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) previous--;
        // The check comes before the step, so start stops at the lead byte of the 300th character
        // from the end: 500 ASCII bytes give their last 300.
        if (count == LAST_CHARS) break;
        count++;
        start = previous;
    }
    return std::string(text.substr(start));
}

// Maps stat's raw st_mode to the API's mode: the file type bits become a type flag, the nine
// permission bits are kept, and setuid, setgid and sticky move to flags of their own. A folder
// with 0755 (raw 0x41ED) gives 0x800001ED, and -1 gives 0.
uint32_t api_mode(int64_t raw) {
    if (raw < 0) return 0;
    uint32_t mode = 0;
    switch (raw & 0xF000) {
    case 0x4000: mode = 0x80000000u; break;
    case 0xA000: mode = 0x8000000u; break;
    case 0x6000: mode = 0x4000000u; break;
    // A character device sets two flags at once.
    case 0x2000: mode = 0x4200000u; break;
    case 0x1000: mode = 0x2000000u; break;
    case 0xC000: mode = 0x1000000u; break;
    default: break;
    }
    mode += static_cast<uint32_t>(raw & 0x1FF);
    if (raw & 0x800) mode |= 0x800000u;
    if (raw & 0x400) mode |= 0x400000u;
    if (raw & 0x200) mode |= 0x100000u;
    return mode;
}

// An absolute link is returned as it is; a relative one is joined to the parent of path and
// cleaned by archive_source, so "/a/b" with "../c" gives "/c" and with "." gives "/a".
std::string unresolved_link_target(const std::string& path, const std::string& link) {
    if (link.starts_with("/")) return link;
    auto slash = path.rfind('/');
    // A path without any slash has an empty parent, and one like "/b" has "/" as its parent.
    std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    auto [folder, name] = archive_source(parent + "/" + link);
    if (name.ends_with("/")) name.pop_back();
    if (name == ".") return folder;
    return (folder == "/" ? "" : folder) + "/" + name;
}

// Builds the vroot command line that shows rootfs with the mounts laid over it; each binding is an
// option, a source, a subpath inside that source and a target.
std::string files_view(const std::vector<Mount>& mounts, const std::optional<std::string>& network_folder,
                       const std::string& rootfs) {
    struct Binding {
        std::string option, source, subpath, target;  // a cover has its target only
    };
    std::vector<Binding> bindings;
    for (auto& mount : mounts) {
        if (mount.kind == "tmpfs") continue;
        // A bind that has a share is passed as the share plus its path inside it, with -R or -B,
        // instead of as its host path.
        if (mount.kind == "bind" && mount.share) {
            // Opened beneath its share without following a link, as the start opens it.
            std::string inside = ContainerMounts::path_in_share(mount.source, *mount.share);
            bindings.push_back({mount.read_only ? "-R" : "-B", *mount.share, inside.empty() ? "." : inside,
                                mount.target});
        } else if (mount.kind == "bind" && mount.source != "/run/docker.sock") {
            continue;  // no share holds it: nothing of the VM stands in for it
        } else {
            // Other mounts, the socket bind among them, use their base path and their subpath ("."
            // when there is none), with -r or -b.
            bindings.push_back({mount.read_only ? "-r" : "-b", mount.base_path(), mount.subpath.value_or("."),
                                mount.target});
        }
        // The covers the start lays over the engine's folders inside the bind: after it,
        // so the stable sort below keeps one that hides the whole bind above it.
        for (auto& hidden : mount.hidden) bindings.push_back({"-e", "", "", hidden});
    }
    // The network files come from the owner's folder, and each is added only where no mount
    // already targets that path.
    if (network_folder) {
        for (const char* file : {"hosts", "hostname", "resolv.conf"}) {
            std::string target = std::string("/etc/") + file;
            bool covered = std::any_of(bindings.begin(), bindings.end(),
                                       [&](const Binding& binding) { return binding.target == target; });
            if (!covered) bindings.push_back({"-o", *network_folder + "/" + file, ".", target});
        }
    }
    // Shallower targets come first, so "/etc" (depth 1) precedes "/etc/hosts" (depth 2); the sort
    // is stable, so bindings of equal depth keep their order and a bind's covers stay after it.
    std::stable_sort(bindings.begin(), bindings.end(), [](const Binding& a, const Binding& b) {
        return depth_of(a.target) < depth_of(b.target);
    });
    std::string words = "vroot";
    for (auto& binding : bindings) {
        if (binding.option == "-e") {
            // A cover carries only its target.
            words += " -e " + Q::quote(binding.target);
            continue;
        }
        words += " " + binding.option + " " + Q::quote(binding.source) + " " + Q::quote(binding.subpath) + " " +
                 Q::quote(binding.target);
    }
    return words + " " + rootfs;
}

// Finds the deepest mount that holds path: targets are tried longest first, and the first one that
// equals path or is a prefix of it at a "/" boundary decides; if none matches, the root's
// read-only flag decides.
void check_writable(const std::vector<Mount>& mounts, bool read_only_root, const std::string& path) {
    // Each mount's target, and the covers over the engine's folders, which are read-only.
    std::vector<std::pair<std::string, bool>> sorted;
    for (auto& mount : mounts) {
        sorted.emplace_back(mount.target, mount.read_only);
        for (auto& hidden : mount.hidden) sorted.emplace_back(hidden, true);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [target, read_only] : sorted) {
        // The added "/" keeps "/data" from matching "/database", while a target of "/" already
        // ends in it and matches every path; with "/data" writable and "/data/ro" read-only,
        // "/data/ro/x" is refused and "/data/x" is allowed.
        std::string prefix = target.ends_with("/") ? target : target + "/";
        if (path != target && !path.starts_with(prefix)) continue;
        if (read_only) throw DockerError(400, "mounted volume is marked read-only");
        return;
    }
    if (read_only_root) throw DockerError(400, "container rootfs is marked read-only");
}

// Parses the NUL-separated records into kinds and paths, dropping malformed records, kinds outside
// 0 to 2, paths not starting with "/", and anything at or below a hidden path.
std::vector<Change> read_changes(const std::string& output, const std::vector<std::string>& hidden) {
    auto is_at_or_below = [](const std::string& path, const std::string& folder) {
        return path == folder || path.starts_with(folder + "/");
    };
    std::vector<Change> found;
    for (auto& record : split(output, '\0')) {
        auto space = record.find(' ');
        if (space == std::string::npos) continue;
        std::string kind_text = record.substr(0, space);
        std::string path = record.substr(space + 1);  // as it is: a name may start or end with blanks
        auto kind = parse_whole_int32(kind_text);
        if (!kind || *kind < 0 || *kind > 2 || !path.starts_with("/")) continue;
        bool is_hidden = std::any_of(hidden.begin(), hidden.end(),
                                     [&](const std::string& h) { return is_at_or_below(path, h); });
        if (!is_hidden) found.push_back({*kind, path});
    }
    std::vector<Change> result;
    // A modified folder is dropped when the only thing beneath it is a hidden path: with
    // "/etc/hosts" hidden, a lone modified "/etc" goes, but it stays if "/etc/foo" was also added.
    for (auto& change : found) {
        if (change.kind == 0) {
            bool has_change_below = std::any_of(found.begin(), found.end(), [&](const Change& other) {
                return other.path.starts_with(change.path + "/");
            });
            bool has_hidden_below = std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) {
                return h.starts_with(change.path == "/" ? "/" : change.path + "/");
            });
            if (!has_change_below && has_hidden_below) continue;
        }
        result.push_back(change);
    }
    // Sorted by path in byte order, so the answer doesn't depend on the order find returned.
    std::sort(result.begin(), result.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
    return result;
}

// Turns a User text of the form "user[:group]" into ids using the container's passwd and group
// files; an empty user part gives uid 0.
std::pair<int64_t, int64_t> owner_ids(const std::string& user_text, const std::string& passwd,
                                      const std::string& group_text) {
    auto colon = user_text.find(':');
    std::string user = user_text.substr(0, colon);
    std::string group = colon == std::string::npos ? "" : user_text.substr(colon + 1);
    int64_t uid = 0, gid = 0;
    if (!user.empty()) {
        // A numeric user is its own uid even without a passwd entry; its gid comes from the line
        // whose uid field matches, or 0: "1000" with "app:x:1000:100" gives (1000, 100).
        if (is_whole_number(user)) {
            uid = *parse_whole_integer(user);
            if (auto entry = entry_where(passwd, 2, user, 3)) {
                auto value = parse_whole_integer((*entry)[3]);
                gid = value.value_or(0);
            }
        } else {
            // A user name needs a passwd line with a numeric uid, or the request fails with 400;
            // the gid is taken from that line, 0 when it doesn't parse.
            auto entry = entry_where(passwd, 0, user, 3);
            auto value = entry ? parse_whole_integer((*entry)[2]) : std::nullopt;
            if (!value)
                throw DockerError(400, "failed to look up user \"" + user +
                                           "\" in container: no matching entries in passwd file");
            uid = *value;
            gid = parse_whole_integer((*entry)[3]).value_or(0);
        }
    }
    // A group part replaces the gid found above, a number directly and a name through the group
    // file: "app:50" gives gid 50.
    if (!group.empty()) {
        if (is_whole_number(group)) {
            gid = *parse_whole_integer(group);
        } else {
            auto entry = entry_where(group_text, 0, group, 2);
            auto value = entry ? parse_whole_integer((*entry)[2]) : std::nullopt;
            if (!value)
                throw DockerError(400, "failed to look up group \"" + group +
                                           "\" in container: no matching entries in group file");
            gid = *value;
        }
    }
    return {uid, gid};
}

// ---- The endpoints -----------------------------------------------------------------

void mount_files(EngineServices& engine, DockerContainer& container) {
    // Prepares the container's files for the file endpoints: the VM is running, the image and
    // every image mount's image are unpacked, and then the root and the volumes are mounted in one
    // shell call.
    auto image = image_of(engine, container);
    engine.vm()->ensure_running();
    auto& images = *engine.images();
    images.ensure_unpacked(*image);
    if (auto* mounts = JsonData::array_of(container.host_config(), "Mounts")) {
        for (auto& entry : *mounts) {
            if (!entry.is_object() || JsonData::string_of(entry, "Type") != "image") continue;
            if (auto mounted = images.lookup(JsonData::string_of(entry, "Source"))) images.ensure_unpacked(*mounted);
        }
    }
    // The steps run in order as one command joined with "; ", and the container folder is assigned
    // to d first.
    std::vector<std::string> steps = {
        "d=" + ContainerAgent::quote(container.folder()),
        ContainerStart::mount_root_line(image->key()),
    };
    for (auto& step : ContainerStart::volume_steps(container.mounts(true))) steps.push_back(step);
    engine.agent()->run(join(steps, "; "), "The container's files couldn't be mounted");
}

// Returns false for an operation this code doesn't handle, leaving the request to its caller.
bool route(EngineServices& engine, const std::shared_ptr<DockerContainer>& container, const std::string& operation,
           HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    if (operation == "HEAD archive" || operation == "GET archive") {
        get_archive(engine, *container, request, connection, operation == "HEAD archive");
    } else if (operation == "PUT archive") {
        put_archive(engine, *container, request, body, connection);
    } else if (operation == "GET export") {
        export_root(engine, *container, connection);
    } else if (operation == "GET changes") {
        changes(engine, *container, connection);
    } else {
        return false;
    }
    return true;
}

}  // namespace ContainerFiles

}  // namespace Torka::Containers

namespace Torka::Containers::ContainerFiles {

std::string files_view(DockerContainer& container) {
    auto mounts = container.mounts(true);
    // The start's own refusal: a bind whose source no longer resolves on the host, or
    // resolves into no share or to a folder holding the engine's, is read by no request.
    ContainerMounts::check_binds(mounts, container.engine().paths());
    // The network files are the namespace owner's; when a chain of "container:" modes
    // ends at a container that is gone, there are none to show.
    std::optional<std::string> network_folder;
    auto owner = container.network_owner();
    if (!JsonData::string_of(owner->host_config(), "NetworkMode").starts_with("container:"))
        network_folder = owner->folder();
    // The builder above does the rest, from the mounts that passed the check and the container's
    // rootfs.
    return files_view(mounts, network_folder, container.rootfs());
}

}  // namespace Torka::Containers::ContainerFiles
