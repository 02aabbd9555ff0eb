/*
 * Tests TarReader, TarWriter, TarOwner and TarWhiteout. The Header and Tar helpers build archives
 * block by block in the ustar, PAX and GNU forms that other tools produce, oddities included, and
 * compressed wraps an archive in libarchive's filters. read_all turns what a reader yields into
 * Seen records for whole-list comparison. write_archive feeds entries through a TarWriter so tests
 * can read the result back.
 */
#include "images/TarFormat.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// ---- Archives built byte by byte, as other tools write them ---------------------------

struct Header {
    std::string name;
    char type = '0';
    size_t size = 0;
    std::string link;
    std::string prefix;
    // Magic and version together: eight bytes at offset 257. gnu() swaps in the GNU form.
    std::string magic = std::string("ustar\0" "00", 8);
    unsigned uid = 0;
    std::string uname;
    bool base256_uid = false;    // GNU: the uid field as a big-endian binary number
    bool signed_checksum = false;  // old tools summed the bytes as signed chars

    explicit Header(std::string name) : name(std::move(name)) {}
    // Each setter returns *this so calls chain, as in Header("l").of_type('2').to(...).
    Header& of_type(char value) { type = value; return *this; }
    Header& to(std::string value) { link = std::move(value); return *this; }
    Header& under(std::string value) { prefix = std::move(value); return *this; }
    Header& gnu() { magic = std::string("ustar  \0", 8); return *this; }
    Header& owner(unsigned id, std::string name_of_owner = "") { uid = id; uname = std::move(name_of_owner); return *this; }
    Header& in_base256() { base256_uid = true; return *this; }
    Header& signed_sum() { signed_checksum = true; return *this; }
};

// Writes the ustar fields at their offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime
// 136, type 156, link 157, magic 257, uname 265, prefix 345. Text longer than its slot is cut. The
// size written is whatever the caller set in h.size.
std::string header(const Header& h) {
    std::string block(512, '\0');
    std::memcpy(&block[0], h.name.data(), std::min<size_t>(h.name.size(), 100));
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", h.uid);
    // The high bit of the first byte marks a binary number, and the uid goes big-endian into the
    // last four bytes. For example, 3000000 is 0x2DC6C0, stored as 00 2D C6 C0. Octal can't hold
    // it, since seven octal digits reach only 2097151.
    if (h.base256_uid) {
        std::memset(&block[108], 0, 8);
        block[108] = static_cast<char>(0x80);
        for (int i = 0; i < 4; i++) block[115 - i] = static_cast<char>((h.uid >> (8 * i)) & 0xFF);
    }
    std::snprintf(&block[116], 8, "%07o", 0);
    std::snprintf(&block[124], 12, "%011zo", h.size);
    std::snprintf(&block[136], 12, "%011o", 1700000000);
    block[156] = h.type;
    std::memcpy(&block[157], h.link.data(), std::min<size_t>(h.link.size(), 100));
    std::memcpy(&block[257], h.magic.data(), std::min<size_t>(h.magic.size(), 8));
    std::memcpy(&block[265], h.uname.data(), std::min<size_t>(h.uname.size(), 32));
    std::memcpy(&block[345], h.prefix.data(), std::min<size_t>(h.prefix.size(), 155));
    // The checksum field counts as eight spaces while summing. Afterwards six octal digits and a
    // NUL are written into it, leaving the last space.
    std::memset(&block[148], ' ', 8);
    long sum = 0;
    // With signed summing, bytes of 0x80 and above count as negative, so a name containing such
    // bytes gives a different checksum; readers must accept both sums.
    for (char c : block) sum += h.signed_checksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    std::snprintf(&block[148], 8, "%06lo", static_cast<unsigned long>(sum));
    return block;
}

std::string padded(const std::string& data) {
    std::string result = data;
    // Rounds up to whole 512-byte blocks, e.g. 2000 bytes become 2048; empty data stays empty.
    result.resize((data.size() + 511) / 512 * 512, '\0');
    return result;
}

