// fuzz_layer_listing.cpp
// Feeds arbitrary bytes to the layer listing (format detection, gzip and zstd
// decoding, tar headers with GNU long names and PAX records) as two layers, and
// plans the second over the first. Besides crashes it checks the invariants the
// unpack script relies on: every listed path is absolute and normalised, made of plain
// components (none empty, "." or ".."), so nothing outside the image root is named, and
// nothing but an opaque folder names the root itself.
#include "images/LayerChanges.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_path(const std::string& path, bool may_be_root = false) {
    check(!path.empty() && path[0] == '/');
    if (path == "/") {
        check(may_be_root);
        return;
    }
    size_t start = 1;
    while (true) {
        size_t end = path.find('/', start);
        std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        check(!part.empty() && part != "." && part != "..");
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

LayerListing listing_of(std::string_view bytes) {
    size_t position = 0;
    std::function<size_t(char*, size_t)> read = [&](char* into, size_t size) {
        // Small, uneven reads exercise the decoders' buffering.
        size_t count = std::min({size, bytes.size() - position, static_cast<size_t>(1 + position % 7 * 97)});
        std::memcpy(into, bytes.data() + position, count);
        position += count;
        return count;
    };
    return LayerListing::of_stream(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t middle = input.empty() ? 0 : static_cast<unsigned char>(input[0]) * input.size() / 256;
    LayerTree tree;
    for (std::string_view part : {input.substr(0, middle), input.substr(middle)}) {
        try {
            LayerListing listing = listing_of(part);
            for (auto& member : listing.members) check_path(member.path);
            for (auto& path : listing.whiteouts) check_path(path);
            for (auto& path : listing.hidden) check_path(path);
            for (auto& path : listing.opaque) check_path(path, true);
            auto removals = tree.apply(listing);
            for (auto& path : removals.folders) check_path(path);
            for (auto& path : removals.opaque) check_path(path, true);
            for (auto& path : removals.gone) check_path(path);
        } catch (const std::runtime_error&) {
            // Refusing broken input is the expected outcome.
        }
    }
    return 0;
}
