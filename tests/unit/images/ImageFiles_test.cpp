#include "images/ImageFiles.h"
#include "images/ImageJson.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace Torka::Containers {
namespace {

TEST(ImageFiles, Within) {
    struct {
        const char* folder;
        const char* relative;
        std::optional<std::string> result;
    } cases[] = {
        {"/a/b", "../c", std::nullopt},
        {"/a/b", "c/../d", "/a/b/d"},
        {"/a/b", "/a/b/c", "/a/b/c"},
        {"/a/b", "/a/bc", std::nullopt},
        {"/a/b/", "./c//d/", "/a/b/c/d"},
        {"/a/b", ".", std::nullopt},
        {"/a/b", "c/../..", std::nullopt},
        {"/a/b", "c/../../b/e", "/a/b/e"},
        {"/a/./x/../b", "f", "/a/b/f"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.relative);
        EXPECT_EQ(ImageFiles::within(c.folder, c.relative), c.result);
    }
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("image-files-test-" + random_hex(6));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string path(const std::string& name) { return (folder / name).string(); }
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
    std::filesystem::path folder;
};

TEST_F(Scratch, HeadAndReadJson) {
    write("small", "ab");
    EXPECT_EQ(ImageFiles::head(path("small"), 4), "ab");
    write("doc", R"({"a": 1})");
    EXPECT_EQ(ImageFiles::read_json(path("doc")), Json({{"a", 1}}));
    EXPECT_EQ(ImageFiles::read_json(path("missing")), std::nullopt);
    EXPECT_THROW(ImageFiles::head(path("missing"), 4), std::system_error);
}

TEST_F(Scratch, RemoveTreeNeverFollowsLinks) {
    std::filesystem::create_directories(folder / "keep");
    write("keep/file", "x");
    std::filesystem::create_directories(folder / "tree/sub");
    write("tree/sub/file", "y");
    std::filesystem::create_directory_symlink(folder / "keep", folder / "tree/link");
    ImageFiles::delete_folder(path("tree"));
    EXPECT_FALSE(std::filesystem::exists(folder / "tree"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep/file"));
    // delete_folder leaves files alone; remove_tree of a missing path fails.
    ImageFiles::delete_folder(path("keep/file"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep/file"));
    EXPECT_THROW(ImageFiles::remove_tree(path("nothing")), std::system_error);
}

TEST_F(Scratch, PlaceNeverOverwrites) {
    write("first.part", "content");
    ImageFiles::place(path("first.part"), path("blob"));
    EXPECT_FALSE(std::filesystem::exists(folder / "first.part"));
    write("second.part", "other");
    ImageFiles::place(path("second.part"), path("blob"));
    EXPECT_FALSE(std::filesystem::exists(folder / "second.part"));
    std::ifstream in(path("blob"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "content");
    EXPECT_THROW(ImageFiles::place(path("missing.part"), path("blob2")), std::system_error);
}

TEST(ImageJson, StrictReaders) {
    EXPECT_EQ(ImageJson::int_value(Json(1.5e3)), 1500);
    EXPECT_EQ(ImageJson::int_value(Json(-2.9)), -2);
    EXPECT_EQ(ImageJson::int_value(Json("12")), std::nullopt);
    EXPECT_EQ(ImageJson::string_list(Json::array({"a", 1})), std::nullopt);
    EXPECT_EQ(ImageJson::string_list(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ImageJson::string_map(Json{{"a", "1"}, {"b", nullptr}}), std::nullopt);
    EXPECT_EQ(ImageJson::prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(ImageJson::drop_first("h\xC3\xA9llo", 2), "llo");
    EXPECT_EQ(ImageJson::prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace Torka::Containers
