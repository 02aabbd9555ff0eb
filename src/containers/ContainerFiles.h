#pragma once
#include "base/JsonData.h"
#include "containers/ContainerMounts.h"
#include "engine/EngineServices.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torka::Containers {

class ContainerRegistry;
class DockerContainer;
class HttpBody;
class HttpConnection;
class HttpRequest;

// The files of a container: stat and copy out of a path (HEAD and GET archive), copy into
// a path (PUT archive), the whole root (export), the changed paths (changes), and a new
// image of the container's changes (POST /commit).
//
// A container's files live only in the VM, in its overlay root. Every path a client names
// is looked at through the container's files view: `vroot` with the container's mounts
// bound in, which runs the tool chrooted in the root, so "..", absolute names and links
// (in the request or in an uploaded archive) resolve inside the container and never reach
// the VM's own files. Archives travel through transfer files in the engine folder, which
// the VM sees at the same path, and are streamed in pieces, never held whole.
namespace ContainerFiles {

// ---- Pure parts -------------------------------------------------------------------

// Where an archive of `path` is made from: the folder to change to and the name to archive
// in it. /etc/passwd -> (/etc, passwd); /etc/ -> (/, etc/); /etc/. -> (/etc, .); / -> (/, .);
// a/../b -> (/, b). ".." never climbs above the root.
std::pair<std::string, std::string> archive_source(std::string_view path);
// The text without "\n" and "\r" at both ends.
std::string trim_newlines(std::string_view text);
// The value of 1 to 15 hexadecimal digits; -1 for an empty text, a longer one or any
// other character.
int64_t parse_hex(std::string_view text);
// The last 300 UTF-8 characters of the text, or all of it.
std::string last_chars(std::string_view text);
// The API's file mode (Go's bit layout) of a raw stat mode (`stat -c %f`, in hexadecimal).
uint32_t api_mode(int64_t raw);
// The absolute target of a link at `path` (no trailing "/") whose text `link` does not
// resolve: `link` itself when absolute, else made absolute against the link's folder.
std::string unresolved_link_target(const std::string& path, const std::string& link);
// The `vroot` words that show the root `rootfs` with the mounts bound in (tmpfs mounts left
// out) and the network files of `network_folder` (the network owner's folder, when known)
// at /etc/hosts, /etc/hostname and /etc/resolv.conf unless a mount covers them; the caller
// appends the command. As at a start: a bind of a host folder is opened beneath its share
// without following any link (-B, -R), a bind that no share holds is left out, and the
// engine folders inside a bind get empty read-only covers (-e).
std::string files_view(const std::vector<Mount>& mounts, const std::optional<std::string>& network_folder,
                       const std::string& rootfs);
// The files view of a container: its mounts (mounts(true)) and its network owner's files
// over its root. Refuses as a start does (ContainerMounts::check_binds) first.
std::string files_view(DockerContainer& container);
// Raises 400 when `path` lies on a read-only mount or on a cover of a mount's `hidden`
// paths (the longest covering target decides) or, outside every mount, on a read-only root.
void check_writable(const std::vector<Mount>& mounts, bool read_only_root, const std::string& path);

struct Change {
    int32_t kind = 0;  // 0 modified, 1 added, 2 deleted
    std::string path;
};
// The changes printed by the listing in the VM ("<kind> <path>" records, each ended by a
// NUL, the path as it is, new lines and all), without the
// `hidden` paths and what lies below them, and without a folder that changed only because a
// hidden path was made in it; sorted by path.
std::vector<Change> read_changes(const std::string& output, const std::vector<std::string>& hidden);

// The uid and gid of `user` ("name", "uid", "name:group", "uid:gid") in the container's
// passwd and group texts. Raises 400 with Docker's messages when a name is not found.
std::pair<int64_t, int64_t> owner_ids(const std::string& user, const std::string& passwd, const std::string& group);

// ---- The endpoints ----------------------------------------------------------------

// HEAD, GET and PUT archive, GET export and GET changes of one container; `operation` is
// the method, a space and the third path segment. False when the operation is none of them.
bool route(EngineServices& engine, const std::shared_ptr<DockerContainer>& container, const std::string& operation,
           HttpRequest& request, HttpBody& body, HttpConnection& connection);
// The config a commit starts from: the image's, with the container's settings as they
// took effect. Env: the image's entries, then the container's, each replacing the entry
// of its key; Entrypoint and Cmd as the container ran them (merged_command); WorkingDir,
// User and StopSignal when the container gave a non-empty one; Labels, ExposedPorts and
// Volumes: the container's members added to the image's. Members the container left out
// or gave as null keep the image's values.
Json committed_config(const Json& image_config, const Json& container_config);

// POST /commit.
void commit(EngineServices& engine, ContainerRegistry& containers, HttpRequest& request, HttpBody& body,
            HttpConnection& connection);

// Makes sure the VM runs, the image (and image mounts) are unpacked and the container's
// overlay root is mounted, with its volumes made. Raises on failure.
void mount_files(EngineServices& engine, DockerContainer& container);

}  // namespace ContainerFiles

}  // namespace Torka::Containers
