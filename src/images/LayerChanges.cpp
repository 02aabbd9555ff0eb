// Listing a layer's tar on the host, and planning what applying it over the lower
// layers must remove first.
#include "images/LayerChanges.h"

#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace {

constexpr size_t BLOCK = 512;
constexpr size_t READ_SIZE = 1 << 17;
// A GNU long name or a PAX header longer than this is refused: no real path needs it.
constexpr int64_t LARGEST_META = 1 << 20;

// Turns a stream of gzip, zstd or plain bytes into the plain tar bytes, told apart by
// the first bytes. Concatenated gzip members and zstd frames are read one after another.
class PlainStream {
public:
    explicit PlainStream(const std::function<size_t(char*, size_t)>& read) : source(read), input(READ_SIZE, '\0') {}
    ~PlainStream() {
        if (kind == Kind::GZIP) inflateEnd(&zlib);
        if (zstd) ZSTD_freeDCtx(zstd);
    }

    // Fills `out` with up to `size` plain bytes; 0 at the end.
    size_t read(char* out, size_t size) {
        if (kind == Kind::UNKNOWN) start();
        if (kind == Kind::PLAIN) {
            if (start_ < end_) {
                size_t count = std::min(size, end_ - start_);
                std::memcpy(out, input.data() + start_, count);
                start_ += count;
                return count;
            }
            return source(out, size);
        }
        while (true) {
            // The decoder may hold output back while the input is used up: ask it again
            // before reading more whenever the last call filled its output.
            if (start_ < end_ || output_was_full) {
                size_t produced = kind == Kind::GZIP ? inflate_some(out, size) : zstd_some(out, size);
                output_was_full = produced == size;
                if (produced > 0) return produced;
            }
            if (!fill()) {
                if (!finished_member) throw std::runtime_error("the compressed layer ends early");
                return 0;
            }
        }
    }

private:
    enum class Kind { UNKNOWN, PLAIN, GZIP, ZSTD };

    bool fill() {
        start_ = 0;
        end_ = source(input.data(), input.size());
        return end_ > 0;
    }

