#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "engine/ContainerPaths.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// One mount of a container, with its source as the VM sees it.
//
//   -v /home/u/src:/src:ro   -> kind "bind", source "/home/u/src" (resolved on the host),
//                               given "/home/u/src", target "/src", read_only
//   -v data:/data            -> kind "volume", name "data", source "/data/volumes/data/_data"
//   --tmpfs /run:size=64m    -> kind "tmpfs", source "tmpfs", options nosuid,nodev,tmpcopyup,size=64m
//                               (not listed in inspect's Mounts, as HostConfig.Tmpfs shows it)
//   -v shared:/s with a volume made with type=none,o=bind,device=/home/u/d
//                            -> kind "volume", name "shared", device "/home/u/d", source
//                               "/home/u/d" as the VM sees it, given "/data/volumes/shared/_data"
struct Mount {
    std::string kind;    // "bind", "volume", "tmpfs" or "image"
    std::string source;  // the path in the VM ("tmpfs" for a tmpfs)
    std::string target;  // the path in the container
    bool read_only = false;
    std::optional<std::string> name;     // the volume's name
    std::vector<std::string> options;    // tmpfs options
    std::optional<std::string> given;    // the source as the client wrote it
    std::optional<std::string> subpath;  // inside the volume or image, without a leading "/"
    std::optional<std::string> device;   // the host folder a bind volume stands for
    bool listed = true;                  // shown in inspect's Mounts (HostConfig.Tmpfs entries aren't)
    // For a bind of a host folder: the VM path of the shared folder that holds `source`.
    // The VM opens `source` beneath it without following any link, so a link swapped in
    // after the host's check can't lead the mount out of what the host checked. None for
    // a bind no share holds, which is never mounted, and for the engine's socket.
    std::optional<std::string> share;
    // Paths in the container, at or below `target`, that the start covers with an empty,
    // read-only tmpfs: the engine's own folders (its records, bundles, the VM's disks and
    // sockets) when a bind reaches them. Shortest first.
    std::vector<std::string> hidden;

    // `source` without its last `subpath` characters and the separator before them when
    // `subpath` is set and shorter than `source`, else `source`.
    std::string base_path() const;
    Mount copy() const { return *this; }
};

// The pure rules behind a container's mounts; DockerContainer applies them to its
// documents (ContainerMounts.cpp holds both).
namespace ContainerMounts {

// "source:target" or "source:target:mode", no part empty and no more colons; the mode is
// empty when absent. A plain split (no regular expression), linear in the text.
bool parse_bind(std::string_view text, std::string& source, std::string& target, std::string& mode);

// Where the VM sees a host path, given the path's real path (links resolved), the home
// folder as the system reports it, the home folder's real path, and the real paths of
// the extra shared folders: the home folder path for the home folder itself, the home
// folder path and the rest below it, temporary_folder_in_vm(i) and the rest for the
// first extra share i that holds it; none when no share holds it. `share`, when given,
// gets the VM path of the share that holds it (the home folder path or
// temporary_folder_in_vm(i)).
std::optional<std::string> vm_path_of(const std::string& real, const std::string& home, const std::string& home_real,
                                      const std::vector<std::string>& shares,
                                      const std::vector<std::string>& shares_in_vm, std::string* share = nullptr);

// `path` relative to `share` (both VM paths, `path` at or below `share`): "" for the
// share itself, else the rest without its leading "/".
std::string path_in_share(const std::string& path, const std::string& share);

// The paths inside a bind's target that must be hidden so that the container can't
// reach the engine's own folders: for every folder F of `protected_folders` (real
// paths), with R the bind's real source: F = R or F below R gives target + the rest of
// F; R below F gives the target itself (the whole bind is hidden). Shortest first,
// without repeats, and without a path inside another one (it is hidden with it).
std::vector<std::string> hidden_paths(const std::string& real_source, const std::string& target,
                                      const std::vector<std::string>& protected_folders);

// Whether `path` is `folder` or lies below it (both absolute, without trailing "/").
bool is_within(const std::string& path, const std::string& folder);

// The engine's folders that no bind may hold, by real path: the engine folder (records,
// bundles, disks) and the VM's files. A container that could rename a parent of either
// could put a tree of its own in its place, and the engine would write bundles into it
// or boot from it; covers inside the bind can't stop a rename of what lies above them.
std::vector<std::string> held_engine_folders(const ContainerPaths& paths);

// The first of `folders` that is `real_source` or lies below it; none when the bind
// holds none of them.
std::optional<std::string> held_folder(const std::string& real_source, const std::vector<std::string>& folders);

// Checks a bind's host source before a container is made or started. 400 when:
//   - the source isn't in a folder shared with the VM ("Mounts denied: ...");
//   - it holds one of held_engine_folders (the message names the folder);
//   - `must_resolve` and the source doesn't resolve on the host, links and all, to a
//     path that exists (Docker's "bind source path does not exist" wording): a source
//     left unresolved would be resolved again in the VM, where a link planted through
//     a shared folder leads to the VM's own files.
// The engine's socket is no host folder and is left alone.
void check_bind_source(const std::string& given, const ContainerPaths& paths, bool must_resolve);

// What a start and the files view check before they mount a container's binds (one
// rule for both): check_bind_source with `must_resolve` for every bind of a host path,
// and a bind that ended up in no share (its source changed after the check) is refused
// as not shared. The engine's socket is left alone.
void check_binds(const std::vector<Mount>& mounts, const ContainerPaths& paths);

// What a start checks before it mounts a container's bind volumes (volumes made with
// type=none, o=bind): check_bind_source of the volume's host folder with `must_resolve`,
// and a folder that is in no share is refused as not shared.
void check_bind_volumes(const std::vector<Mount>& mounts, const ContainerPaths& paths);

// "/data/volumes/" + name + "/_data"
std::string volume_path(const std::string& name);
// A non-empty text that begins with "/".
bool is_bind_source(const std::string& source);

// The driver options a `--mount type=volume` entry of HostConfig.Mounts gives the volume
// it makes (VolumeOptions.DriverConfig.Options; "volume-opt" of the CLI); none when absent.
Labels volume_driver_options(const Json& entry);

// The inspect form of the listed mounts: Type, Source (given when set; empty for a
// tmpfs), Destination, Mode, RW, Propagation, and Name and Driver for named volumes.
Json mounts_json(const std::vector<Mount>& mounts);

}  // namespace ContainerMounts

}  // namespace Torka::Containers
