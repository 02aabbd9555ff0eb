/*
 * Checks the lexical path helpers on plain strings, with no file system access: splitting a path
 * into folder and name, joining two parts, and resolving a relative path that must end strictly
 * inside a folder.
 */
#include "base/PathText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

TEST(PathText, FolderNameAndJoin) {
    struct Case { std::string path, folder, name; };
    for (auto& row : std::vector<Case>{
             {"/a/b/c", "/a/b", "c"},
             {"/a/b/c/", "/a/b", "c"},
             {"/a", "/", "a"},
             {"/", "/", "/"},
             {"a", ".", "a"},
             {"a//b", "a", "b"},
         }) {
        EXPECT_EQ(folder_of(row.path), row.folder) << row.path;
        EXPECT_EQ(name_of(row.path), row.name) << row.path;
    }
    EXPECT_EQ(join_path("/a/", "/b"), "/a/b");
    EXPECT_EQ(join_path("/", "b"), "/b");
    EXPECT_EQ(join_path("", "b"), "b");
}

TEST(PathText, Within) {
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
        // A result outside the folder, or the folder itself, is nullopt. Dot-dot steps may climb
        // out on the way, as in c/../../b/e, as long as the final path lands back inside.
        EXPECT_EQ(path_within(c.folder, c.relative), c.result);
    }
}

}  // namespace
}  // namespace Torka::Containers