    void start() {
        // The format is told by the first 4 bytes; read until they are there or the stream ends.
        end_ = 0;
        while (end_ < 4) {
            size_t count = source(input.data() + end_, input.size() - end_);
            if (count == 0) break;
            end_ += count;
        }
        start_ = 0;
        auto byte = [&](size_t i) { return static_cast<unsigned char>(input[i]); };
        if (end_ >= 2 && byte(0) == 0x1F && byte(1) == 0x8B) {
            kind = Kind::GZIP;
            std::memset(&zlib, 0, sizeof zlib);
            if (inflateInit2(&zlib, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib can't start");
        } else if (end_ >= 4 && byte(0) == 0x28 && byte(1) == 0xB5 && byte(2) == 0x2F && byte(3) == 0xFD) {
            kind = Kind::ZSTD;
            zstd = ZSTD_createDCtx();
            if (!zstd) throw std::runtime_error("zstd can't start");
        } else {
            kind = Kind::PLAIN;
        }
    }

    size_t inflate_some(char* out, size_t size) {
        if (finished_member) {
            if (start_ == end_) return 0;
            // Another gzip member follows the last one.
            if (inflateReset(&zlib) != Z_OK) throw std::runtime_error("zlib can't go on");
            finished_member = false;
        }
        zlib.next_in = reinterpret_cast<Bytef*>(input.data() + start_);
        zlib.avail_in = static_cast<uInt>(end_ - start_);
        zlib.next_out = reinterpret_cast<Bytef*>(out);
        zlib.avail_out = static_cast<uInt>(size);
        int status = inflate(&zlib, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            throw std::runtime_error(std::string("the layer isn't valid gzip: ") + (zlib.msg ? zlib.msg : "error"));
        start_ = end_ - zlib.avail_in;
        if (status == Z_STREAM_END) finished_member = true;
        return size - zlib.avail_out;
    }

    size_t zstd_some(char* out, size_t size) {
        ZSTD_inBuffer in{input.data(), end_, start_};
        ZSTD_outBuffer output{out, size, 0};
        size_t status = ZSTD_decompressStream(zstd, &output, &in);
        if (ZSTD_isError(status))
            throw std::runtime_error(std::string("the layer isn't valid zstd: ") + ZSTD_getErrorName(status));
        start_ = in.pos;
        finished_member = status == 0;
        return output.pos;
    }

    const std::function<size_t(char*, size_t)>& source;
    std::string input;
    size_t start_ = 0, end_ = 0;
    Kind kind = Kind::UNKNOWN;
    z_stream zlib;
    ZSTD_DCtx* zstd = nullptr;
    bool finished_member = true;  // the stream may end here
    bool output_was_full = false;
};

// The field's text up to its first NUL.
std::string_view field(const char* block, size_t offset, size_t width) {
    std::string_view text(block + offset, width);
    auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A numeric field: octal digits (spaces and NULs around them), or base-256 when the
// first byte has its high bit set.
int64_t number(const char* block, size_t offset, size_t width) {
    auto first = static_cast<unsigned char>(block[offset]);
    if (first & 0x80) {
        int64_t value = first & 0x3F;
        for (size_t i = 1; i < width; i++) {
            if (value > (INT64_MAX >> 8)) throw std::runtime_error("a tar header holds a number too large");
            value = (value << 8) | static_cast<unsigned char>(block[offset + i]);
        }
        return value;
    }
    int64_t value = 0;
    size_t i = 0;
    while (i < width && (block[offset + i] == ' ' || block[offset + i] == '\0')) i++;
    for (; i < width; i++) {
        char c = block[offset + i];
        if (c < '0' || c > '7') break;
        if (value > (INT64_MAX >> 3)) throw std::runtime_error("a tar header holds a number too large");
        value = value * 8 + (c - '0');
    }
    return value;
}

bool checksum_matches(const char* block) {
    int64_t stored = number(block, 148, 8);
    int64_t sum = 0;
    for (size_t i = 0; i < BLOCK; i++)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    return sum == stored;
}

bool all_zero(const char* block) {
    for (size_t i = 0; i < BLOCK; i++)
        if (block[i] != '\0') return false;
    return true;
}

// The records of a PAX extended header ("<length> <key>=<value>\n") that matter here.
struct PaxValues {
    std::optional<std::string> path;
    std::optional<int64_t> size;
};

PaxValues pax_values(std::string_view data) {
    PaxValues values;
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos) break;
        size_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9') return values;
            length = length * 10 + static_cast<size_t>(c - '0');
            if (length > data.size()) return values;
        }
        if (length <= space + 1 || length > data.size()) break;
        std::string_view record = data.substr(space + 1, length - space - 1);
        if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
        auto equals = record.find('=');
        if (equals != std::string_view::npos) {
            auto key = record.substr(0, equals);
            auto value = record.substr(equals + 1);
            if (key == "path") values.path = std::string(value);
            if (key == "size") {
                int64_t size = 0;
                bool valid = !value.empty() && value.size() < 19;
                for (char c : value) {
                    if (c < '0' || c > '9') valid = false;
                    else size = size * 10 + (c - '0');
                }
                if (valid) values.size = size;
            }
        }
        data.remove_prefix(length);
    }
    return values;
}

}  // namespace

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
    PlainStream plain(read);
    LayerListing listing;
    char block[BLOCK];
    auto read_block = [&](char* into) {
        size_t have = 0;
        while (have < BLOCK) {
            size_t count = plain.read(into + have, BLOCK - have);
            if (count == 0) {
                if (have == 0) return false;
                throw std::runtime_error("the layer's tar ends inside a block");
            }
            have += count;
        }
        return true;
    };
    // Skips (or keeps, for long names and PAX headers) `size` data bytes and their padding.
    auto data = [&](int64_t size, std::string* keep) {
        constexpr int64_t block_size = static_cast<int64_t>(BLOCK);
        int64_t left = (size + block_size - 1) / block_size * block_size;
        char buffer[READ_SIZE / 2];
        int64_t kept = size;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buffer));
            size_t count = plain.read(buffer, want);
            if (count == 0) throw std::runtime_error("the layer's tar ends inside a member");
            if (keep && kept > 0) keep->append(buffer, static_cast<size_t>(std::min<int64_t>(kept, count)));
            kept -= static_cast<int64_t>(count);
            left -= static_cast<int64_t>(count);
        }
    };

    std::optional<std::string> long_name;
    int64_t pax_size = -1;  // the next member's size from a PAX header, -1 when none
    while (read_block(block)) {
        if (all_zero(block)) break;  // the end of the archive
        if (!checksum_matches(block)) throw std::runtime_error("the layer isn't a tar archive (bad header checksum)");
        char type = block[156];
        int64_t size = number(block, 124, 12);
        if (size < 0) throw std::runtime_error("a tar member has a negative size");
        if (type == 'L' || type == 'x') {
            if (size > LARGEST_META) throw std::runtime_error("a tar member's name is too long");
            std::string text;
            data(size, &text);
            if (type == 'L') {
                auto nul = text.find('\0');
                long_name = text.substr(0, nul);
            } else {
                auto values = pax_values(text);
                if (values.path) long_name = values.path;
                if (values.size) pax_size = *values.size;
            }
            continue;
        }
        if (type == 'K' || type == 'g' || type == 'V' || type == 'X') {
            data(size, nullptr);
            continue;
        }
        if (pax_size >= 0) {
            size = pax_size;
            pax_size = -1;
        }
        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            long_name.reset();
        } else {
            std::string_view prefix;
            if (std::memcmp(block + 257, "ustar\0", 6) == 0) prefix = field(block, 345, 155);
            std::string_view short_name = field(block, 0, 100);
            name = prefix.empty() ? std::string(short_name) : std::string(prefix) + "/" + std::string(short_name);
        }
        bool directory = type == '5' || type == 'D' || (type == '\0' && name.ends_with("/"));
        listing.add(name, directory);
        // Links and devices carry no data whatever their size field says.
        bool has_data = type == '0' || type == '\0' || type == '7' || type == 'S';
        data(has_data ? size : 0, nullptr);
    }
    return listing;
}

LayerListing LayerListing::of_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* open_fd) { ::close(*open_fd); });
    std::function<size_t(char*, size_t)> read = [&](char* into, size_t size) -> size_t {
        while (true) {
            ssize_t count = ::read(fd, into, size);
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
