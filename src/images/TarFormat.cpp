// Tar streams through libarchive: the reader, the writer, the owner rewrite and the
// whiteout names.
#include "images/TarFormat.h"

#include "base/UniqueFd.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Torka::Containers {

namespace {

// Size of the one buffer the reader hands to libarchive. Each read callback asks `source` for at
// most 65,536 bytes.
constexpr size_t INPUT_PIECE = 1 << 16;
constexpr size_t DATA_PIECE = 1 << 20;    // entry data moves in pieces of at most this
constexpr size_t OUTPUT_PIECE = 1 << 16;  // the writer gathers at least this before writing

// libarchive converts names between the formats' UTF-8 and the thread's locale. The
// engine runs in the C locale, whose ASCII can't hold other names: every call into
// libarchive runs with a UTF-8 character type, so UTF-8 names stay as they are and names
// that aren't UTF-8 are passed on as bytes.
class Utf8Scope {
public:
    // The locale is made once and shared by every scope. uselocale switches only the calling
    // thread. If newlocale fails, nothing is switched and `previous` stays null, so the destructor
    // leaves the thread as it was.
    Utf8Scope() {
        static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8) previous = uselocale(utf8);
    }
    ~Utf8Scope() {
        if (previous) uselocale(previous);
    }
    Utf8Scope(const Utf8Scope&) = delete;
    Utf8Scope& operator=(const Utf8Scope&) = delete;

private:
    // Null means this scope switched nothing and has nothing to restore.
    locale_t previous = static_cast<locale_t>(nullptr);
};

// libarchive gives null for a field that isn't set; such fields become empty strings.
std::string text_or_empty(const char* text) { return text ? text : ""; }

// A null message matches nothing, so fail() falls through to its last, generic message.
bool contains(const char* text, const char* part) { return text && std::strstr(text, part); }

// The hard-link test comes before the file type because a hard-link entry's type field can still
// say regular file. Every type not listed, including regular files, maps to REGULAR_FILE, so the
// reader never yields V7_REGULAR_FILE or CONTIGUOUS_FILE.
TarEntryType type_of(struct archive_entry* entry) {
    if (archive_entry_hardlink(entry)) return TarEntryType::HARD_LINK;
    switch (archive_entry_filetype(entry)) {
        case AE_IFLNK: return TarEntryType::SYMBOLIC_LINK;
        case AE_IFCHR: return TarEntryType::CHARACTER_DEVICE;
        case AE_IFBLK: return TarEntryType::BLOCK_DEVICE;
        case AE_IFDIR: return TarEntryType::DIRECTORY;
        case AE_IFIFO: return TarEntryType::FIFO;
        default: return TarEntryType::REGULAR_FILE;
    }
}

TarEntry entry_of(struct archive_entry* entry) {
    TarEntry result;
    result.type = type_of(entry);
    result.name = text_or_empty(archive_entry_pathname(entry));
    if (result.type == TarEntryType::HARD_LINK) result.link_name = text_or_empty(archive_entry_hardlink(entry));
    else if (result.type == TarEntryType::SYMBOLIC_LINK) result.link_name = text_or_empty(archive_entry_symlink(entry));
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    result.mode = archive_entry_perm(entry) & 07777;
    result.uid = archive_entry_uid(entry);
    result.gid = archive_entry_gid(entry);
    result.uname = text_or_empty(archive_entry_uname(entry));
    result.gname = text_or_empty(archive_entry_gname(entry));
    // An unset or negative size reads as 0.
    result.size = archive_entry_size_is_set(entry) ? std::max<int64_t>(0, archive_entry_size(entry)) : 0;
    result.mtime = archive_entry_mtime(entry);
    // Nanoseconds are clamped, then truncated to microseconds: 123,456,789 ns becomes 123,456 µs.
    result.mtime_microseconds = static_cast<int32_t>(std::clamp<long>(archive_entry_mtime_nsec(entry), 0, 999999999) / 1000);
    if (result.type == TarEntryType::CHARACTER_DEVICE || result.type == TarEntryType::BLOCK_DEVICE) {
        result.device_major = static_cast<uint32_t>(archive_entry_rdevmajor(entry));
        result.device_minor = static_cast<uint32_t>(archive_entry_rdevminor(entry));
    }
    // Reset returns the attribute count, so the loop runs only when there is at least one. Values
    // are copied with their length, so values holding NUL bytes stay whole. A repeated key keeps
    // its last value.
    if (archive_entry_xattr_reset(entry) > 0) {
        const char* key = nullptr;
        const void* value = nullptr;
        size_t length = 0;
        while (archive_entry_xattr_next(entry, &key, &value, &length) == ARCHIVE_OK && key)
            result.xattrs[key] = std::string(static_cast<const char*>(value), length);
    }
    return result;
}

