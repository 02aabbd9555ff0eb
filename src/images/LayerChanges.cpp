// Listing a layer's tar on the host, and planning what applying it over the lower
// layers must remove first.
#include "images/LayerChanges.h"

#include "base/UniqueFd.h"
#include "images/TarFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

std::string LayerListing::normalise(std::string_view name) {
    // What BusyBox's tar does to a member name before it extracts it: leading "/" and
    // "../" go, and so does everything up to the last "/../".
    while (true) {
        if (name.starts_with("/")) name.remove_prefix(1);
        else if (name.starts_with("../")) name.remove_prefix(3);
        else if (auto up = name.find("/../"); up != std::string_view::npos) name.remove_prefix(up + 4);
        else break;
    }
    // Then "." and empty components are dropped. A ".." that is left ("..", "a/..")
    // would name the root or a folder above a member: such a member is refused.
    std::string path;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return "";
        if (!part.empty() && part != ".") {
            path += '/';
            path += part;
        }
        start = end + 1;
    }
    return path;
}

void LayerListing::add(std::string_view name, bool directory) {
    std::string path = normalise(name);
    if (path.empty()) return;
    auto slash = path.rfind('/');
    std::string parent = path.substr(0, slash);  // "" for a member of the root
    std::string base = path.substr(slash + 1);
    if (base.starts_with(".wh.")) {
        // The whiteout file itself never stays in the root.
        whiteouts.push_back(path);
        if (base == ".wh..wh..opq") {
            opaque.push_back(parent.empty() ? "/" : parent);
        } else if (!base.starts_with(".wh..wh.")) {
            // ".wh." and ".wh.." would hide their folder or its parent: refused, they hide nothing.
            std::string hidden_name = base.substr(4);
            if (hidden_name.empty() || hidden_name == "." || hidden_name == "..") return;
            hidden.push_back(parent + "/" + hidden_name);
        }
        return;
    }
    members.push_back({path, directory});
}

LayerListing LayerListing::of_stream(const std::function<size_t(char*, size_t)>& read) {
    // The one tar reader of the host: what is listed here is what the rest of the engine
    // reads from the same bytes.
    TarReader reader(read);
    LayerListing listing;
    while (auto entry = reader.next()) listing.add(entry->name, entry->is_directory());
    return listing;
}

LayerListing LayerListing::of_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), path);
    std::function<size_t(char*, size_t)> read = [&](char* into, size_t size) -> size_t {
        while (true) {
            ssize_t count = ::read(fd.get(), into, size);
            if (count >= 0) return static_cast<size_t>(count);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), path);
        }
    };
    return of_stream(read);
}

LayerListing LayerListing::of_tar(std::string_view tar) {
    size_t position = 0;
    std::function<size_t(char*, size_t)> read = [&](char* into, size_t size) {
        size_t count = std::min(size, tar.size() - position);
        std::memcpy(into, tar.data() + position, count);
        position += count;
        return count;
    };
    return of_stream(read);
}

// ---- LayerTree -----------------------------------------------------------------------

bool LayerTree::is_directory(const std::string& path) const {
    auto found = nodes.find(path);
    return found != nodes.end() && found->second;
}

bool LayerTree::exists(const std::string& path) const { return nodes.contains(path); }

bool LayerTree::has_below(const std::string& folder) const {
    std::string prefix = folder == "/" ? "/" : folder + "/";
    auto found = nodes.lower_bound(prefix);
    return found != nodes.end() && found->first.starts_with(prefix);
}

bool LayerTree::crosses_non_directory(const std::string& path) const {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto found = nodes.find(path.substr(0, slash));
        if (found != nodes.end() && !found->second) return true;
    }
    return false;
}

void LayerTree::erase_below(const std::string& folder) {
    std::string prefix = folder == "/" ? "/" : folder + "/";
    auto first = nodes.lower_bound(prefix);
    auto last = first;
    while (last != nodes.end() && last->first.starts_with(prefix)) ++last;
    nodes.erase(first, last);
}

void LayerTree::erase_at_and_below(const std::string& path) {
    nodes.erase(path);
    erase_below(path);
}

void LayerTree::add_leading_folders(const std::string& path) {
    // tar makes missing leading folders; an existing entry (a link, say) stays as it is.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        nodes.emplace(path.substr(0, slash), true);
}

LayerTree::Removals LayerTree::apply(const LayerListing& layer) {
    Removals removals;
    bool first = nodes.empty();
    if (!first) {
        for (auto& member : layer.members) {
            const std::string& path = member.path;
            if (member.directory) {
                if ((exists(path) && !is_directory(path)) || crosses_non_directory(path))
                    removals.folders.push_back(path);
            } else if (is_directory(path) || crosses_non_directory(path)) {
                removals.gone.push_back(path);
            }
        }
        for (auto& folder : layer.opaque)
            if (has_below(folder) || crosses_non_directory(folder)) removals.opaque.push_back(folder);
        for (auto& path : layer.hidden)
            if (exists(path) || crosses_non_directory(path)) removals.gone.push_back(path);
    }
    // The view after the removals and the extraction.
    for (auto& folder : layer.opaque) erase_below(folder);
    for (auto& path : layer.hidden) erase_at_and_below(path);
    for (auto& member : layer.members) {
        if (crosses_non_directory(member.path)) continue;  // lands somewhere the listings can't tell
        add_leading_folders(member.path);
        if (member.directory) {
            auto found = nodes.find(member.path);
            if (found != nodes.end() && !found->second) nodes.erase(found);
            nodes[member.path] = true;
        } else {
            erase_at_and_below(member.path);
            nodes[member.path] = false;
        }
    }
    return removals;
}

}  // namespace Torka::Containers
