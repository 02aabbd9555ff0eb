#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// What a layer's tar holds, as far as applying it over the layers below needs: its
// members (directories and everything else), its whiteout files, the paths those
// whiteouts hide and the folders it makes opaque. Every path is absolute inside the
// image root ("/etc/passwd") and made of plain components: no empty, "." or ".."
// component, so no path here names anything outside the root. Member names are read
// the way the extracting tar reads them (leading "/" and "../" and everything up to a
// "/../" dropped); a name that still climbs ("a/..") is refused.
//
// A whiteout ".wh.NAME" hides NAME of the lower layers; ".wh..wh..opq" hides every
// lower entry of its folder; other ".wh..wh." names are markers that hide nothing, and
// so are ".wh." and ".wh.." (they would hide the folder itself or its parent).
struct LayerListing {
    struct Member {
        std::string path;
        bool directory = false;
    };
    std::vector<Member> members;          // in archive order, whiteout files left out
    std::vector<std::string> whiteouts;   // the whiteout files themselves
    std::vector<std::string> hidden;      // paths hidden by ".wh.NAME"
    std::vector<std::string> opaque;      // folders emptied by ".wh..wh..opq" ("/" for the root)

    // Reads a whole layer blob (plain tar, or gzip, zstd, bzip2 or xz told by its first
    // bytes) on the host with TarReader. Throws std::runtime_error (a TarFailure) when the
    // blob is not a readable tar stream.
    static LayerListing of_file(const std::string& path);
    // The same over a stream of compressed or plain bytes: `read(buffer, size)` returns
    // the count read, 0 at the end.
    static LayerListing of_stream(const std::function<size_t(char*, size_t)>& read);
    // The same over a plain tar in memory (tests).
    static LayerListing of_tar(std::string_view tar);

    // Adds one member by its name in the archive (as stored) and its kind: sorts
    // whiteouts from ordinary members. Names of the root itself and refused names are skipped.
    void add(std::string_view name, bool directory);
    // The member path of an archive name, or "" when it names the root itself or is refused.
    static std::string normalise(std::string_view name);
};

// The merged view of the layers applied so far, and the removals that the next layer
// needs before it is extracted over them. tar replaces a file, link or device in
// place by itself, so only what it can't replace is removed: a lower non-directory
// where the layer brings a directory, a lower directory where it brings anything
// else, what whiteouts hide, and the lower contents of opaque folders. A path that
// passes through a lower non-directory (a symbolic link to a folder) can't be judged
// from the listings and is always handed to the removal.
class LayerTree {
public:
    struct Removals {
        std::vector<std::string> folders;  // delete the non-directory standing there
        std::vector<std::string> opaque;   // delete everything below the folder
        std::vector<std::string> gone;     // delete whatever stands there (rm -rf)
        bool empty() const { return folders.empty() && opaque.empty() && gone.empty(); }
    };

    // The removals `layer` needs over the current view, then records the layer in the view.
    Removals apply(const LayerListing& layer);
    size_t size() const { return nodes.size(); }

private:
    bool is_directory(const std::string& path) const;
    bool exists(const std::string& path) const;
    bool has_below(const std::string& folder) const;
    bool crosses_non_directory(const std::string& path) const;
    void erase_below(const std::string& folder);
    void erase_at_and_below(const std::string& path);
    void add_leading_folders(const std::string& path);

    std::map<std::string, bool> nodes;  // path -> is a directory
};

}  // namespace Torka::Containers