// Whether the member's data is part of the archive: regular files only (a hard link, a
// folder or a device carries none, whatever its size says).
bool carries_data(const TarEntry& entry) { return entry.is_regular_file(); }

}  // namespace

// ---- TarEntry -------------------------------------------------------------------------

TarEntry::TarEntry(TarEntryType type, std::string name) : type(type), name(std::move(name)) {
    // Only DIRECTORY gets 0755; links, devices and files all start at 0644.
    mode = type == TarEntryType::DIRECTORY ? 0755 : 0644;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // One clock reading is split into whole seconds and the remainder: 5,000,250 µs gives mtime 5
    // and mtime_microseconds 250.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    mtime = micros / 1000000;
    mtime_microseconds = static_cast<int32_t>(micros % 1000000);
}

bool TarEntry::is_regular_file() const {
    return type == TarEntryType::V7_REGULAR_FILE || type == TarEntryType::REGULAR_FILE ||
           type == TarEntryType::CONTIGUOUS_FILE;
}

// ---- TarReader ------------------------------------------------------------------------

TarReader::TarReader(TarRead read) : source(std::move(read)), input(new char[INPUT_PIECE]) {}

// `handle` exists only after the first next(). It is freed under the same UTF-8 scope as every
// other libarchive call.
TarReader::~TarReader() {
    if (handle) {
        Utf8Scope scope;
        archive_read_free(handle);
    }
}

// The call is retried after EINTR. End of file returns 0. Other errors throw std::system_error,
// which read_callback keeps and fail() raises again.
TarRead TarReader::from_fd(int fd) {
    return [fd](char* buffer, size_t size) -> size_t {
        while (true) {
            ssize_t count = ::read(fd, buffer, size);
            if (count >= 0) return static_cast<size_t>(count);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "can't read the archive");
        }
    };
}

TarRead TarReader::from_bytes(std::string_view bytes) {
    // The cursor is shared through a shared_ptr, so every copy of the returned function advances
    // one position. Once the cursor reaches the end, each call returns 0.
    auto position = std::make_shared<size_t>(0);
    return [bytes, position](char* buffer, size_t size) {
        size_t count = std::min(size, bytes.size() - *position);
        std::memcpy(buffer, bytes.data() + *position, count);
        *position += count;
        return count;
    };
}

// Every call refills the same `input` buffer and points libarchive at it. A returned 0 tells
// libarchive the input has ended.
long TarReader::read_callback(struct archive*, void* self, const void** buffer) {
    auto* reader = static_cast<TarReader*>(self);
    *buffer = reader->input.get();
    try {
        return static_cast<long>(reader->source(reader->input.get(), INPUT_PIECE));
    } catch (...) {
        // libarchive is C: the throw waits here and is raised again once it returns.
        reader->source_failure = std::current_exception();
        return ARCHIVE_FATAL;
    }
}