// The leading length counts its own digits, so the loop searches for a fixed point. For key "path"
// and a 10-byte value the body is 17 bytes; a guess of 18 makes a 19-byte record, and 19 matches
// itself.
std::string pax_record(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) length++;
    return std::to_string(length) + body;
}

struct Tar {
    std::string bytes;
    Tar& add(Header h, const std::string& data = "") {
        // Sizes each header from its data, so header and padding always agree.
        h.size = data.size();
        bytes += header(h) + padded(data);
        return *this;
    }
    Tar& file(const std::string& name, const std::string& data) { return add(Header(name), data); }
    // A type 'x' member whose records apply to the member added next.
    Tar& pax(const std::string& records) { return add(Header("PaxHeaders/x").of_type('x'), records); }
    Tar& gnu_long(char type, const std::string& text) {
        // A GNU long-name ('L') or long-link ('K') member carries its text, NUL-terminated, as
        // data and applies to the next real member.
        return add(Header("././@LongLink").of_type(type).gnu(), text + '\0');
    }
    // Two zero blocks close the archive; .bytes gives the same archive without them.
    std::string end() const { return bytes + std::string(1024, '\0'); }
};

// What a reader saw of one member.
struct Seen {
    TarEntryType type;
    std::string name;
    std::string link;
    std::string data;
    int64_t uid = 0;
    // The defaulted comparison checks every field, so a test must also expect the type, link, full
    // data and uid; uid defaults to 0.
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{'" << static_cast<char>(seen.type) << "' " << seen.name << " -> " << seen.link << " ["
               << seen.data.size() << " bytes] uid " << seen.uid << "}";
}

std::vector<Seen> read_all(std::string_view archive) {
    TarReader reader(TarReader::from_bytes(archive));
    std::vector<Seen> seen;
    while (auto entry = reader.next()) {
        std::string data;
        // Each member's data is read before next() moves the reader past it.
        reader.copy_data([&](std::string_view piece) { data.append(piece); });
        seen.push_back({entry->type, entry->name, entry->link_name, data, entry->uid});
    }
    return seen;
}

// Only TarFailure is caught; any other exception escapes and fails the test.
std::string failure_of(std::string_view archive) {
    try {
        read_all(archive);
    } catch (const TarFailure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// The archive compressed by libarchive's own filters (the reader must tell them apart).
std::string compressed(const std::string& tar, int (*add_filter)(struct archive*)) {
    struct archive* out = archive_write_new();
    archive_write_set_format_raw(out);
    add_filter(out);
    archive_write_set_bytes_per_block(out, 0);
    std::string result;
    archive_write_open(
        out, &result, nullptr,
        [](struct archive*, void* into, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(into)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_pathname(entry, "data");
    archive_write_header(out, entry);
    archive_write_data(out, tar.data(), tar.size());
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);
    return result;
}

std::string write_archive(const std::vector<std::pair<TarEntry, std::string>>& members) {
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    for (auto& [entry, data] : members) {
        TarEntry copy = entry;
        // Only regular files take their size from the data; other types keep the size of the given
        // entry.
        if (copy.is_regular_file()) copy.size = static_cast<int64_t>(data.size());
        writer.write_entry(copy, TarReader::from_bytes(data));
    }
    writer.finish();
    return out;
}

TarEntry member(TarEntryType type, const std::string& name, const std::string& link = "") {
    TarEntry entry(type, name);
    entry.link_name = link;
    return entry;
}

std::string temporary_file(const std::string& contents) {
    char path[] = "/tmp/tar-test-XXXXXX";
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file; the caller must
    // unlink it.
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    return path;
}

const auto REGULAR = TarEntryType::REGULAR_FILE;
const auto DIR = TarEntryType::DIRECTORY;
const auto SYMLINK = TarEntryType::SYMBOLIC_LINK;
const auto HARDLINK = TarEntryType::HARD_LINK;

}  // namespace

// The ustar prefix joins the name with a "/". PAX path and linkpath replace the header's fields,
// and GNU 'L' and 'K' members cover only the member that follows. An old member of type NUL whose
// name ends in "/" is a directory. Names are reported as stored, "../" and absolute paths
// included, so any checking falls to callers. Missing end blocks and an empty stream are no
// failure.
TEST(TarReader, ReadsTheFormsOtherToolsWrite) {
    // The split at "/" leaves a 120-byte name, over the 100-byte name field, so only PAX or GNU
    // long names can carry it.
    std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
    std::string long_link = std::string(200, 't');
    std::string utf8 = "dossier/\xC3\xA9t\xC3\xA9.txt";
    struct Case {
        const char* what;
        std::string archive;
        std::vector<Seen> expected;
    };
    std::vector<Case> cases = {
        {"ustar prefix and name", Tar().add(Header("name").under("some/prefix"), "abc").end(),
         {{REGULAR, "some/prefix/name", "", "abc"}}},
        {"PAX path and linkpath",
         Tar().pax(pax_record("path", long_name)).file("short", "data")
             .pax(pax_record("linkpath", long_link)).add(Header("l").of_type('2').to(long_link.substr(0, 100))).end(),
         {{REGULAR, long_name, "", "data"}, {SYMLINK, "l", long_link, ""}}},
        {"PAX path that is UTF-8", Tar().pax(pax_record("path", utf8)).file("x", "é").end(),
         {{REGULAR, utf8, "", "é"}}},
        {"GNU long name and long link",
         Tar().gnu_long('L', long_name).add(Header("cut").gnu(), "q")
             .gnu_long('K', long_link).gnu_long('L', long_name + "2")
             .add(Header("cut2").of_type('2').to("t").gnu()).end(),
         {{REGULAR, long_name, "", "q"}, {SYMLINK, long_name + "2", long_link, ""}}},
        {"hard and symbolic links",
         Tar().file("target", "T").add(Header("hard").of_type('1').to("target"))
             .add(Header("soft").of_type('2').to("../elsewhere")).end(),
         {{REGULAR, "target", "", "T"}, {HARDLINK, "hard", "target", ""}, {SYMLINK, "soft", "../elsewhere", ""}}},
        {"GNU base-256 owner", Tar().add(Header("big-owner").owner(3000000).in_base256(), "").end(),
         {{REGULAR, "big-owner", "", "", 3000000}}},
        {"checksum summed as signed bytes", Tar().add(Header("caf\xC3\xA9").signed_sum(), "s").end(),
         {{REGULAR, "caf\xC3\xA9", "", "s"}}},
        {"no end blocks", Tar().file("a", "1").file("b", "2").bytes, {{REGULAR, "a", "", "1"}, {REGULAR, "b", "", "2"}}},
        {"a file named with a slash is a folder", Tar().add(Header("old-dir/").of_type('\0')).end(),
         {{DIR, "old-dir/", "", ""}}},
        {"hostile names are read as stored",
         Tar().file("../../etc/passwd", "x").file("/etc/shadow", "y")
             .add(Header("up").of_type('2').to("/")).file("up/escape", "z").end(),
         {{REGULAR, "../../etc/passwd", "", "x"}, {REGULAR, "/etc/shadow", "", "y"}, {SYMLINK, "up", "/", ""},
          {REGULAR, "up/escape", "", "z"}}},
        {"an empty stream", "", {}},
        {"only end blocks", std::string(1024, '\0'), {}},
    };
    for (auto& c : cases) EXPECT_EQ(read_all(c.archive), c.expected) << c.what;
}

TEST(TarReader, ReadsEveryCompression) {
    // 70000 bytes span many 512-byte blocks and several reads. No format is named to the reader,
    // so it must recognise each compression from the bytes alone.
    std::string tar = Tar().file("a/b", std::string(70000, 'q')).file("c", "d").end();
    std::vector<Seen> expected = {{REGULAR, "a/b", "", std::string(70000, 'q')}, {REGULAR, "c", "", "d"}};
    struct Case {
        const char* what;
        int (*filter)(struct archive*);
    };
    for (auto c : {Case{"gzip", archive_write_add_filter_gzip}, Case{"bzip2", archive_write_add_filter_bzip2},
                   Case{"xz", archive_write_add_filter_xz}, Case{"zstd", archive_write_add_filter_zstd}}) {
        std::string packed = compressed(tar, c.filter);
        ASSERT_FALSE(packed.empty()) << c.what;
        EXPECT_EQ(read_all(packed), expected) << c.what;
    }
}

TEST(TarReader, RefusesBrokenArchives) {
    std::string good = Tar().file("a", std::string(2000, 'x')).file("b", "y").end();
    std::string bad_checksum = good;
    // Flipping one bit of the name makes the stored checksum wrong.
    bad_checksum[3] ^= 1;
    std::string later_bad = good;
    // The second header starts at 2560: the first header's 512 bytes plus 2000 bytes of data
    // padded to 2048.
    later_bad[2560 + 3] ^= 1;  // the second member's header
    struct Case {
        const char* what;
        std::string archive;
        std::string message;
    };
    // 1024 bytes is the first header plus 512 of its 2000 data bytes; 2560 + 100 ends 100 bytes
    // into the second header.
    std::vector<Case> cases = {
        {"first checksum wrong", bad_checksum, "The archive has a header that isn't a tar header."},
        {"later checksum wrong", later_bad, "The archive has a header that isn't a tar header."},
        {"cut inside the data", good.substr(0, 1024), "The archive ends inside an entry."},
        {"cut inside a header", good.substr(0, 2560 + 100), "The archive ends inside a header."},
        {"not a tar at all", std::string(2048, 'z'), "The archive has a header that isn't a tar header."},
    };
    for (auto& c : cases) EXPECT_EQ(failure_of(c.archive), c.message) << c.what;
}

TEST(TarReader, DataOfAnEarlierMemberReadsEmpty) {
    std::string archive = Tar().file("a", "first").file("b", "second").end();
    TarReader reader(TarReader::from_bytes(archive));
    ASSERT_TRUE(reader.next());
    // A TarRead reads the current member's data, and only while that member is current.
    TarRead first = reader.data();
    char byte;
    ASSERT_EQ(first(&byte, 1), 1u);
    auto second = reader.next();
    ASSERT_TRUE(second);
    // After next(), the earlier TarRead gives 0 bytes, not the new member's data.
    EXPECT_EQ(first(&byte, 1), 0u);  // the reader moved on
    std::string rest;
    reader.copy_data([&](std::string_view piece) { rest.append(piece); });
    EXPECT_EQ(rest, "second");
    EXPECT_FALSE(reader.next());
    // Past the end, next() keeps returning nothing.
    EXPECT_FALSE(reader.next());
}

// Each member exercises a different part of the format. 60 + 1 + 89 bytes fits prefix and name,
// while a 305-byte path and a 180-byte link need more than ustar fields offer. A uid of 3000000
// exceeds seven octal digits, and the xattr value holds a NUL byte. Every field must read back
// unchanged, along with 3 << 20 = 3145728 bytes of data.
TEST(TarWriter, WritesWhatReadsBackTheSame) {
    TarEntry owned = member(REGULAR, "owned");
    owned.uid = 3000000;  // too large for the ustar field
    owned.gid = 42;
    owned.uname = "alice";
    TarEntry device = member(TarEntryType::CHARACTER_DEVICE, "dev/null");
    device.device_major = 1;
    device.device_minor = 3;
    TarEntry attributed = member(REGULAR, "attributed");
    attributed.xattrs["user.note"] = std::string("a\0b", 3);
    std::vector<std::pair<TarEntry, std::string>> members = {
        {member(DIR, "folder/"), ""},
        {member(REGULAR, std::string(60, 'p') + "/" + std::string(89, 'q')), "prefix and name"},
        {member(REGULAR, std::string(300, 'x') + "/deep"), "pax path"},
        {member(REGULAR, "\xC3\xA9t\xC3\xA9/\xE2\x82\xAC"), "utf-8"},
        {member(REGULAR, "bytes-\xFF\xFE"), "not utf-8"},
        {member(SYMLINK, "link", std::string(180, 'l')), ""},
        {member(HARDLINK, "hard", "owned"), ""},
        {member(TarEntryType::FIFO, "pipe"), ""},
        {device, ""},
        {owned, std::string(3 << 20, 'o')},
        {attributed, "x"},
    };
    std::string archive = write_archive(members);
    TarReader reader(TarReader::from_bytes(archive));
    // Members come back in writing order with nothing extra, as the final next() confirms.
    for (auto& [wanted, data] : members) {
        auto entry = reader.next();
        ASSERT_TRUE(entry) << wanted.name;
        std::string got;
        reader.copy_data([&](std::string_view piece) { got.append(piece); });
        EXPECT_EQ(entry->type, wanted.type) << wanted.name;
        EXPECT_EQ(entry->name, wanted.name);
        EXPECT_EQ(entry->link_name, wanted.link_name) << wanted.name;
        EXPECT_EQ(entry->mode, wanted.mode) << wanted.name;
        EXPECT_EQ(entry->uid, wanted.uid) << wanted.name;
        EXPECT_EQ(entry->gid, wanted.gid) << wanted.name;
        EXPECT_EQ(entry->uname, wanted.uname) << wanted.name;
        EXPECT_EQ(entry->mtime, wanted.mtime) << wanted.name;
        EXPECT_EQ(entry->device_major, wanted.device_major) << wanted.name;
        EXPECT_EQ(entry->device_minor, wanted.device_minor) << wanted.name;
        EXPECT_EQ(entry->xattrs, wanted.xattrs) << wanted.name;
        EXPECT_EQ(got, data) << wanted.name;
    }
    EXPECT_FALSE(reader.next());
}

TEST(TarWriter, KeepsUstarFieldsWhenTheyFit) {
    // 150 ASCII bytes with a "/" at byte 60 fit the prefix and name fields: no PAX header.
    std::string name = std::string(60, 'a') + "/" + std::string(89, 'b');
    TarEntry entry = member(REGULAR, name);
    entry.mtime_microseconds = 0;
    std::string archive = write_archive({{entry, "x"}});
    ASSERT_GE(archive.size(), 512u);
    // The checks read the first header block directly: type at 156, the 60 "a"s of the prefix at
    // 345, and the 89 "b"s of the name at 0.
    EXPECT_EQ(archive[156], '0');
    EXPECT_EQ(std::string(archive.data() + 345, 60), std::string(60, 'a'));
    // The "/" at the split is stored in neither field; readers put it back.
    EXPECT_EQ(std::string(archive.data(), 89), std::string(89, 'b'));
    // Another tar tool reads it back the same way.
    EXPECT_EQ(read_all(archive), (std::vector<Seen>{{REGULAR, name, "", "x"}}));
}

// A declared size of 10 with only 3 bytes supplied fails with a message naming the entry.
TEST(TarWriter, RefusesDataShorterThanItsSize) {
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    TarEntry entry = member(REGULAR, "short");
    entry.size = 10;
    try {
        writer.write_entry(entry, TarReader::from_bytes("abc"));
        FAIL() << "no failure";
    } catch (const TarFailure& failure) {
        EXPECT_STREQ(failure.what(), "short's data is shorter than its size.");
    }
}

TEST(TarWriter, TakesDataOfUnknownLength) {
    TarEntry entry = member(REGULAR, "unknown");
    // A size of -1 lets the writer measure the data itself, and the 12 bytes read back whole.
    entry.size = -1;
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    writer.write_entry(entry, TarReader::from_bytes("twelve bytes"));
    writer.finish();
    EXPECT_EQ(read_all(out), (std::vector<Seen>{{REGULAR, "unknown", "", "twelve bytes"}}));
}

TEST(TarWriter, CopiesAnArchiveWithEdits) {
    std::string archive = Tar().file("keep", "1").file("drop", "2").file("rename", "3").end();
    TarReader reader(TarReader::from_bytes(archive));
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    // The callback sees each entry before it is written, may change it in place, and returns false
    // to leave it out. copy_from returns how many entries it wrote.
    size_t copied = writer.copy_from(reader, [](TarEntry& entry) {
        if (entry.name == "rename") entry.name = "renamed";
        return entry.name != "drop";
    });
    writer.finish();
    EXPECT_EQ(copied, 2u);
    EXPECT_EQ(read_all(out), (std::vector<Seen>{{REGULAR, "keep", "", "1"}, {REGULAR, "renamed", "", "3"}}));
}

// TarOwner rewrites an archive file so that every member has uid and gid 0 and no user or group
// names, a PAX uname record included. Names, links, data and PAX xattrs pass through unchanged.
TEST(TarOwner, GivesEveryMemberOneOwner) {
    std::string long_name = std::string(200, 'g') + "/file";
    std::string archive = Tar()
                              .pax(pax_record("uname", "alice") + pax_record("SCHILY.xattr.user.tag", "kept"))
                              .add(Header("named").owner(1000, "alice"), "alice's")
                              .add(Header("plain").owner(1001, "bob"), "bob's")
                              .gnu_long('L', long_name)
                              .add(Header("cut").owner(7).gnu(), "long")
                              .add(Header("link").of_type('2').to("named").owner(5))
                              .end();
    std::string input = temporary_file(archive);
    std::string output = input + ".out";
    // Both given ids are 0, matching the uid and gid every member is expected to end with.
    TarOwner::rewrite(input, output, 0, 0);
    auto bytes = std::string();
    {
        std::FILE* file = std::fopen(output.c_str(), "rb");
        ASSERT_TRUE(file);
        char buffer[4096];
        while (size_t count = std::fread(buffer, 1, sizeof buffer, file)) bytes.append(buffer, count);
        std::fclose(file);
    }
    ::unlink(input.c_str());
    ::unlink(output.c_str());
    TarReader reader(TarReader::from_bytes(bytes));
    std::vector<Seen> seen;
    while (auto entry = reader.next()) {
        EXPECT_EQ(entry->gid, 0) << entry->name;
        EXPECT_EQ(entry->uname, "") << entry->name;
        EXPECT_EQ(entry->gname, "") << entry->name;
        if (entry->name == "named") {
            EXPECT_EQ(entry->xattrs.at("user.tag"), "kept");
        }
        std::string data;
        reader.copy_data([&](std::string_view piece) { data.append(piece); });
        seen.push_back({entry->type, entry->name, entry->link_name, data, entry->uid});
    }
    EXPECT_EQ(seen, (std::vector<Seen>{{REGULAR, "named", "", "alice's"},
                                       {REGULAR, "plain", "", "bob's"},
                                       {REGULAR, long_name, "", "long"},
                                       {SYMLINK, "link", "named", ""}}));
}

TEST(TarOwner, RefusesWhatIsNoTar) {
    struct Case {
        const char* what;
        std::string archive;
    };
    // 2048 bytes of a 5000-byte member: its header and 1536 bytes of data.
    std::string cut = Tar().file("a", std::string(5000, 'x')).bytes.substr(0, 2048);
    for (auto& c : {Case{"garbage", std::string(4096, 'g')}, Case{"cut", cut}}) {
        TarReader reader(TarReader::from_bytes(c.archive));
        std::string out;
        TarWriter writer([&](std::string_view data) { out.append(data); });
        // Both garbage and a cut archive surface as TarOwnerFailure.
        EXPECT_THROW(TarOwner::copy(reader, writer, 0, 0), TarOwnerFailure) << c.what;
    }
}

// hiding puts ".wh." before the last path component, and opaque_marker adds "/.wh..wh..opq" under
// the path. A trailing "/" is ignored, and an empty path gives names at the top level.
TEST(TarWhiteout, NamesTheWhiteoutMembers) {
    struct Case {
        const char* path;
        const char* hiding;
        const char* opaque;
    };
    for (auto c : {Case{"a", ".wh.a", "a/.wh..wh..opq"}, Case{"a/b", "a/.wh.b", "a/b/.wh..wh..opq"},
                   Case{"a/b/", "a/.wh.b", "a/b/.wh..wh..opq"}, Case{"", ".wh.", ".wh..wh..opq"}}) {
        EXPECT_EQ(TarWhiteout::hiding(c.path), c.hiding) << c.path;
        EXPECT_EQ(TarWhiteout::opaque_marker(c.path), c.opaque) << c.path;
    }
}
