/*
 * Checks DockerVolume's static checks and its two JSON forms. It covers name validation and its
 * 400 error, matching against list filters, and the stored record with its round trip, defaults
 * and refusals. It also covers the API form and the local driver options the VM can apply. Each
 * table row is checked on its own, with the row's input in the failure message.
 */
#include "volumes/DockerVolume.h"

#include "base/DockerError.h"
#include "base/Time.h"

#include <gtest/gtest.h>

#include <optional>

namespace Torka::Containers {
namespace {

// Valid names start with a letter or digit, continue with letters, digits, "_", "." or "-", and
// are at least two characters long. Control bytes, a trailing newline, an embedded NUL and
// non-ASCII bytes all fail.
TEST(DockerVolume, NameCheck) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"ab", true},
        {"v1", true},
        {"0x", true},
        {"My_vol.2-b", true},
        {std::string(64, 'f'), true},  // an anonymous volume's name
        {"", false},
        {"a", false},                  // one character
        {"_a", false},
        {".a", false},
        {"-a", false},
        {"..", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"ab\n", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a/b", false},
        {"a:b", false},
        {"a'b", false},
        {"a$b", false},
        {"\xc3\xa4x", false},
        {"x\xc3\xa4", false},
    };
    for (auto& c : cases) {
        // The brackets make spaces and trailing characters visible in a failure message.
        EXPECT_EQ(DockerVolume::is_valid_name(c.name), c.valid) << "[" << c.name << "]";
        if (c.valid) {
            EXPECT_NO_THROW(DockerVolume::check(c.name));
            continue;
        }
        // An invalid name must raise DockerError with status 400. ADD_FAILURE rather than FAIL
        // keeps the loop going over the remaining rows.
        try {
            DockerVolume::check(c.name);
            ADD_FAILURE() << "accepted [" << c.name << "]";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
        }
    }
}

TEST(DockerVolume, NameCheckMessage) {
    try {
        DockerVolume::check("a b");
        FAIL();
    } catch (const DockerError& error) {
        EXPECT_STREQ(error.what(),
                     "create a b: \"a b\" includes invalid characters for a local volume name, only "
                     "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed. If you intended to pass a host directory, use "
                     "absolute path");
    }
}

// Each filter name is a condition, and all of them must hold. name matches a substring of any
// listed value, so {"zzz","data"} matches "web-data". driver needs "local" among its values. label
// needs every entry, "key" for presence or "key=value" for equality, so "tier=" matches the empty
// value. dangling true or 1 means not in use, false or 0 means in use. An empty list fails name
// and driver but sets no condition for dangling.
TEST(DockerVolume, Filters) {
    DockerVolume volume("web-data", {{"env", "prod"}, {"tier", ""}}, false);
    struct Case {
        Filters filters;
        bool in_use;
        bool expected;
    } cases[] = {
        {{}, false, true},
        {{}, true, true},
        {{{"name", {"web"}}}, false, true},
        {{{"name", {"zzz", "data"}}}, false, true},
        {{{"name", {"zzz"}}}, false, false},
        {{{"name", {}}}, false, false},
        {{{"dangling", {"true"}}}, false, true},
        {{{"dangling", {"true"}}}, true, false},
        {{{"dangling", {"1"}}}, false, true},
        {{{"dangling", {"false"}}}, false, false},
        {{{"dangling", {"false"}}}, true, true},
        {{{"dangling", {"0"}}}, true, true},
        {{{"dangling", {"false", "true"}}}, true, true},  // only the first value counts
        {{{"dangling", {}}}, true, true},                 // an empty list is no condition
        {{{"driver", {"local"}}}, false, true},
        {{{"driver", {"other", "local"}}}, false, true},
        {{{"driver", {"other"}}}, false, false},
        {{{"driver", {}}}, false, false},
        {{{"label", {"env"}}}, false, true},
        {{{"label", {"env=prod"}}}, false, true},
        {{{"label", {"env=dev"}}}, false, false},
        {{{"label", {"env", "tier="}}}, false, true},
        {{{"label", {"env", "missing"}}}, false, false},
        {{{"other", {"x"}}}, false, true},  // names it doesn't know are ignored
        {{{"name", {"web"}}, {"label", {"env=dev"}}}, false, false},
        {{{"name", {"web"}}, {"dangling", {"true"}}, {"driver", {"local"}}, {"label", {"env=prod"}}}, false, true},
    };
    int row = 0;
    for (auto& c : cases) {
        EXPECT_EQ(volume.matches(c.filters, c.in_use), c.expected) << "row " << row;
        row++;
    }
}