// A kept throw of `source` wins, so an I/O error surfaces as itself rather than as libarchive's
// message. std::exchange clears it first. Otherwise libarchive's text is matched by substrings;
// truncation is tested first, so "Truncated tar archive" gives "ends inside". This function always
// throws.
void TarReader::fail(const char* doing) {
    if (source_failure) std::rethrow_exception(std::exchange(source_failure, nullptr));
    const char* message = archive_error_string(handle);
    std::string what = text_or_empty(message);
    if (contains(message, "Truncated") || contains(message, "truncated") || contains(message, "Premature end"))
        throw TarFailure(std::string("The archive ends inside ") + doing + ".");
    if (contains(message, "Unrecognized archive format") || contains(message, "Damaged tar archive") ||
        contains(message, "Invalid") || contains(message, "checksum"))
        throw TarFailure("The archive has a header that isn't a tar header.");
    throw TarFailure("The archive can't be read: " + (what.empty() ? std::string("unknown fault") : what));
}

// The first call opens the archive. Each later call skips any unread data of the previous member.
// `ended` is set before every fail(), so calls after a failure return nothing instead of using the
// failed handle.
std::optional<TarEntry> TarReader::next() {
    if (ended) return std::nullopt;
    Utf8Scope scope;
    if (!handle) {
        handle = archive_read_new();
        if (!handle) throw std::bad_alloc();
        // Only the tar formats and the compressions that images use. A missing compression
        // library would make libarchive run an outside program: these are all linked in.
        archive_read_support_filter_gzip(handle);
        archive_read_support_filter_bzip2(handle);
        archive_read_support_filter_xz(handle);
        archive_read_support_filter_zstd(handle);
        archive_read_support_format_tar(handle);
        archive_read_support_format_gnutar(handle);
        // The empty format lets a zero-byte input read as an archive with no members rather than
        // failing format detection.
        archive_read_support_format_empty(handle);
        // Opening already pulls the first bytes through read_callback to tell the compression and
        // format apart.
        if (archive_read_open(handle, this, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
            ended = true;
            fail("a header");
        }
    } else if (archive_read_data_skip(handle) < ARCHIVE_WARN) {
        ended = true;
        fail("an entry");
    }
    // The counter moves before the next header is read, so any data() function made for the
    // previous member now returns 0.
    generation++;
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(handle, &entry);
    if (status == ARCHIVE_EOF) {
        ended = true;
        return std::nullopt;
    }
    // A warning is a name or owner that couldn't be converted: the bytes are kept as stored.
    if (status < ARCHIVE_WARN || status == ARCHIVE_RETRY) {
        ended = true;
        fail("a header");
    }
    return entry_of(entry);
}

// This returns 0 before the first next(), after the end or a failure, and for a zero size. Each
// call reads at most DATA_PIECE, so a request for 4 MiB yields at most 1 MiB.
size_t TarReader::read(char* buffer, size_t size) {
    if (ended || !handle || size == 0) return 0;
    Utf8Scope scope;
    la_ssize_t count = archive_read_data(handle, buffer, std::min(size, DATA_PIECE));
    if (count < 0) {
        // A warning from the data read is reported as the end of the data, not as a failure.
        if (count == ARCHIVE_WARN) return 0;
        ended = true;
        fail("an entry");
    }
    return static_cast<size_t>(count);
}

// The function holds `this`, so the reader must outlive it. It reads only while the member it was
// made for is still current.
TarRead TarReader::data() {
    uint64_t mine = generation;
    return [this, mine](char* buffer, size_t size) -> size_t {
        if (generation != mine) return 0;
        return read(buffer, size);
    };
}

// Reads until read() returns 0. A throw from `write` propagates, and `total` counts only the bytes
// already handed to it.
int64_t TarReader::copy_data(const TarWrite& write) {
    std::unique_ptr<char[]> buffer(new char[DATA_PIECE]);
    int64_t total = 0;
    while (size_t count = read(buffer.get(), DATA_PIECE)) {
        write(std::string_view(buffer.get(), count));
        total += static_cast<int64_t>(count);
    }
    return total;
}

// ---- TarWriter ------------------------------------------------------------------------

TarWriter::TarWriter(TarWrite write) : sink(std::move(write)) {
    Utf8Scope scope;
    handle = archive_write_new();
    if (!handle) throw std::bad_alloc();
    // "Restricted" PAX: a plain ustar header unless a field can't hold its value.
    archive_write_set_format_pax_restricted(handle);
    // No blocking: every byte goes to the callback at once (no padding to 10 KiB at the end);
    // the writer gathers the pieces itself.
    archive_write_set_bytes_per_block(handle, 0);
    // Opening registers write_callback with `this` as its context, so all output passes through
    // `pending` and `sink`.
    if (archive_write_open(handle, this, nullptr, write_callback, nullptr) != ARCHIVE_OK) fail("start");
}

TarWriter::~TarWriter() {
    Utf8Scope scope;
    // Not finished: the archive stays cut (no end blocks), and nothing more is written.
    if (!finished) sink = [](std::string_view) {};
    archive_write_free(handle);
}

// Partial writes are looped over and EINTR is retried. A write of 0 bytes is turned into EIO so
// the loop can't spin forever.
TarWrite TarWriter::to_fd(int fd) {
    return [fd](std::string_view data) {
        while (!data.empty()) {
            ssize_t count = ::write(fd, data.data(), data.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "can't write the archive");
            }
            if (count == 0) throw std::system_error(EIO, std::generic_category(), "can't write the archive");
            data.remove_prefix(static_cast<size_t>(count));
        }
    };
}

