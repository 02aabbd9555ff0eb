#include "containers/DetachKeys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Torka::Containers;

namespace {

TEST(DetachKeys, KeysFromText) {
    struct Row {
        std::optional<std::string> text;
        std::string keys;
    };
    std::vector<Row> rows = {
        {std::nullopt, "\x10\x11"},
        {"", "\x10\x11"},
        {"ctrl-a,x", std::string("\x01") + "x"},
        {"none", ""},
        {"NoNe", ""},
        {"ctrl-ab,ab", ""},
        {",,", ""},
        {"CTRL-P,Ctrl-Q", "\x10\x11"},
        {"X,ctrl-1,ctrl-,y", "Xy"},  // plain characters are taken as written; bad ctrl- pieces dropped
        {"ctrl-@,ctrl-[,ctrl-\\,ctrl-],ctrl-^,ctrl-_", std::string("\0\x1b\x1c\x1d\x1e\x1f", 6)},
        {"ctrl-z,,ctrl-e", "\x1a\x05"},
    };
    for (auto& row : rows) EXPECT_EQ(DetachKeys(row.text).keys(), row.keys) << row.text.value_or("(none)");
}

// Each row feeds pieces in order; `out` is what each piece passes on, `detach_at` the
// piece that completes the sequence (-1 for none).
TEST(DetachKeys, Filter) {
    struct Row {
        std::optional<std::string> text;
        std::vector<std::string> pieces;
        std::vector<std::string> out;
        int detach_at;
    };
    std::vector<Row> rows = {
        {std::nullopt, {"\x10" "A"}, {"\x10" "A"}, -1},
        {std::nullopt, {"ab\x10", "\x11" "rest"}, {"ab", ""}, 1},
        {std::nullopt, {"\x10\x10\x11" "tail"}, {"\x10"}, 0},
        {std::nullopt, {"x\x10", "y"}, {"x", "\x10y"}, -1},
        {std::nullopt, {"\x11\x10"}, {"\x11"}, -1},
        {"none", {"\x10\x11"}, {"\x10\x11"}, -1},
        {",,", {"\x10\x11"}, {"\x10\x11"}, -1},
        {"ctrl-a,x", {"a\x01", "y\x01", "x"}, {"a", "\x01y", ""}, 2},
        {"q", {"abqcd"}, {"ab"}, 0},
    };
    for (size_t r = 0; r < rows.size(); r++) {
        auto& row = rows[r];
        DetachKeys keys(row.text);
        int detached = -1;
        for (size_t i = 0; i < row.pieces.size() && detached < 0; i++) {
            auto result = keys.filter(row.pieces[i]);
            EXPECT_EQ(result.data, row.out.at(i)) << "row " << r << " piece " << i;
            if (result.detached) detached = static_cast<int>(i);
        }
        EXPECT_EQ(detached, row.detach_at) << "row " << r;
    }
}

// After a detach the filter starts afresh: a held-back key byte doesn't leak into the
// next client's input.
TEST(DetachKeys, StartsAfreshAfterDetach) {
    DetachKeys keys;
    EXPECT_TRUE(keys.filter("\x10\x11").detached);
    auto next = keys.filter("z");
    EXPECT_EQ(next.data, "z");
    EXPECT_FALSE(next.detached);
}

}  // namespace
