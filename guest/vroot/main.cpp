// main.cpp
// vroot: runs a command with a folder as its file system root.
//
//   vroot [-b|-r|-o|-B|-R SOURCE SUBPATH TARGET | -e TARGET]... ROOT COMMAND [ARGS...]
//
// Each binding mounts SOURCE (or SUBPATH inside it; "", "." and "-" mean
// none) at TARGET inside ROOT, in a mount namespace of its own, so nothing
// is left behind: "-b" read-write, "-r" read-only, "-o" read-write when it
// can be made and silently left out otherwise (the network files, whose
// owner may be gone). SUBPATH is resolved inside SOURCE as if it were "/".
// "-B" and "-R" (read-write, read-only) bind a folder of a share: SOURCE is
// the share's root and SUBPATH is reached beneath it without following any
// symbolic link or crossing a mount, as a container's start does. "-e" lays
// an empty read-only file system over TARGET (the engine's folders inside a
// bind). Targets are made when missing, as a folder for a folder source and
// an empty file otherwise, and resolved inside ROOT, so a symbolic link in
// the root can't send a mount outside it. Bindings are made in order.
//
// COMMAND is a tool of the VM, not of the root: the VM's statically linked
// BusyBox (TORKA_VROOT_BUSYBOX, else /bin/busybox.static and the usual
// places) runs it as an applet after the chroot, so it works in an empty or
// foreign root and never runs the root's own programs with the VM's
// privileges. `find` with -delete, which BusyBox lacks, runs built in. A
// program of the root is never run: roots are images, and their programs
// would run as the VM's root outside any container. So a COMMAND holding a
// "/", or any command other than the built-in `find` when no static BusyBox
// is found, is a failure of vroot.
//
// Exit status: the command's; 125 when vroot itself fails (also for a
// command it won't run); 126 when the command can't be run; 127 when it
// isn't found.
#include "Bindings.h"
#include "DeletingFind.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace Torka::Containers;

namespace {

constexpr int FAILED = 125;

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "vroot: %s\n", message.c_str());
    exit(FAILED);
}

// True for an ELF executable without a program interpreter: it runs in any
// root, needing no libraries from it.
bool statically_linked(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Elf64_Ehdr header;
    bool result = false;
    if (pread(fd, &header, sizeof header, 0) == sizeof header && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum < 256) {
        result = true;
        for (int i = 0; i < header.e_phnum; i++) {
            Elf64_Phdr program;
            if (pread(fd, &program, sizeof program, header.e_phoff + i * sizeof program) != sizeof program) {
                result = false;
                break;
            }
            if (program.p_type == PT_INTERP) {
                result = false;
                break;
            }
        }
    }
    close(fd);
    return result;
}

// The VM's static BusyBox, opened before the chroot hides it; -1 when none.
int open_busybox() {
    if (const char* chosen = getenv("TORKA_VROOT_BUSYBOX"); chosen && *chosen)
        return open(chosen, O_PATH | O_CLOEXEC);
    for (const char* candidate : {"/bin/busybox.static", "/usr/bin/busybox.static", "/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"})
        if (access(candidate, X_OK) == 0 && statically_linked(candidate)) return open(candidate, O_PATH | O_CLOEXEC);
    return -1;
}

[[noreturn]] void usage() {
    fail("usage: vroot [-b|-r|-o|-B|-R SOURCE SUBPATH TARGET | -e TARGET]... ROOT COMMAND [ARGS...]");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Binding> bindings;
    int i = 1;
    auto is_binding = [](const char* word) {
        return word[0] == '-' && word[1] != '\0' && strchr("broBR", word[1]) && word[2] == '\0';
    };
    while (i < argc && (is_binding(argv[i]) || strcmp(argv[i], "-e") == 0)) {
        if (strcmp(argv[i], "-e") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') usage();
            Binding cover;
            cover.kind = 'e';
            cover.target = argv[i + 1];
            bindings.push_back(cover);
            i += 2;
            continue;
        }
        if (i + 3 >= argc) usage();
        Binding binding;
        binding.kind = argv[i][1];
        binding.source = argv[i + 1];
        binding.subpath = argv[i + 2];
        binding.target = argv[i + 3];
        if (binding.source.empty() || binding.target.empty()) usage();
        bindings.push_back(binding);
        i += 4;
    }
    if (i + 1 >= argc) usage();
    const char* root = argv[i];
    std::vector<std::string> command(argv + i + 1, argv + argc);

    if (!bindings.empty()) {
        // The mounts live in a namespace of their own, which ends with the
        // command; nothing propagates back to the VM's mounts.
        if (unshare(CLONE_NEWNS) != 0) fail(std::string("a mount namespace couldn't be made: ") + strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail(std::string("the mounts couldn't be made private: ") + strerror(errno));
    }
    // Opened only now: a descriptor from before unshare() would point into
    // the VM's own mount namespace.
    int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) fail(std::string(root) + ": " + strerror(errno));
    for (const auto& binding : bindings) {
        std::string error = make_binding(root_fd, binding);
        if (!error.empty()) fail(error);
    }

    if (command[0].find('/') != std::string::npos)
        fail(command[0] + ": a program of the root is never run; name a tool of the VM");
    int busybox = open_busybox();
    if (fchdir(root_fd) != 0 || chroot(".") != 0 || chdir("/") != 0)
        fail(std::string(root) + " can't become the root: " + strerror(errno));
    close(root_fd);

    if (command[0] == "find") {
        if (auto status = run_deleting_find(std::vector<std::string>(command.begin() + 1, command.end()))) return *status;
    }
    if (busybox < 0) fail(command[0] + ": the VM has no statically linked BusyBox to run it with");
    std::vector<char*> words;
    for (auto& word : command) words.push_back(word.data());
    words.push_back(nullptr);
    syscall(SYS_execveat, busybox, "", words.data(), environ, AT_EMPTY_PATH);
    int error = errno;
    fprintf(stderr, "vroot: %s: %s\n", command[0].c_str(), strerror(error));
    return error == ENOENT ? 127 : 126;
}
