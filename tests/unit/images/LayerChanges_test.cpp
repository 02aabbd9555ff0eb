/*
 * Tests for LayerListing and LayerTree. LayerListing reads a layer archive (plain tar, gzip or
 * zstd) into normalised member paths plus lists of whiteouts, hidden paths and opaque folders.
 * LayerTree applies listings in order to a merged view and returns what must be removed before
 * each layer is extracted. header, padded and Tar build ustar archives byte by byte, so tests can
 * craft GNU long names, pax paths, prefix fields and corrupt headers; gzip and zstd compress them
 * for of_file.
 */
#include "images/LayerChanges.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// A ustar header block for `name` (split into prefix and name when longer than 100).
std::string header(const std::string& name, char type, size_t size, const std::string& prefix = "") {
    // A 512-byte block, zero-filled so every field left unwritten ends in NULs.
    std::string block(512, '\0');
    // Names over 100 bytes are cut here; callers pass the rest through prefix or a long-name
    // entry.
    std::memcpy(&block[0], name.data(), std::min<size_t>(name.size(), 100));
    // Mode, uid and gid are written as seven octal digits plus a NUL in their 8-byte fields.
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", 0);
    std::snprintf(&block[116], 8, "%07o", 0);
    // Size takes eleven octal digits plus a NUL: 5000 is written as 00000011610.
    std::snprintf(&block[124], 12, "%011zo", size);
    std::snprintf(&block[136], 12, "%011o", 0);
    // Type flag: '0' file, '5' directory, '2' symlink, 'x' pax header, 'L' GNU long name.
    block[156] = type;
    // The string literals join into "ustar", a NUL, then "00": the magic and the version, eight
    // bytes in all.
    std::memcpy(&block[257], "ustar\0" "00", 8);
    std::memcpy(&block[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
    // The checksum is summed with its own field set to eight spaces, the way tar readers check it.
    std::memset(&block[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    // Written as six octal digits and a NUL, which leaves the field's last byte a space.
    std::snprintf(&block[148], 8, "%06o", sum);
    return block;
}

// Rounds up to whole 512-byte blocks: 5000 bytes become 5120, 1 byte becomes 512, and empty data
// stays empty.
std::string padded(const std::string& data) {
    std::string result = data;
    result.resize((data.size() + 511) / 512 * 512, '\0');
    return result;
}

// A tar archive builder for the tests.
struct Tar {
    // The archive so far, without the two closing zero blocks that end() adds.
    std::string bytes;
    Tar& dir(const std::string& name) { return add(name, '5', ""); }
    Tar& file(const std::string& name, const std::string& data = "x") { return add(name, '0', data); }
    // A symlink entry whose link target field stays empty.
    Tar& link(const std::string& name) { return add(name, '2', ""); }
    Tar& add(const std::string& name, char type, const std::string& data, const std::string& prefix = "") {
        bytes += header(name, type, data.size(), prefix) + padded(data);
        return *this;
    }
    // Writes a pax extended header giving the path of the member after it; that member's own
    // header carries only the short name.
    Tar& pax_path(const std::string& path, const std::string& member) {
        std::string record = "path=" + path + "\n";
        // "<length> <record>": the length counts its own digits.
        size_t length = record.size() + 2;
        while (std::to_string(length).size() + 1 + record.size() != length) length++;
        // For "path=a\n" (7 bytes) the loop settles at 9, giving "9 path=a\n"; a 98-byte record
        // needs three digits and settles at 102.
        std::string data = std::to_string(length) + " " + record;
        bytes += header("PaxHeaders/x", 'x', data.size()) + padded(data);
        return file(member);
    }
    Tar& long_name(const std::string& path) {
        // A GNU long-name entry whose data is the path plus a NUL. The next member's header holds
        // only the first 99 characters, so the reader must take the long name.
        bytes += header("././@LongLink", 'L', path.size() + 1) + padded(path + std::string(1, '\0'));
        return file(path.substr(0, 99));
    }
    // Two zero blocks mark the end of the archive.
    std::string end() const { return bytes + std::string(1024, '\0'); }
};

// A windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper. The buffer is sized from
// deflateBound so one Z_FINISH call can end the stream.
std::string gzip(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // Compresses at level 3, then shrinks the buffer to the size ZSTD_compress returns.
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::vector<std::string> member_paths(const LayerListing& listing) {
    std::vector<std::string> paths;
    // Directories get a trailing "/" so the expectations tell them apart from files.
    for (auto& member : listing.members) paths.push_back(member.path + (member.directory ? "/" : ""));
    return paths;
}

using Paths = std::vector<std::string>;

}  // namespace

// normalise gives an absolute path with no trailing or doubled slashes. It resolves .. but never
// above the root, and the root itself becomes the empty string.
TEST(LayerListing, NormalisesNames) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"a", "/a"},         {"./a", "/a"}, {"././a/b/", "/a/b"}, {"/abs/x", "/abs/x"},
        {".", ""},           {"./", ""},    {"", ""},             {"a//", "/a"},
        // As the extracting tar reads them: nothing climbs out of the root.
        {"../x", "/x"},      {"../../etc/passwd", "/etc/passwd"}, {"/../x", "/x"},
        {"a/../../x", "/x"}, {"a/b/../c", "/c"},                   {"a/./b//c", "/a/b/c"},
        {"..", ""},          {"a/..", ""},  {"a/../", ""},         {"./..", ""},
    };
    for (auto& c : cases) EXPECT_EQ(LayerListing::normalise(c.name), c.path) << c.name;
}

// Entries named .wh.* go to whiteouts instead of members. .wh.passwd hides /etc/passwd, and
// .wh..wh..opq makes its folder opaque, with the root given as "/". .wh..wh.plnk is listed as a
// whiteout but neither hides a path nor makes a folder opaque.
TEST(LayerListing, SortsWhiteoutsFromMembers) {
    auto listing = LayerListing::of_tar(Tar()
                                            .dir("etc/")
                                            .file("etc/.wh.passwd")
                                            .file("var/.wh..wh..opq")
                                            .file(".wh..wh..opq")
                                            .file("usr/.wh..wh.plnk")
                                            .file("./etc/hosts")
                                            .link("bin")
                                            .end());
    EXPECT_EQ(member_paths(listing), (Paths{"/etc/", "/etc/hosts", "/bin"}));
    EXPECT_EQ(listing.whiteouts,
              (Paths{"/etc/.wh.passwd", "/var/.wh..wh..opq", "/.wh..wh..opq", "/usr/.wh..wh.plnk"}));
    EXPECT_EQ(listing.hidden, (Paths{"/etc/passwd"}));
    EXPECT_EQ(listing.opaque, (Paths{"/var", "/"}));
}

// After the .wh. prefix, an empty name, "." and ".." would hide the folder or its parent and are
// refused, while "..." is an ordinary name. Every such file is still listed as a whiteout.
TEST(LayerListing, WhiteoutsOfTheFolderOrItsParentHideNothing) {
    auto listing = LayerListing::of_tar(Tar()
                                            .file(".wh.")
                                            .file(".wh..")
                                            .file("etc/.wh.")
                                            .file("etc/.wh..")
                                            .file("etc/.wh...")
                                            .file("etc/.wh....")
                                            .file("etc/.wh.passwd")
                                            .file("keep")
                                            .end());
    EXPECT_EQ(member_paths(listing), (Paths{"/keep"}));
    EXPECT_EQ(listing.hidden, (Paths{"/etc/...", "/etc/passwd"}));
    // The refused whiteout files are still taken out of the root after extraction.
    EXPECT_EQ(listing.whiteouts,
              (Paths{"/.wh.", "/.wh..", "/etc/.wh.", "/etc/.wh..", "/etc/.wh...", "/etc/.wh....", "/etc/.wh.passwd"}));
}

// The long-name entry, the pax path and the prefix field each set the path of one member only.
// "after" shows that the next plain member reads with its own name.
TEST(LayerListing, ReadsLongNamesPrefixesAndPaxPaths) {
    std::string deep = std::string(120, 'd') + "/file";
    auto listing = LayerListing::of_tar(Tar()
                                            .long_name(deep)
                                            .pax_path("pax/with\nnewline", "short")
                                            .add("name", '0', "", "some/prefix")
                                            .file("after")
                                            .end());
    EXPECT_EQ(member_paths(listing), (Paths{"/" + deep, "/pax/with\nnewline", "/some/prefix/name", "/after"}));
}

// of_file recognises a plain tar, gzip, two gzip members back to back, and zstd; the 5000-byte
// file spans several blocks.
TEST(LayerListing, ReadsGzipZstdAndPlainFiles) {
    std::string tar = Tar().dir("a").file("a/b", std::string(5000, 'q')).end();
    // Two concatenated gzip members make one stream.
    std::string half = tar.substr(0, 1024);
    for (const std::string& blob : {tar, gzip(tar), gzip(half) + gzip(tar.substr(1024)), zstd(tar)}) {
        // Each blob goes to its own temporary file, which is removed once listed.
        char path[] = "/tmp/layer-test-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
        close(fd);
        auto listing = LayerListing::of_file(path);
        unlink(path);
        EXPECT_EQ(member_paths(listing), (Paths{"/a/", "/a/b"}));
    }
}

// A header whose checksum doesn't match, an archive cut inside a member's data and a truncated
// gzip stream all throw; empty input gives an empty listing.
TEST(LayerListing, RefusesWhatIsNoTar) {
    std::string broken = Tar().file("a").end();
    // Byte 10 lies inside the name field, so the stored checksum is now wrong.
    broken[10] ^= 1;  // the checksum no longer matches
    EXPECT_THROW(LayerListing::of_tar(broken), std::runtime_error);
    // The header promises 2000 bytes, but only 512 follow it.
    std::string cut = Tar().file("a", std::string(2000, 'x')).bytes.substr(0, 1024);
    EXPECT_THROW(LayerListing::of_tar(cut), std::runtime_error);
    std::string compressed = gzip(Tar().file("a").end());
    compressed.resize(compressed.size() / 2);
    char path[] = "/tmp/layer-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, compressed.data(), compressed.size()), static_cast<ssize_t>(compressed.size()));
    close(fd);
    EXPECT_THROW(LayerListing::of_file(path), std::runtime_error);
    unlink(path);
    EXPECT_TRUE(LayerListing::of_tar("").members.empty());
}

// Each case applies a fixed lower layer to a fresh tree, then one upper layer. Tar replaces a file
// with a file and merges directories, so those cases need nothing. A directory over a file is
// listed under folders, and a file over a directory or a whiteout of an existing path under gone.
// An opaque folder is listed under opaque only when it has contents.
TEST(LayerTree, RemovesOnlyWhatTarCannotReplace) {
    auto lower = LayerListing::of_tar(Tar()
                                          .dir("etc")
                                          .file("etc/passwd")
                                          .file("etc/conf")
                                          .dir("opt/tool")
                                          .file("opt/tool/bin")
                                          .dir("empty")
                                          .dir("var/cache")
                                          .file("var/cache/x")
                                          .link("bin")
                                          .file("script")
                                          .end());
    struct Case {
        const char* what;
        std::string upper;
        LayerTree::Removals expected;
    } cases[] = {
        {"a file over a file is replaced by tar", Tar().file("etc/passwd").end(), {}},
        {"a directory over a file", Tar().dir("script").end(), {{"/script"}, {}, {}}},
        {"a file over a directory", Tar().file("opt/tool").end(), {{}, {}, {"/opt/tool"}}},
        {"a directory over a directory", Tar().dir("etc").file("etc/new").end(), {}},
        {"a whiteout of something there", Tar().file("etc/.wh.conf").end(), {{}, {}, {"/etc/conf"}}},
        {"a whiteout of nothing", Tar().file("etc/.wh.missing").end(), {}},
        {"a whiteout of a folder", Tar().file(".wh.opt").end(), {{}, {}, {"/opt"}}},
        {"an opaque folder with contents", Tar().file("var/cache/.wh..wh..opq").end(), {{}, {"/var/cache"}, {}}},
        {"an opaque folder without contents", Tar().file("empty/.wh..wh..opq").end(), {}},
        {"a path through a link", Tar().file("bin/ls").end(), {{}, {}, {"/bin/ls"}}},
        {"a folder through a link", Tar().dir("bin/sub").end(), {{"/bin/sub"}, {}, {}}},
    };
    // A path or folder below the link bin is itself listed, under gone or folders, rather than
    // written through the link.
    for (auto& c : cases) {
        LayerTree tree;
        EXPECT_TRUE(tree.apply(lower).empty()) << "the first layer never removes";
        auto removals = tree.apply(LayerListing::of_tar(c.upper));
        EXPECT_EQ(removals.folders, c.expected.folders) << c.what;
        EXPECT_EQ(removals.opaque, c.expected.opaque) << c.what;
        EXPECT_EQ(removals.gone, c.expected.gone) << c.what;
    }
}

// The tree keeps the merged view across calls, so each layer is judged against everything applied
// before it, whiteouts included.
TEST(LayerTree, FollowsTheMergedViewOverSeveralLayers) {
    LayerTree tree;
    tree.apply(LayerListing::of_tar(Tar().dir("a").file("a/f").end()));
    // The second layer hides a/ and brings a file named a.
    auto second = tree.apply(LayerListing::of_tar(Tar().file(".wh.a").file("b").end()));
    EXPECT_EQ(second.gone, (Paths{"/a"}));
    auto third = tree.apply(LayerListing::of_tar(Tar().file("a").dir("b").end()));
    EXPECT_TRUE(third.gone.empty()) << "a is gone since the second layer";
    EXPECT_EQ(third.folders, (Paths{"/b"}));
    // Leading folders that tar makes count as directories below.
    auto fourth = tree.apply(LayerListing::of_tar(Tar().file("deep/er/file").end()));
    EXPECT_TRUE(fourth.empty());
    // deep exists as a directory only through the fourth layer's leading folders, yet a file in
    // its place still puts /deep under gone.
    auto fifth = tree.apply(LayerListing::of_tar(Tar().file("deep").end()));
    EXPECT_EQ(fifth.gone, (Paths{"/deep"}));
}

// A refused whiteout changes neither the removals nor the view.
TEST(LayerTree, RefusedWhiteoutsKeepTheViewAndRemoveNothing) {
    LayerTree tree;
    tree.apply(LayerListing::of_tar(Tar().dir("tools").file("tools/keep").link("lnk").file("was-file").end()));
    // ".wh." must not wipe the view, ".wh.." must not remove a folder through a link.
    auto second = tree.apply(LayerListing::of_tar(Tar().file(".wh.").file("lnk/.wh..").file("lnk/.wh.").end()));
    EXPECT_TRUE(second.empty());
    // The view still knows the lower file, so a directory in its place is planned for.
    auto third = tree.apply(LayerListing::of_tar(Tar().dir("was-file").file("was-file/x").end()));
    EXPECT_EQ(third.folders, (Paths{"/was-file"}));
}
