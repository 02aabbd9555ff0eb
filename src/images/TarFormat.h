#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct archive;

namespace Torka::Containers {

// Reading and writing tar streams on the host, through libarchive. Every tar that the
// engine reads on the host goes through TarReader (layer listings, image archives,
// imports), so what one part of the engine lists is what another extracts.
//
// Formats read: ustar, PAX (long names, long link targets, large sizes and ids, sub-second
// times, xattrs), GNU (long names and links 'L'/'K', base-256 numbers, sparse members,
// whose holes read as zeros) and v7; plain or gzip, bzip2, xz or zstd compressed (told by
// the first bytes). Written: ustar, with a PAX extended header only for what the ustar
// fields can't hold; never sparse.
//
// Names are bytes: they are taken as UTF-8 where a format converts them, and names that
// aren't UTF-8 pass through unchanged.
//
// Nothing here holds a member's data whole: data streams through in pieces.
//
//   TarReader reader(TarReader::from_fd(fd));
//   while (auto entry = reader.next()) {
//       if (entry->is_regular_file()) reader.copy_data(write_somewhere);
//   }

// The member type; the value is the ustar header's type byte.
enum class TarEntryType : char {
    V7_REGULAR_FILE = '\0',
    REGULAR_FILE = '0',
    HARD_LINK = '1',
    SYMBOLIC_LINK = '2',
    CHARACTER_DEVICE = '3',
    BLOCK_DEVICE = '4',
    DIRECTORY = '5',
    FIFO = '6',
    CONTIGUOUS_FILE = '7',
};

// One member. The reader fills every field; the writer uses them as given.
struct TarEntry {
    TarEntryType type = TarEntryType::REGULAR_FILE;
    std::string name;       // the member path as stored (long forms already joined), bytes
    std::string link_name;  // the target of a hard or symbolic link
    uint32_t mode = 0644;   // permission bits, the low 12 bits only
    int64_t uid = 0, gid = 0;
    std::string uname, gname;
    // Data length. Links, folders, devices and FIFOs carry no data whatever it says. A
    // negative size given to the writer means "unknown": the data is read into memory first.
    int64_t size = 0;
    int64_t mtime = 0;               // Unix seconds
    int32_t mtime_microseconds = 0;  // 0 to 999999
    uint32_t device_major = 0, device_minor = 0;
    // Extended attributes (PAX "SCHILY.xattr." / "LIBARCHIVE.xattr." records), name to value.
    std::map<std::string, std::string> xattrs;

    TarEntry() = default;
    // Mode 0755 for a directory, 0644 otherwise; mtime the current time.
    TarEntry(TarEntryType type, std::string name);

    // Types NUL, '0' and '7'.
    bool is_regular_file() const;
    bool is_directory() const { return type == TarEntryType::DIRECTORY; }
    bool is_link() const { return type == TarEntryType::HARD_LINK || type == TarEntryType::SYMBOLIC_LINK; }
};

// Reads up to `size` bytes into `buffer`; 0 at the end. Failures throw.
using TarRead = std::function<size_t(char* buffer, size_t size)>;
// Writes all of `data`. Failures throw.
using TarWrite = std::function<void(std::string_view data)>;

// A broken or cut archive, or entry data that doesn't match its size. The messages:
// "The archive ends inside a header.", "The archive ends inside an entry.",
// "The archive has a header that isn't a tar header.", "%s's data is shorter than its
// size." and, for other faults that libarchive reports, "The archive can't be read: %s".
// Failures of the TarRead and TarWrite functions pass through as they are.
class TarFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks an archive member by member. Not copyable; one thread at a time.
class TarReader {
public:
    // The archive's bytes come from `read` (plain tar or compressed).
    explicit TarReader(TarRead read);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // Reads from an open descriptor (not taken over).
    static TarRead from_fd(int fd);
    // Reads from bytes in memory (tests, small archives); `bytes` must outlive the reader.
    static TarRead from_bytes(std::string_view bytes);