TEST(DockerVolume, RecordRoundTrip) {
    // The value ends in 000 µs, a whole number of milliseconds, so the round trip through the
    // API's time text returns it unchanged.
    int64_t created = 1700000000123000;  // milliseconds survive the API's time form
    DockerVolume volume("data", {{"z", "1"}, {"a", "2"}}, true, created);
    Json record = volume.record();
    // Labels come out in key order, although they were given with z first.
    EXPECT_EQ(record.dump(),
              R"({"Name":"data","Labels":{"a":"2","z":"1"},"CreatedAt":"2023-11-14T22:13:20.123Z","Anonymous":true})");

    auto back = DockerVolume::from_record(Json::parse(record.dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "data");
    EXPECT_EQ(back->labels(), volume.labels());
    EXPECT_EQ(back->created(), created);
    EXPECT_TRUE(back->anonymous());
    // Comparing whole records, not only fields, checks that nothing is added or dropped on the way
    // back.
    EXPECT_EQ(back->record(), record);
}

TEST(DockerVolume, RecordDefaultsAndRefusals) {
    int64_t before = real_time_us();
    auto minimal = DockerVolume::from_record(Json::parse(R"({"Name":"v1","CreatedAt":"yesterday"})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->labels().empty());
    EXPECT_FALSE(minimal->anonymous());
    // An unreadable CreatedAt loads as the current time, so it is at least the time taken before
    // the call.
    EXPECT_GE(minimal->created(), before);  // unreadable time: now

    auto mixed = DockerVolume::from_record(Json::parse(R"({"Name":"v1","Labels":{"a":"1","n":2}})"));
    ASSERT_TRUE(mixed);
    // A label with a non-string value is dropped, not the whole record.
    EXPECT_EQ(mixed->labels(), (Labels{{"a", "1"}}));

    // A record is refused when it has no string Name, or when its name fails the name check: one
    // character, a space, path segments or a newline.
    for (const char* text : {R"({})", R"({"Name":7})", R"({"Name":"a"})", R"({"Name":"a b"})",
                             R"({"Name":"../../etc"})", R"({"Name":"x\ny"})"})
        EXPECT_FALSE(DockerVolume::from_record(Json::parse(text))) << text;
}

TEST(DockerVolume, ApiForm) {
    DockerVolume volume("v1", {{"b", "2"}, {"a", "1"}}, false, 0);
    // Mountpoint is the volume's folder plus /_data. Created time 0 prints as the Unix epoch with
    // milliseconds, and Options is null when there are none.
    EXPECT_EQ(volume.json().dump(),
              R"({"Name":"v1","Driver":"local","Mountpoint":"/data/volumes/v1/_data","Labels":{"a":"1","b":"2"},)"
              R"("Scope":"local","CreatedAt":"1970-01-01T00:00:00.000Z","Options":null})");
    // Given a size and a reference count, the API form gains UsageData.
    Json measured = volume.json(4096, 2);
    EXPECT_EQ(measured["UsageData"].dump(), R"({"Size":4096,"RefCount":2})");
    EXPECT_EQ(volume.folder(), "/data/volumes/v1");
}

// Driver options as the local driver reads them, and what the VM can apply of them.
TEST(DockerVolume, DriverOptions) {
    struct Case {
        Labels options;
        std::string error;                  // empty: accepted
        std::optional<std::string> device = std::nullopt;  // the bind's host folder
        bool read_only = false;
    } cases[] = {
        {{}, "", std::nullopt},
        {{{"type", "none"}, {"o", "bind"}, {"device", "/home/u/d"}}, "", "/home/u/d"},
        {{{"type", "none"}, {"o", "rbind,ro"}, {"device", "/home/u/d"}}, "", "/home/u/d", true},
        {{{"type", "none"}, {"o", "ro,bind,,rw"}, {"device", "/x"}}, "", "/x", true},
        {{{"colour", "red"}}, "invalid option key: \"colour\""},
        {{{"size", "10G"}}, "quota size requested but no quota support"},
        {{{"type", "none"}}, "missing required option: \"device\""},
        {{{"device", "/x"}}, "missing required option: \"type\""},
        {{{"o", "bind"}}, "missing required option: \"type\""},
        {{{"type", "nfs"}, {"o", "addr=10.0.0.1"}, {"device", ":/export"}},
         "invalid volume options type=nfs: Torka's container VM can only bind a folder of the host into a volume "
         "(type=none, o=bind, device=<absolute path of a folder shared with the VM>)"},
        {{{"type", "tmpfs"}, {"device", "tmpfs"}}, "invalid volume options type=tmpfs: Torka's container VM can only "
                                                   "bind a folder of the host into a volume (type=none, o=bind, "
                                                   "device=<absolute path of a folder shared with the VM>)"},
        {{{"type", "none"}, {"device", "/x"}}, "invalid volume options type=none: Torka's container VM can only bind "
                                               "a folder of the host into a volume (type=none, o=bind, "
                                               "device=<absolute path of a folder shared with the VM>)"},
        {{{"type", "none"}, {"o", "bind,nosuid"}, {"device", "/x"}},
         "invalid volume option o=\"nosuid\": a bind volume takes bind, rbind, ro and rw"},
        {{{"type", "none"}, {"o", "bind"}, {"device", "relative/dir"}},
         "invalid volume option device=\"relative/dir\": a bind needs the absolute path of a host folder"},
    };
    // A row with an error expects DockerError 400 with exactly that text. Refused are unknown
    // keys, a size, a missing device or type (type is reported when both are missing), any form
    // but type none with bind, o entries other than bind, rbind, ro and rw, and a relative device.
    // "ro,bind,,rw" is accepted and read-only: the empty entry is skipped and the earlier ro still
    // holds.
    for (auto& c : cases) {
        SCOPED_TRACE(JsonData::map_object(c.options).dump());
        try {
            DockerVolume::check_options(c.options);
            EXPECT_EQ(c.error, "");
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.what(), c.error);
            continue;
        }
        // Accepted options only: the bind folder is the device value, and there is none without
        // options.
        EXPECT_EQ(DockerVolume::bind_device_of(c.options), c.device);
        EXPECT_EQ(DockerVolume::is_read_only(c.options), c.read_only);
    }
}

TEST(DockerVolume, OptionsAreRecordedAndShown) {
    Labels options = {{"type", "none"}, {"o", "bind"}, {"device", "/home/u/d"}};
    DockerVolume volume("bound", {}, false, 0, options);
    EXPECT_EQ(volume.bind_device(), "/home/u/d");
    // Options show in key order in the API form, and the record stores the same object.
    EXPECT_EQ(volume.json()["Options"].dump(), R"({"device":"/home/u/d","o":"bind","type":"none"})");
    Json record = volume.record();
    EXPECT_EQ(record["Options"], volume.json()["Options"]);
    auto back = DockerVolume::from_record(Json::parse(record.dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->options(), options);
    EXPECT_EQ(back->record(), record);

    // A record edited to options the VM can't apply loads as a plain volume.
    record["Options"] = Json{{"type", "nfs"}, {"device", ":/export"}};
    // A stored record whose options the VM can't apply isn't refused: the volume loads with no
    // options and no bind folder.
    auto plain = DockerVolume::from_record(record);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->options().empty());
    EXPECT_FALSE(plain->bind_device());
    EXPECT_TRUE(plain->json()["Options"].is_null());
}

}  // namespace
}  // namespace Torka::Containers
