/*
 * Tests how the engine picks a certificate bundle. search walks candidate paths in order, skips
 * missing paths and folders without logging, logs a line for each file that exists but fails to
 * load, and returns the first that loads. database() must pick the bundle the test finds by
 * applying path_exists and load_error to bundle_paths, and must return the same answer on a second
 * call. Log output goes to the temp folder around each search and is restored afterwards.
 */
#include "engine/EngineTls.h"

#include <cstdlib>

#include "engine/EngineLog.h"
#include "engine/Paths.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::TempFolder;

// The first certificate of the system bundle, as a known-good PEM file.
std::optional<std::string> one_certificate() {
    // Takes the text from the first BEGIN marker to the end of the first END line, giving one PEM
    // certificate. If either marker is missing, there is nothing to copy.
    std::string bundle = Testing::read_text("/etc/ssl/certs/ca-certificates.crt");
    const std::string end = "-----END CERTIFICATE-----\n";
    auto begin = bundle.find("-----BEGIN CERTIFICATE-----");
    auto stop = bundle.find(end);
    if (begin == std::string::npos || stop == std::string::npos) return std::nullopt;
    return bundle.substr(begin, stop + end.size() - begin);
}

TEST(EngineTls, SearchKeepsTheFirstBundleThatLoads) {
    auto certificate = one_certificate();
    if (!certificate) GTEST_SKIP() << "no system certificate bundle to copy from";
    TempFolder folder;
    Testing::write_text(folder / "empty.pem", "");
    Testing::write_text(folder / "garbage.pem", "not a certificate\n");
    Testing::write_text(folder / "broken.pem",
                        "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n");
    Testing::write_text(folder / "good.pem", *certificate);
    Testing::write_text(folder / "second.pem", *certificate + *certificate);
    ASSERT_EQ(::mkdir((folder / "folder.pem").c_str(), 0700), 0);

    EngineLog::redirect(folder / "engine.log");
    auto found = EngineTls::search({folder / "missing.pem", folder / "folder.pem", folder / "empty.pem",
                                    folder / "garbage.pem", folder / "broken.pem", folder / "good.pem",
                                    folder / "second.pem"});
    EngineLog::restore_standard_output();
    EXPECT_EQ(found, folder / "good.pem");

    std::string log = Testing::read_text(folder / "engine.log");
    for (auto* name : {"empty.pem", "garbage.pem", "broken.pem"})
        EXPECT_NE(log.find("This PC's certificates at " + folder / name + " can't be read: "), std::string::npos)
            << name << "\n" << log;
    // Missing paths and folders are skipped silently; the search stops at the first good bundle.
    for (auto* name : {"missing.pem", "folder.pem", "good.pem", "second.pem"})
        EXPECT_EQ(log.find(folder / name), std::string::npos) << name << "\n" << log;
}

TEST(EngineTls, SearchOfNothingUsableGivesNone) {
    TempFolder folder;
    Testing::write_text(folder / "garbage.pem", "nothing");
    EngineLog::redirect(folder / "engine.log");
    EXPECT_FALSE(EngineTls::search({folder / "garbage.pem", folder / "missing.pem"}));
    // An empty candidate list gives no result rather than failing.
    EXPECT_FALSE(EngineTls::search({}));
    EngineLog::restore_standard_output();
}

TEST(EngineTls, LoadErrorOfAnUnreadableFile) {
    EXPECT_EQ(EngineTls::load_error("/no/such/bundle.pem"), "No such file or directory");
}

TEST(EngineTls, DatabaseIsTheSystemBundleAndStaysTheSame) {
    // The expectation applies the selection rule independently: the first listed path that exists
    // and loads without error.
    std::optional<std::string> expected;
    for (auto& path : EngineTls::bundle_paths())
        if (!expected && path_exists(path) && !EngineTls::load_error(path)) expected = path;
    auto first = EngineTls::database();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(EngineTls::database(), first);
    EXPECT_EQ(EngineTls::bundle_paths().front(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(EngineTls, ProgramModulesLeaveTheEnvironmentAloneWithoutAModuleFolder) {
    // The test program has no lib/gio folder two levels up holding the TLS module.
    ::setenv("GIO_MODULE_DIR", "/kept", 1);
    // The variable is set beforehand so the check can see that the call leaves an existing value
    // alone. The variable is removed afterwards so later tests start without it.
    EngineTls::use_program_modules();
    EXPECT_STREQ(std::getenv("GIO_MODULE_DIR"), "/kept");
    ::unsetenv("GIO_MODULE_DIR");
}

}  // namespace
}  // namespace Torka::Containers