    // The next member, or none at the end of the archive (two zero blocks, one, or none).
    // The data of the previous member is skipped when it wasn't read. Throws TarFailure.
    std::optional<TarEntry> next();
    // Up to `size` bytes of the current member's data; 0 at its end. Throws TarFailure
    // when the archive ends inside the data.
    size_t read(char* buffer, size_t size);
    // The current member's data as a TarRead that reads nothing once next() was called again.
    TarRead data();
    // Copies the rest of the current member's data to `write`; the byte count.
    int64_t copy_data(const TarWrite& write);

private:
    static long read_callback(struct archive*, void* self, const void** buffer);
    void fail(const char* doing);

    TarRead source;
    struct archive* handle = nullptr;
    std::unique_ptr<char[]> input;
    uint64_t generation = 0;  // counts members; data() remembers the one it belongs to
    bool ended = false;
    std::exception_ptr source_failure;  // a throw of `source`, kept across the C library
};

// Writes an archive. Output is gathered into pieces of at least 64 KiB before `write`
// sees it. Not copyable; one thread at a time.
class TarWriter {
public:
    explicit TarWriter(TarWrite write);
    ~TarWriter();
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // Writes to an open descriptor (not taken over); write failures throw std::system_error.
    static TarWrite to_fd(int fd);

    // Writes the member's header(s) and, for a regular file, exactly `entry.size` bytes
    // from `data` (a TarRead that ends early fails with "%s's data is shorter than its
    // size."; bytes after the size are not read). Members of other types take no data.
    void write_entry(const TarEntry& entry, const TarRead& data = {});
    // write_entry of a regular file whose bytes are `bytes`.
    void write_bytes(TarEntry entry, std::string_view bytes);
    // Copies every member left in `reader`, with its data. `edit` may change a member
    // (its name, owners, ...) and returns false to leave it out. The member count copied.
    size_t copy_from(TarReader& reader, const std::function<bool(TarEntry&)>& edit = {});
    // Writes the end of the archive (two zero blocks) and hands out what is gathered.
    void finish();

private:
    static long write_callback(struct archive*, void* self, const void* buffer, size_t size);
    void flush();
    void fail(const char* doing);

    TarWrite sink;
    struct archive* handle = nullptr;
    std::string pending;  // output not yet handed to `sink`
    bool finished = false;
    std::exception_ptr sink_failure;  // a throw of `sink`, kept across the C library
};

// A fault of the archive given to an owner rewrite (the archive isn't a readable tar).
class TarOwnerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies an archive while giving every member one owner: `uid` and `gid` replace the
// owner ids and the owner names are left out, so the ids decide wherever it is
// extracted. Everything else (names, links, modes, times, xattrs, data) is kept.
namespace TarOwner {
// On streams. A broken archive throws TarOwnerFailure; failures of `writer`'s output pass through.
void copy(TarReader& reader, TarWriter& writer, int64_t uid, int64_t gid);
// The archive file `input` (plain or compressed) to the plain tar file `output`
// (created or replaced). File errors throw std::system_error naming the path.
void rewrite(const std::string& input, const std::string& output, int64_t uid, int64_t gid);
}  // namespace TarOwner

// Whiteouts, as image layers write them: ".wh.NAME" hides NAME of the layers below, and
// ".wh..wh..opq" in a folder hides everything the layers below put in it. Other
// ".wh..wh." names are markers that hide nothing. (LayerListing applies these rules.)
namespace TarWhiteout {
inline constexpr std::string_view PREFIX = ".wh.";
inline constexpr std::string_view OPAQUE = ".wh..wh..opq";
// The member name that hides `path` ("a/b" -> "a/.wh.b").
std::string hiding(std::string_view path);
// The member name that makes `folder` opaque ("a" -> "a/.wh..wh..opq").
std::string opaque_marker(std::string_view folder);
}  // namespace TarWhiteout

}  // namespace Torka::Containers
