#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// One layer of unpacking an image's root in the VM. The root is built in
// `<root>.tmp/rootfs`; the first layer makes it afresh and the last moves `<root>.tmp`
// to `<root>` and marks it with `.complete`, so a root without that mark is never taken
// for a finished one, and an unpack cut short leaves only `<root>.tmp`, which the next
// attempt removes.
//
// Each layer is decompressed once, straight into `tar -x` run by `vroot` with the root
// as its file system root (links in a layer can't lead outside it). What tar can't
// replace by itself is removed before, by the lists that the host made from the
// layer's listing (files of NUL-separated paths in a folder the VM sees at the same
// path); the whiteout files the layer brought are removed after it.
struct UnpackStep {
    std::string root;    // "/data/images/<key>"
    size_t index = 0;    // layer number, bottom first
    bool last = false;
    // The layer's blob as the VM sees it, and how to decompress it: none for an image
    // without layers (the step then only makes or finishes the root).
    std::optional<std::string> blob;
    enum class Format { PLAIN, GZIP, ZSTD } format = Format::PLAIN;
    // List files, only for lists that hold something.
    std::optional<std::string> folders;    // non-directories where the layer brings a directory
    std::optional<std::string> opaque;     // folders to empty
    std::optional<std::string> gone;       // paths to remove whatever they are
    std::optional<std::string> whiteouts;  // the layer's own whiteout files
};

// The shell line (for the guest's /bin/sh, every variable text quoted, commands joined
// by "; " so that it travels as a plain SH line) that applies `steps`, consecutive
// layers of one root, in one run. After each layer it prints LAYER_DONE and the layer's
// number on a line of its own, followed by two empty lines (the agent's line reader
// holds the newest two lines back, so the marker arrives as the layer ends).
std::string unpack_script(const std::vector<UnpackStep>& steps);

inline constexpr const char* LAYER_DONE = "#torka-layer-done ";

}  // namespace Torka::Containers
