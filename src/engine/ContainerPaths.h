#pragma once
#include <string>

namespace Torka::Containers {

// Every file and folder of one engine folder (its root), and the API and BuildKit sockets
// derived from it. Only `root` is stored; every other member is computed on each call, so
// environment changes (TORKA_ROOT, TORKA_CONTAINERS_VM, HOME, ...) show at once.
class ContainerPaths {
public:
    // `root` is made absolute against the current folder; ".", ".." and repeated or trailing
    // slashes are removed (a lone "/" stays).
    explicit ContainerPaths(const std::string& root);

    // The engine folder of $TORKA_CONTAINERS_ROOT when set and not empty, else default_root().
    static ContainerPaths current();
    // `<Paths::data()>/Containers`, absolute.
    static std::string default_root();
    // `<home>/.torka`: the folder of the default API socket.
    static std::string socket_folder();
    // `<user runtime folder>/torka`: where runtime sockets of VMs live.
    static std::string runtime_folder();
    // The BuildKit relay socket beside `socket`: its file name with every "docker" replaced by
    // "buildkit" when it holds "docker", else "buildkit.sock".
    static std::string buildkit_socket_for(const std::string& socket);
    // True when both `<folder>/vmlinuz` and `<folder>/root.ext4` exist.
    static bool has_vm_files(const std::string& folder);

    const std::string& root() const { return root_; }
    // False when TORKA_ROOT is set and not empty; else whether root is default_root().
    bool is_default() const;
    std::string enabled_key() const;
    // Default engine: `<home>/.torka/docker.sock`; others: `<runtime_folder>/docker-XXXXXXXX.sock`
    // with the first 8 hex digits of the SHA-256 of root.
    std::string socket() const;
    std::string buildkit_socket() const;
    std::string docker_host() const;  // "unix://" + socket()
    // $TORKA_CONTAINERS_VM made absolute when set and not empty, else `<root>/VM/3`.
    std::string vm() const;
    std::string vm_versions() const;
    int vm_files_version() const;  // the last component of vm() read as a base-10 integer
    std::string kernel() const;
    std::string root_disk() const;
    std::string data_disk() const;
    std::string blobs() const;
    std::string bundles() const;
    std::string logs() const;
    std::string transfers() const;
    std::string images() const;
    std::string state() const;
    std::string machine_identifier() const;
    std::string mac_address() const;
    std::string console_log() const;
    std::string settings() const;
    std::string lock_file() const;
    std::string engine_failure() const;
    std::string pending_removals() const;
    std::string disk_usage() const;
    std::string unsupported() const;
    std::string service_state() const;
    std::string test_docker_config() const;
    // `<Paths::logs()>/Containers.log` for the default engine, else `<root>/Containers.log`.
    std::string log() const;
    // True when root is the home folder or lies inside it.
    bool is_in_home() const;

    // `<root>/Blobs/<digest>` with every ":" replaced by "-". The caller passes a digest it has
    // checked ("sha256:" and hex digits); this function does not validate it.
    std::string blob(const std::string& digest) const;

    // Checks that root lies in the home folder (else DockerError 500) and makes root, Blobs,
    // Bundles, Logs and Transfers (mode 0700, with parents); the first that can't be made
    // throws std::system_error "<path> couldn't be made: <reason>".
    void prepare() const;

private:
    std::string in_root(const char* name) const;
    std::string root_;
};

}  // namespace Torka::Containers
