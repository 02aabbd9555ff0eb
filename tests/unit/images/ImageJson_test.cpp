/*
 * Checks the strict readers of ImageJson: numbers are truncated toward zero, lists and maps with a
 * value of the wrong type give nothing, and prefix and drop_first count UTF-8 characters, not
 * bytes.
 */
#include "images/ImageJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

TEST(ImageJson, StrictReaders) {
    EXPECT_EQ(ImageJson::int_value(Json(1.5e3)), 1500);
    EXPECT_EQ(ImageJson::int_value(Json(-2.9)), -2);
    EXPECT_EQ(ImageJson::int_value(Json("12")), std::nullopt);
    EXPECT_EQ(ImageJson::string_list(Json::array({"a", 1})), std::nullopt);
    EXPECT_EQ(ImageJson::string_list(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ImageJson::string_map(Json{{"a", "1"}, {"b", nullptr}}), std::nullopt);
    // Two characters take three bytes here, because é is the two bytes C3 A9.
    EXPECT_EQ(ImageJson::prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(ImageJson::drop_first("h\xC3\xA9llo", 2), "llo");
    EXPECT_EQ(ImageJson::prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace Torka::Containers
