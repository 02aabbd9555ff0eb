/*
 * Unpacks tar archives built in memory into a scratch context folder with BuildContext::extract,
 * then checks what lands there, what is refused and what stays untouched. archive_of turns a list
 * of Member records into tar bytes through TarWriter. The fixture gives each test a fresh
 * temporary root that holds the context two levels down, an outside folder and a secret file,
 * which serve as targets for escapes. Refusals must surface as DockerError with status 400, while
 * a tar cut short inside a header surfaces as TarFailure. read_file reads members back under a
 * byte cap, and the tests use it to see what was unpacked.
 */
#include "images/BuildContext.h"

#include "base/DockerError.h"
#include "images/TarFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Torka::Containers;
namespace fs = std::filesystem;

namespace {

struct Member {
    std::string name;
    char kind;  // 'f' file, 'd' folder, 's' symbolic link, 'h' hard link, 'c' character device, 'p' FIFO
    std::string content;  // the data of a file, the target of a link
};

// Every member that isn't a file is written as a bare header whose link_name is the member's
// content, so folders, FIFOs and devices get an empty link name. An unknown kind falls through to
// a regular file.
std::string archive_of(const std::vector<Member>& members) {
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    for (auto& member : members) {
        TarEntryType type = member.kind == 'd'   ? TarEntryType::DIRECTORY
                            : member.kind == 's' ? TarEntryType::SYMBOLIC_LINK
                            : member.kind == 'h' ? TarEntryType::HARD_LINK
                            : member.kind == 'c' ? TarEntryType::CHARACTER_DEVICE
                            : member.kind == 'p' ? TarEntryType::FIFO
                                                 : TarEntryType::REGULAR_FILE;
        TarEntry entry(type, member.name);
        if (member.kind == 'f') {
            writer.write_bytes(entry, member.content);
        } else {
            entry.link_name = member.content;
            writer.write_entry(entry);
        }
    }
    // finish ends the archive, which gives the cut-off test trailing bytes after the last member's
    // data to drop.
    writer.finish();
    return out;
}

class BuildContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/build-context-XXXXXX";
        root = mkdtemp(pattern);
        // The context sits at root/scratch/context. From there a member named ../../secret reaches
        // root/secret and ../outside reaches root/scratch/outside, and the hostile cases check
        // that this folder is never created.
        context = root + "/scratch/context";
        outside = root + "/outside";
        fs::create_directories(context);
        fs::create_directories(outside);
        std::ofstream(root + "/secret") << "secret";
    }
    void TearDown() override {
        // Folders unpacked read-only must not keep the test from cleaning up.
        for (auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
            if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0700);
        fs::remove_all(root);
    }

    // The default cap of 1 << 20 bytes (1048576) only matters to the Dockerfile test, which passes
    // 1000 instead.
    void extract(const std::string& tar, const std::string& dockerfile = "Dockerfile", size_t limit = 1 << 20) {
        BuildContext::extract(TarReader::from_bytes(tar), context, dockerfile, limit);
    }

    std::string root, context, outside;
};

