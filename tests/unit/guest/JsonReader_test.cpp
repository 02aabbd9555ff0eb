// JsonReader_test.cpp
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

std::vector<JsonMember> asking(std::vector<std::vector<std::string>> paths) {
    std::vector<JsonMember> wanted(paths.size());
    for (size_t i = 0; i < paths.size(); i++) wanted[i].path = paths[i];
    return wanted;
}

bool is_json(std::string_view text, size_t depth = JSON_MAX_DEPTH) {
    std::vector<JsonMember> none;
    return find_json_members(text, none, depth);
}

TEST(JsonReader, TakesOnlyJson) {
    struct Row {
        std::string text;
        bool valid;
    };
    std::vector<Row> rows = {
        {R"({})", true},
        {" \t\r\n[1, -0, 0.5, -1.5e+10, 2E-3, true, false, null, \"\", {}] \n", true},
        {R"({"a":{"b":[{"c":"d"}]},"e":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"})", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},  // UTF-8 of two, three and four bytes
        {"42", true},
        {"", false},
        {"   ", false},
        {"{} {}", false},                  // two values
        {"{}x", false},
        {R"({"a":1,})", false},            // a trailing comma
        {R"([1,])", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},               // names are strings
        {R"({"a":1)", false},              // cut short
        {R"(["a)", false},
        {R"(["\x"])", false},              // no such escape
        {R"(["\u12"])", false},
        {R"(["\ud83d"])", false},          // a lone high surrogate
        {R"(["\ud83d\u0041"])", false},    // a high surrogate with no low one
        {R"(["\ude00"])", false},          // a lone low surrogate
        {"[\"a\nb\"]", false},             // a raw control character
        {"[\"\xc3\"]", false},             // a torn UTF-8 sequence
        {"[\"\xc0\xaf\"]", false},         // an overlong form
        {"[\"\xed\xa0\x80\"]", false},     // an encoded surrogate
        {"[\"\xf4\x90\x80\x80\"]", false}, // past U+10FFFF
        {"[\"\xff\"]", false},
        {"[01]", false},                   // no leading zeros
        {"[1.]", false},
        {"[.5]", false},
        {"[1e]", false},
        {"[+1]", false},
        {"[-]", false},
        {"[tru]", false},
        {"[True]", false},
        {"[nul", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_json(row.text), row.valid) << row.text;
}

TEST(JsonReader, BoundsTheNesting) {
    std::string deep(64, '[');
    deep += std::string(64, ']');
    EXPECT_TRUE(is_json(deep));
    EXPECT_FALSE(is_json("[" + deep + "]"));
    EXPECT_FALSE(is_json(std::string(100000, '[')));  // refused without running out of stack
    EXPECT_TRUE(is_json(R"({"a":{"b":{}}})", 3));
    EXPECT_FALSE(is_json(R"({"a":{"b":{}}})", 2));
}

TEST(JsonReader, FindsMembersByTheirPath) {
    std::string text = R"({"process":{"args":["annotations","x"]},"annotations":{"k":"v\u0031","n":{"k":"inner"}},)"
                       R"("linux":{"seccomp":{"defaultAction":"SCMP_ACT_ERRNO"},"sysctl":{"k":"s"}}})";
    auto wanted = asking({{"annotations", "k"}, {"linux", "seccomp"}, {"annotations"}, {"annotations", "missing"},
                          {"k"}});
    ASSERT_TRUE(find_json_members(text, wanted));
    EXPECT_EQ(wanted[0].count, 1u);  // the "k" of other objects is another member
    EXPECT_EQ(wanted[0].kind, JsonKind::STRING);
    EXPECT_EQ(wanted[0].text, "v1");
    EXPECT_EQ(text.substr(wanted[0].begin, wanted[0].end - wanted[0].begin), R"("v\u0031")");
    EXPECT_EQ(wanted[1].kind, JsonKind::OBJECT);
    EXPECT_EQ(text.substr(wanted[1].begin, wanted[1].end - wanted[1].begin), R"({"defaultAction":"SCMP_ACT_ERRNO"})");
    EXPECT_EQ(wanted[2].count, 1u);
    EXPECT_EQ(text[wanted[2].begin], '{');
    EXPECT_EQ(text[wanted[2].end - 1], '}');
    EXPECT_EQ(wanted[3].count, 0u);
    EXPECT_EQ(wanted[4].count, 0u);
}

TEST(JsonReader, CountsEveryOccurrence) {
    // A name written with escapes is the same name; the first occurrence is the one kept.
    auto wanted = asking({{"a", "k"}});
    ASSERT_TRUE(find_json_members(R"({"a":{"k":1,"\u006b":2}})", wanted));
    EXPECT_EQ(wanted[0].count, 2u);
    EXPECT_EQ(wanted[0].kind, JsonKind::NUMBER);
    // A repeated object on the way counts too.
    ASSERT_TRUE(find_json_members(R"({"a":{"k":true},"b":[],"a":{"k":null}})", wanted));
    EXPECT_EQ(wanted[0].count, 2u);
    EXPECT_EQ(wanted[0].kind, JsonKind::LITERAL);
    // A text that only looks like the member inside a string is none.
    ASSERT_TRUE(find_json_members(R"({"x":"\",\"a\":{\"k\":1}","a":{}})", wanted));
    EXPECT_EQ(wanted[0].count, 0u);
    // The findings start over with every read.
    ASSERT_TRUE(find_json_members(R"({"a":{"k":[1]}})", wanted));
    EXPECT_EQ(wanted[0].count, 1u);
    EXPECT_EQ(wanted[0].kind, JsonKind::ARRAY);
    // A path that ends in a non-object finds nothing below it.
    auto deeper = asking({{"a", "k", "z"}});
    ASSERT_TRUE(find_json_members(R"({"a":{"k":"z"}})", deeper));
    EXPECT_EQ(deeper[0].count, 0u);
}

TEST(JsonReader, ReadsABoundedInteger) {
    struct Row {
        std::string text;
        std::optional<long long> value;
    };
    std::vector<Row> rows = {
        {R"({"process":{"oomScoreAdj":300}})", 300},
        {R"({"process":{"oomScoreAdj":-1000}})", -1000},
        {R"({"process":{"oomScoreAdj":0}})", 0},
        {R"({"process":{}})", std::nullopt},
        {R"({"process":{"oomScoreAdj":1001}})", std::nullopt},            // out of bounds
        {R"({"process":{"oomScoreAdj":-1001}})", std::nullopt},
        {R"({"process":{"oomScoreAdj":3.5}})", std::nullopt},             // not a whole number
        {R"({"process":{"oomScoreAdj":3e2}})", std::nullopt},
        {R"({"process":{"oomScoreAdj":"300"}})", std::nullopt},           // a string
        {R"({"process":{"oomScoreAdj":99999999999999999999999}})", std::nullopt},
        {R"({"process":{"oomScoreAdj":1,"oomScoreAdj":2}})", std::nullopt},  // twice
        {R"({"oomScoreAdj":300,"process":{}})", std::nullopt},            // elsewhere
        {R"({"process":{"oomScoreAdj":300})", std::nullopt},              // no JSON
    };
    for (const auto& row : rows)
        EXPECT_EQ(find_json_integer(row.text, {"process", "oomScoreAdj"}, -1000, 1000), row.value) << row.text;
}

}  // namespace
}  // namespace Torka::Containers
