#include "images/UnpackScript.h"

#include "base/Text.h"
#include "vm/ContainerAgent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

using namespace Torka::Containers;

namespace {

namespace fs = std::filesystem;

// Runs unpack scripts with the host's /bin/sh, gzip, zstd, tar and find. A stand-in
// `vroot` first on PATH runs its command with the root in place of "/": it puts the root
// in front of every absolute argument, which is what the real one achieves by a chroot.
// With FAIL_VROOT set, it fails as vroot itself does (status 125).
class UnpackRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("unpack-script-test-" + random_hex(6));
        fs::create_directories(folder / "bin");
        write(folder / "bin/vroot",
              "#!/bin/sh\n"
              "if [ -n \"$FAIL_VROOT\" ]; then echo 'vroot: the root is gone' >&2; exit 125; fi\n"
              "root=$1; shift; command=$1; shift\n"
              "for a; do case $a in /*) set -- \"$@\" \"$root$a\";; *) set -- \"$@\" \"$a\";; esac; shift; done\n"
              "exec \"$command\" \"$@\"\n");
        fs::permissions(folder / "bin/vroot", fs::perms::owner_all);
        root = (folder / "images/0123456789abcdef").string();
        fs::create_directories(folder / "images");
    }
    void TearDown() override { fs::remove_all(folder); }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A layer blob made by tar from a tree of `files` (path -> content; a path ending in
    // "/" is a folder), compressed as `format` asks.
    std::string blob(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                     UnpackStep::Format format = UnpackStep::Format::PLAIN) {
        fs::path tree = folder / ("tree-" + name);
        fs::create_directories(tree);
        for (auto& [path, content] : files) {
            if (path.ends_with("/")) fs::create_directories(tree / path);
            else write(tree / path, content);
        }
        std::string tar = (folder / (name + ".tar")).string();
        EXPECT_EQ(shell("tar -cf " + quote(tar) + " -C " + quote(tree.string()) + " ."), 0);
        std::string result = (folder / name).string();
        std::string tool = format == UnpackStep::Format::GZIP   ? "gzip -c"
                           : format == UnpackStep::Format::ZSTD ? "zstd -qc"
                                                                : "cat";
        EXPECT_EQ(shell(tool + " < " + quote(tar) + " > " + quote(result)), 0);
        return result;
    }

    // A list file of NUL-separated paths, as the host writes them.
    std::string list(const std::string& name, const std::vector<std::string>& paths) {
        std::string text;
        for (auto& path : paths) text += path + '\0';
        write(folder / name, text);
        return (folder / name).string();
    }

    UnpackStep layer(size_t index, bool last, const std::string& blob_path,
                     UnpackStep::Format format = UnpackStep::Format::PLAIN) {
        UnpackStep step;
        step.root = root;
        step.index = index;
        step.last = last;
        step.blob = blob_path;
        step.format = format;
        return step;
    }

    // Runs the script; its exit status, with standard output and error in `output`.
    int run(const std::vector<UnpackStep>& steps, const std::string& environment = "") {
        std::string script = unpack_script(steps);
        EXPECT_EQ(script.find('\n'), std::string::npos) << "it travels as one plain SH line";
        write(folder / "script", script);
        std::string out = (folder / "output").string();
        int status = shell(environment + " PATH=" + quote((folder / "bin").string()) + ":\"$PATH\" /bin/sh " +
                           quote((folder / "script").string()) + " > " + quote(out) + " 2>&1");
        std::ifstream in(out, std::ios::binary);
        output.assign(std::istreambuf_iterator<char>(in), {});
        return status;
    }

    static std::string quote(const std::string& text) { return ContainerAgent::quote(text); }
    static int shell(const std::string& line) {
        int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string read(const std::string& relative) {
        std::ifstream in(root + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

    fs::path folder;
    std::string root;
    std::string output;
};

// One exact text, so that a change of the line the guest runs is seen in review.
TEST(UnpackScript, AnImageWithoutLayersGetsAnEmptyRoot) {
    UnpackStep step;
    step.root = "/data/images/k";
    step.last = true;
    EXPECT_EQ(unpack_script({step}),
              "set -e; b='/data/images/k'; r=\"$b.tmp/rootfs\"; [ ! -e \"$b.tmp\" ] || rm -rf \"$b.tmp\"; "
              "[ ! -e \"$b\" ] || rm -rf \"$b\"; mkdir -p \"$r\"; [ ! -e \"$r.log\" ] || rm -f \"$r.log\"; "
              "sync -f \"$b.tmp\"; mv \"$b.tmp\" \"$b\"; : > \"$b/.complete\"; sync -f \"$b\"; "
              "echo '#torka-layer-done 0'; echo; echo");
}

TEST_F(UnpackRun, LayersOfEachFormatMakeAndFinishTheRoot) {
    // Leftovers of an earlier attempt are cleared by the first layer.
    write(root + ".tmp/rootfs/stale", "old");
    write(root + "/stale", "old");
    std::vector<UnpackStep> steps = {
        layer(0, false, blob("l0", {{"etc/a", "zero"}, {"etc/b", "zero"}}, UnpackStep::Format::GZIP),
              UnpackStep::Format::GZIP),
        layer(1, false, blob("l1", {{"etc/b", "one"}})),
        layer(2, true, blob("l2", {{"usr/c", "two"}}, UnpackStep::Format::ZSTD), UnpackStep::Format::ZSTD),
    };
    ASSERT_EQ(run(steps), 0) << output;
    EXPECT_EQ(read("rootfs/etc/a"), "zero");
    EXPECT_EQ(read("rootfs/etc/b"), "one");
    EXPECT_EQ(read("rootfs/usr/c"), "two");
    EXPECT_TRUE(exists(root + "/.complete"));
    EXPECT_FALSE(exists(root + "/rootfs/stale"));
    EXPECT_FALSE(exists(root + "/stale"));
    EXPECT_FALSE(exists(root + ".tmp"));
    // Each layer reports its end on a line of its own, followed by two empty lines.
    EXPECT_EQ(output,
              "#torka-layer-done 0\n\n\n"
              "#torka-layer-done 1\n\n\n"
              "#torka-layer-done 2\n\n\n");
}

TEST_F(UnpackRun, OnlyTheLastLayerFinishesTheRoot) {
    ASSERT_EQ(run({layer(0, false, blob("l0", {{"a", "0"}}))}), 0) << output;
    EXPECT_FALSE(exists(root));
    EXPECT_FALSE(exists(root + ".tmp/.complete"));
    // A later run finds the root where the first left it.
    ASSERT_EQ(run({layer(1, true, blob("l1", {{"b", "1"}}))}), 0) << output;
    EXPECT_EQ(read("rootfs/a"), "0");
    EXPECT_EQ(read("rootfs/b"), "1");
    EXPECT_TRUE(exists(root + "/.complete"));
    EXPECT_EQ(output, "#torka-layer-done 1\n\n\n");
}

TEST_F(UnpackRun, LaterRunsFailWhenTheLayersBelowAreGone) {
    write(root + "/rootfs/finished", "an older finished root stays");
    EXPECT_NE(run({layer(1, true, blob("l1", {{"b", "1"}}))}), 0);
    EXPECT_EQ(output, "the layers below are gone from the VM\n");
    EXPECT_TRUE(exists(root + "/rootfs/finished"));
}

// A stream whose end is cut off: tar has taken the whole archive, only the decompressor
// sees the fault. The unpack still stops.
TEST_F(UnpackRun, ALayerThatCantBeDecompressedStopsTheUnpack) {
    for (auto format : {UnpackStep::Format::GZIP, UnpackStep::Format::ZSTD}) {
        std::string whole = blob("l0", {{"a", "0"}}, format);
        fs::resize_file(whole, fs::file_size(whole) - 4);
        EXPECT_NE(run({layer(0, true, whole, format)}), 0);
        EXPECT_NE(output.find("the layer could not be decompressed\n"), std::string::npos) << output;
        EXPECT_EQ(output.find(LAYER_DONE), std::string::npos) << output;
        EXPECT_FALSE(exists(root));
    }
}

// What tar can't replace by itself is removed before the extraction; the layer's own
// whiteout files after it.
TEST_F(UnpackRun, RemovalsComeBeforeTheExtractionAndWhiteoutsAfter) {
    ASSERT_EQ(run({layer(0, false, blob("l0", {{"was-file", "a file where a folder comes"},
                                               {"opaque/old", "x"},
                                               {"opaque/sub/old", "x"},
                                               {"gone/deep/file", "x"},
                                               {"kept", "x"}}))}),
              0)
        << output;
    UnpackStep step = layer(1, true, blob("it's here", {{"was-file/inside", "new"},
                                                        {"opaque/new", "new"},
                                                        {".wh.gone", ""},
                                                        {"opaque/.wh..wh..opq", ""}}));
    step.folders = list("folders", {"/was-file", "/not-there"});
    step.opaque = list("opaque", {"/opaque"});
    step.gone = list("gone", {"/gone"});
    step.whiteouts = list("whiteouts", {"/.wh.gone", "/opaque/.wh..wh..opq"});
    ASSERT_EQ(run({step}), 0) << output;
    EXPECT_EQ(read("rootfs/was-file/inside"), "new");
    EXPECT_EQ(read("rootfs/opaque/new"), "new");
    EXPECT_FALSE(exists(root + "/rootfs/opaque/old"));
    EXPECT_FALSE(exists(root + "/rootfs/opaque/sub"));
    EXPECT_FALSE(exists(root + "/rootfs/gone"));
    EXPECT_FALSE(exists(root + "/rootfs/.wh.gone"));
    EXPECT_FALSE(exists(root + "/rootfs/opaque/.wh..wh..opq"));
    EXPECT_EQ(read("rootfs/kept"), "x");
}

// Lists longer than one command line go in several batches; every path of them is handled.
TEST_F(UnpackRun, LongListsAreHandledWhole) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> non_folders, gone;
    for (int i = 0; i < 16000; i++) {
        std::string name = "many/a-rather-long-file-name-" + std::to_string(i);
        files.push_back({name, ""});
        (i % 2 ? gone : non_folders).push_back("/" + name);
    }
    ASSERT_EQ(run({layer(0, false, blob("l0", files))}), 0) << output;
    UnpackStep step = layer(1, true, blob("l1", {{"other", "x"}}));
    step.folders = list("folders", non_folders);
    step.gone = list("gone", gone);
    ASSERT_EQ(run({step}), 0) << output;
    EXPECT_TRUE(fs::is_empty(root + "/rootfs/many"));
}

// A failure of vroot itself stops the unpack and shows what it said; a path that is
// already gone is no failure (above).
TEST_F(UnpackRun, AFailingVrootStopsTheUnpack) {
    ASSERT_EQ(run({layer(0, false, blob("l0", {{"a", "0"}}))}), 0) << output;
    UnpackStep step = layer(1, true, blob("l1", {{"b", "1"}}));
    step.folders = list("folders", {"/a"});
    EXPECT_NE(run({step}, "FAIL_VROOT=1"), 0);
    EXPECT_EQ(output, "vroot: the root is gone\n");
    EXPECT_FALSE(exists(root));
}

}  // namespace