// Headers of 512 bytes are appended to `pending`, so 128 of them fill 65,536 bytes and trigger a
// flush. A large piece bypasses the copy only when `pending` is empty, which keeps the output in
// order. Returning `size` reports every byte as taken.
long TarWriter::write_callback(struct archive*, void* self, const void* buffer, size_t size) {
    auto* writer = static_cast<TarWriter*>(self);
    try {
        std::string_view data(static_cast<const char*>(buffer), size);
        if (writer->pending.empty() && size >= OUTPUT_PIECE) {
            // Large pieces (entry data) go out as they are, without a copy.
            writer->sink(data);
            return static_cast<long>(size);
        }
        writer->pending.append(data);
        if (writer->pending.size() >= OUTPUT_PIECE) writer->flush();
        return static_cast<long>(size);
    } catch (...) {
        writer->sink_failure = std::current_exception();
        return ARCHIVE_FATAL;
    }
}

// The swap empties `pending` before `sink` runs, so `pending` is empty even when `sink` throws.
void TarWriter::flush() {
    if (pending.empty()) return;
    std::string out;
    out.swap(pending);
    sink(out);
}

// A kept throw of `sink` is raised first; otherwise libarchive's message is wrapped in a
// TarFailure. This function always throws.
void TarWriter::fail(const char* doing) {
    if (sink_failure) std::rethrow_exception(std::exchange(sink_failure, nullptr));
    throw TarFailure(std::string("The archive couldn't be written (") + doing +
                     "): " + text_or_empty(archive_error_string(handle)));
}