TEST_F(BuildContextTest, UnpacksFilesFoldersAndLinksAsTheyAre) {
    extract(archive_of({{"Dockerfile", 'f', "FROM scratch\n"},
                        {"./src/", 'd', ""},
                        {"src/a.txt", 'f', "a"},
                        {"deep/er/b.txt", 'f', "b"},
                        {"link", 's', "/etc/passwd"},
                        {"same", 'h', "src/a.txt"},
                        {"fifo", 'p', ""}}));
    EXPECT_EQ(BuildContext::read_file(context, "Dockerfile", 100), "FROM scratch\n");
    EXPECT_EQ(BuildContext::read_file(context, "deep/er/b.txt", 100), "b");
    // A link stays a link; reading through it never leaves the context.
    EXPECT_EQ(fs::read_symlink(context + "/link"), "/etc/passwd");
    EXPECT_EQ(BuildContext::read_file(context, "link", 100), std::nullopt);
    struct stat a, same;
    ASSERT_EQ(::stat((context + "/src/a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((context + "/same").c_str(), &same), 0);
    // Equal inode numbers show the hard link was made as a link to the unpacked file, not as a
    // copy.
    EXPECT_EQ(a.st_ino, same.st_ino);
    // A FIFO member is skipped without an error, unlike the device node that the hostile cases
    // expect to be refused.
    EXPECT_FALSE(fs::exists(context + "/fifo"));
}

TEST_F(BuildContextTest, HostileMembersAreRefusedAndChangeNothingOutside) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    };
    std::vector<Case> cases = {
        {"dot-dot", {{"../outside/x", 'f', "x"}}},
        {"dot-dot inside a path", {{"a/../../outside/x", 'f', "x"}}},
        {"absolute", {{outside + "/x", 'f', "x"}}},
        {"link then file below it", {{"l", 's', outside}, {"l/x", 'f', "x"}}},
        {"relative link then file", {{"l", 's', "../../outside"}, {"l/x", 'f', "x"}}},
        {"link then folder below it", {{"l", 's', outside}, {"l/d/", 'd', ""}}},
        {"hard link out by dot-dot", {{"h", 'h', "../../secret"}}},
        {"hard link to an absolute path", {{"h", 'h', root + "/secret"}}},
        {"hard link through a link", {{"l", 's', root}, {"h", 'h', "l/secret"}}},
        {"device node", {{"null", 'c', ""}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty context, so a member left behind by an earlier case can't
        // decide the outcome of the next one.
        fs::remove_all(context);
        fs::create_directories(context);
        try {
            extract(archive_of(c.members));
            ADD_FAILURE() << "accepted";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
        }
        // Whether or not the case threw, nothing may appear outside the context, and the secret
        // file must keep both its content and its single link.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(root + "/scratch/outside"));
        std::ifstream secret(root + "/secret");
        std::string text((std::istreambuf_iterator<char>(secret)), {});
        EXPECT_EQ(text, "secret");
        EXPECT_EQ(fs::hard_link_count(root + "/secret"), 1u);
    }
}

TEST_F(BuildContextTest, LaterMembersReplaceEarlierOnesInPlace) {
    // A file that replaces a link writes a new file; the link's target is never written.
    std::ofstream(outside + "/target") << "untouched";
    extract(archive_of({{"x", 's', outside + "/target"}, {"x", 'f', "new"}}));
    EXPECT_EQ(BuildContext::read_file(context, "x", 100), "new");
    std::ifstream target(outside + "/target");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), {}), "untouched");
}

TEST_F(BuildContextTest, TheDockerfileIsCapped) {
    std::string big(2000, 'x');
    try {
        // The Dockerfile named by the second argument is held to the 1000-byte cap during
        // extraction, and its 2000 bytes exceed it.
        extract(archive_of({{"sub/Dockerfile", 'f', big}}), "sub/Dockerfile", 1000);
        ADD_FAILURE() << "accepted";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
    }
    // Behind a link the cap holds too, when the file is read.
    fs::remove_all(context);
    fs::create_directories(context);
    // Here extraction succeeds although the link's target is 2000 bytes, so for a Dockerfile that
    // is a link, only read_file enforces the cap.
    extract(archive_of({{"big", 'f', big}, {"Dockerfile", 's', "big"}}), "Dockerfile", 1000);
    EXPECT_THROW(BuildContext::read_file(context, "Dockerfile", 1000), DockerError);
    // With a cap of 4000, the same read through the link inside the context returns all 2000
    // bytes.
    EXPECT_EQ(BuildContext::read_file(context, "Dockerfile", 4000), big);
}

TEST_F(BuildContextTest, APlainTarCutAfterItsLastMembersDataIsTaken) {
    // What the docker CLI sends with a Dockerfile from outside the context: the last
    // member's data without its padding, and no end of the archive.
    std::string tar = archive_of({{"a", 'f', "hi\n"}, {".dockerignore", 'f', "x\n"}});
    size_t end = 512 + 512 + 512 + 2;  // two headers, one padded data block, then "x\n"
    extract(tar.substr(0, end));
    EXPECT_EQ(BuildContext::read_file(context, "a", 100), "hi\n");
    EXPECT_EQ(BuildContext::read_file(context, ".dockerignore", 100), "x\n");
    // Cut inside a header, it is still a broken archive.
    fs::remove_all(context);
    fs::create_directories(context);
    // 512 + 512 + 100 ends 100 bytes into the second header, so the reader fails on that header
    // instead of taking the data as complete.
    EXPECT_THROW(extract(tar.substr(0, 512 + 512 + 100)), TarFailure);
}

TEST_F(BuildContextTest, ReadOnlyFoldersKeepTheirOwnersRights) {
    TarEntry folder(TarEntryType::DIRECTORY, "ro");
    // 0555 gives no one write access, yet extraction still has to create ro/file inside this
    // folder.
    folder.mode = 0555;
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    writer.write_entry(folder);
    writer.write_bytes(TarEntry(TarEntryType::REGULAR_FILE, "ro/file"), "x");
    writer.finish();
    extract(out);
    struct stat st;
    ASSERT_EQ(::stat((context + "/ro").c_str(), &st), 0);
    // The owner's write bit is added, so 0555 becomes 0755, while the group and other bits stay as
    // written.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(BuildContext::read_file(context, "ro/file", 100), "x");
}

}  // namespace
