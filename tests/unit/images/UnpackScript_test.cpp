#include "images/UnpackScript.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

UnpackStep layer(size_t index, bool last, UnpackStep::Format format = UnpackStep::Format::GZIP) {
    UnpackStep step;
    step.root = "/data/images/0123456789abcdef01234567";
    step.index = index;
    step.last = last;
    step.blob = "/home/u/Blobs/sha256-" + std::to_string(index);
    step.format = format;
    return step;
}

}  // namespace

TEST(UnpackScript, IsOneLineThatMakesAndFinishesTheRoot) {
    std::string text = unpack_script({layer(0, false), layer(1, false), layer(2, true, UnpackStep::Format::ZSTD)});
    EXPECT_EQ(text.find('\n'), std::string::npos) << "a plain SH line, no Base64 detour";
    EXPECT_TRUE(text.starts_with("set -e; b='/data/images/0123456789abcdef01234567'; r=\"$b.tmp/rootfs\"; "
                                 "[ ! -e \"$b.tmp\" ] || rm -rf \"$b.tmp\"; [ ! -e \"$b\" ] || rm -rf \"$b\"; "
                                 "mkdir -p \"$r\"; "))
        << text;
    EXPECT_TRUE(has(text, "{ gzip -dc < '/home/u/Blobs/sha256-0' || : > \"$b.tmp/.failed-0\"; } | "
                          "vroot \"$r\" tar -x --numeric-owner -C /; "
                          "[ ! -e \"$b.tmp/.failed-0\" ] || "
                          "{ echo 'the layer could not be decompressed' >&2; exit 1; }"));
    EXPECT_TRUE(has(text, "{ zstd -dcq < '/home/u/Blobs/sha256-2' || : > \"$b.tmp/.failed-2\"; }"));
    // Each layer reports its end; the root is moved into place only after the last.
    auto done0 = text.find("echo '#torka-layer-done 0'; echo; echo");
    auto done1 = text.find("echo '#torka-layer-done 1'");
    auto moved = text.find("mv \"$b.tmp\" \"$b\"; : > \"$b/.complete\"; echo '#torka-layer-done 2'");
    ASSERT_NE(moved, std::string::npos) << text;
    EXPECT_LT(done0, done1);
    EXPECT_LT(done1, moved);
}

TEST(UnpackScript, LaterRunsFindTheirRootFirst) {
    std::string text = unpack_script({layer(1, true, UnpackStep::Format::PLAIN)});
    EXPECT_FALSE(has(text, "rm -rf \"$b\""));
    EXPECT_TRUE(has(text, "[ -d \"$r\" ] || { echo 'the layers below are gone from the VM' >&2; exit 1; }"));
    EXPECT_TRUE(has(text, "vroot \"$r\" tar -x --numeric-owner -C / < '/home/u/Blobs/sha256-1'"));
}

TEST(UnpackScript, RemovalsComeBeforeTheExtractionAndWhiteoutsAfter) {
    UnpackStep step = layer(1, false, UnpackStep::Format::PLAIN);
    step.blob = "/b/it's here";
    step.folders = "/t/1.folders";
    step.opaque = "/t/1.opaque";
    step.gone = "/t/1.gone";
    step.whiteouts = "/t/1.whiteouts";
    std::string text = unpack_script({step});
    auto folders = text.find("-maxdepth 0 ! -type d -delete");
    auto opaque = text.find("-mindepth 1 -delete");
    auto gone = text.find("rm -rf -- < '/t/1.gone'");
    auto extract = text.find("vroot \"$r\" tar -x --numeric-owner -C / < '/b/it'\\''s here'");
    auto whiteouts = text.find("rm -rf -- < '/t/1.whiteouts'");
    ASSERT_NE(extract, std::string::npos) << text;
    EXPECT_LT(folders, opaque);
    EXPECT_LT(opaque, gone);
    EXPECT_LT(gone, extract);
    EXPECT_LT(extract, whiteouts);
    EXPECT_NE(whiteouts, std::string::npos);
    EXPECT_TRUE(has(text, "xargs -0 -r -s 262144 sh -c 'vroot \"$0\" find \"$@\" -maxdepth 0 ! -type d -delete "
                          "2>\"$0.log\" || [ $? != 125 ] || { cat \"$0.log\" >&2; exit 1; }' \"$r\" < '/t/1.folders'"));
}

TEST(UnpackScript, AnImageWithoutLayersGetsAnEmptyRoot) {
    UnpackStep step;
    step.root = "/data/images/k";
    step.last = true;
    EXPECT_EQ(unpack_script({step}),
              "set -e; b='/data/images/k'; r=\"$b.tmp/rootfs\"; [ ! -e \"$b.tmp\" ] || rm -rf \"$b.tmp\"; "
              "[ ! -e \"$b\" ] || rm -rf \"$b\"; mkdir -p \"$r\"; [ ! -e \"$r.log\" ] || rm -f \"$r.log\"; "
              "mv \"$b.tmp\" \"$b\"; : > \"$b/.complete\"; echo '#torka-layer-done 0'; echo; echo");
}