void TarWriter::write_entry(const TarEntry& given, const TarRead& data) {
    const TarEntry* entry = &given;
    TarEntry sized;
    std::string held;
    // For example, a size of -1 with data yielding 70,000 bytes takes reads of 65,536 and 4,464
    // bytes, then 0, giving a size of 70,000. An empty `data` gives size 0.
    if (carries_data(given) && given.size < 0) {
        // Unknown length: the data is read whole first.
        char buffer[65536];
        if (data)
            while (size_t count = data(buffer, sizeof buffer)) held.append(buffer, count);
        sized = given;
        sized.size = static_cast<int64_t>(held.size());
        entry = &sized;
    }

    Utf8Scope scope;
    struct archive_entry* header = archive_entry_new();
    if (!header) throw std::bad_alloc();
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> owner(header, archive_entry_free);
    archive_entry_set_pathname(header, entry->name.c_str());
    switch (entry->type) {
        case TarEntryType::HARD_LINK:
            // A hard link is written with the regular type and a link target. Its size is set to 0
            // below, because carries_data is false for HARD_LINK.
            archive_entry_set_filetype(header, AE_IFREG);
            archive_entry_set_hardlink(header, entry->link_name.c_str());
            break;
        case TarEntryType::SYMBOLIC_LINK:
            archive_entry_set_filetype(header, AE_IFLNK);
            archive_entry_set_symlink(header, entry->link_name.c_str());
            break;
        case TarEntryType::CHARACTER_DEVICE:
        case TarEntryType::BLOCK_DEVICE:
            archive_entry_set_filetype(header, entry->type == TarEntryType::CHARACTER_DEVICE ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_rdevmajor(header, entry->device_major);
            archive_entry_set_rdevminor(header, entry->device_minor);
            break;
        case TarEntryType::DIRECTORY: archive_entry_set_filetype(header, AE_IFDIR); break;
        case TarEntryType::FIFO: archive_entry_set_filetype(header, AE_IFIFO); break;
        // V7_REGULAR_FILE, CONTIGUOUS_FILE and REGULAR_FILE all land here and are written with the
        // regular type.
        default: archive_entry_set_filetype(header, AE_IFREG); break;
    }
    archive_entry_set_perm(header, entry->mode & 07777);
    archive_entry_set_uid(header, entry->uid);
    archive_entry_set_gid(header, entry->gid);
    // Empty owner names are left unset, so the header carries ids only.
    if (!entry->uname.empty()) archive_entry_set_uname(header, entry->uname.c_str());
    if (!entry->gname.empty()) archive_entry_set_gname(header, entry->gname.c_str());
    // Types without data get size 0, whatever `entry->size` holds.
    archive_entry_set_size(header, carries_data(*entry) ? entry->size : 0);
    // Microseconds are clamped to 0–999,999 and turned into nanoseconds: 250 becomes 250,000.
    archive_entry_set_mtime(header, entry->mtime, static_cast<long>(std::clamp(entry->mtime_microseconds, 0, 999999)) * 1000);
    for (auto& [key, value] : entry->xattrs)
        archive_entry_xattr_add_entry(header, key.c_str(), value.data(), value.size());
    if (archive_write_header(handle, header) < ARCHIVE_WARN) fail("header");

    if (carries_data(*entry)) {
        int64_t left = entry->size;
        // Held data is written in one call. The `&sized` test also covers held data of zero bytes,
        // so `data` isn't read a second time.
        if (!held.empty() || entry == &sized) {
            if (archive_write_data(handle, held.data(), held.size()) < 0) fail("data");
            left = 0;
        }
        std::unique_ptr<char[]> buffer;
        while (left > 0) {
            if (!buffer) buffer.reset(new char[DATA_PIECE]);
            // Each pass asks for at most 1 MiB: a size of 2,500,000 takes 1,048,576, then
            // 1,048,576, then 402,848.
            size_t want = static_cast<size_t>(std::min<int64_t>(left, DATA_PIECE));
            size_t count = data ? data(buffer.get(), want) : 0;
            // The header has already been written when this throws.
            if (count == 0) throw TarFailure(entry->name + "'s data is shorter than its size.");
            // A TarRead that returns more than was asked is cut to `want`, so no more than `size`
            // bytes are written.
            count = std::min(count, want);
            const char* at = buffer.get();
            size_t rest = count;
            // archive_write_data may take fewer bytes than given; the rest is offered again until
            // none is left.
            while (rest > 0) {
                la_ssize_t written = archive_write_data(handle, at, rest);
                if (written <= 0) fail("data");
                at += written;
                rest -= static_cast<size_t>(written);
            }
            left -= static_cast<int64_t>(count);
        }
    }
    if (archive_write_finish_entry(handle) < ARCHIVE_WARN) fail("entry");
}

void TarWriter::write_bytes(TarEntry entry, std::string_view bytes) {
    // `bytes` is read only during this call, so it needs to live only until write_entry returns.
    entry.size = static_cast<int64_t>(bytes.size());
    // Non-regular types become REGULAR_FILE so the bytes are written; NUL and '7' types are kept.
    if (!entry.is_regular_file()) entry.type = TarEntryType::REGULAR_FILE;
    write_entry(entry, TarReader::from_bytes(bytes));
}

// Each member is written with the data() function for its own generation. Members that `edit`
// leaves out have their data skipped by the next next(). This doesn't call finish().
size_t TarWriter::copy_from(TarReader& reader, const std::function<bool(TarEntry&)>& edit) {
    size_t copied = 0;
    while (auto entry = reader.next()) {
        if (edit && !edit(*entry)) continue;
        write_entry(*entry, reader.data());
        copied++;
    }
    return copied;
}

// A second call does nothing. `finished` is set only after a successful close, so after a failed
// close the destructor still discards further output. Close sends the end blocks into `pending`,
// and flush() hands them out.
void TarWriter::finish() {
    if (finished) return;
    Utf8Scope scope;
    if (archive_write_close(handle) != ARCHIVE_OK) fail("end");
    finished = true;
    flush();
}

// ---- TarOwner -------------------------------------------------------------------------

void TarOwner::copy(TarReader& reader, TarWriter& writer, int64_t uid, int64_t gid) {
    // Only reader steps run inside `checked`, so TarFailure from the input becomes
    // TarOwnerFailure. The writer's own throws, such as the short-data failure, pass through
    // unchanged.
    auto checked = [](const auto& step) {
        try {
            return step();
        } catch (const TarFailure& failure) {
            throw TarOwnerFailure(failure.what());
        }
    };
    while (auto entry = checked([&] { return reader.next(); })) {
        entry->uid = uid;
        entry->gid = gid;
        // Cleared names make write_entry leave the owner names unset, so only the ids remain.
        entry->uname.clear();
        entry->gname.clear();
        // Taken before write_entry, so the lambda below reads the member just returned by next().
        TarRead data = reader.data();
        writer.write_entry(*entry, [&](char* buffer, size_t size) { return checked([&] { return data(buffer, size); }); });
    }
    writer.finish();
}

void TarOwner::rewrite(const std::string& input, const std::string& output, int64_t uid, int64_t gid) {
    // The output is created with mode 0600.
    UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw std::system_error(errno, std::generic_category(), "can't open " + input);
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) throw std::system_error(errno, std::generic_category(), "can't create " + output);
    TarReader reader(TarReader::from_fd(in.get()));
    TarWrite write_out = TarWriter::to_fd(out.get());
    // This sink rethrows write errors with the output path in the message. The writer is declared
    // after the descriptors, so it is destroyed before them.
    TarWriter writer([&](std::string_view data) {
        try {
            write_out(data);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "can't write " + output);
        }
    });
    copy(reader, writer, uid, gid);
}

// ---- TarWhiteout ----------------------------------------------------------------------

std::string TarWhiteout::hiding(std::string_view path) {
    while (path.size() > 1 && path.ends_with("/")) path.remove_suffix(1);
    // Trailing slashes are removed first, except a lone "/": "a/b/" gives "a/.wh.b" and "b" gives
    // ".wh.b".
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(PREFIX) + std::string(path);
    return std::string(path.substr(0, slash + 1)) + std::string(PREFIX) + std::string(path.substr(slash + 1));
}

// Every trailing slash is removed: "a//" gives "a/.wh..wh..opq", and "" or "/" gives the bare
// marker.
std::string TarWhiteout::opaque_marker(std::string_view folder) {
    while (!folder.empty() && folder.ends_with("/")) folder.remove_suffix(1);
    return folder.empty() ? std::string(OPAQUE) : std::string(folder) + "/" + std::string(OPAQUE);
}

}  // namespace Torka::Containers
