// POST /containers/create: every check of the request body, in order, with Docker's
// messages, before anything is made; then the container is made, stored and saved.
#include "base/DockerError.h"
#include "base/Text.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "containers/OciSpec.h"
#include "engine/EngineProcess.h"
#include "images/ImageName.h"
#include "images/ImageStore.h"
#include "images/Platform.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkRegistry.h"
#include "volumes/DockerVolume.h"
#include "volumes/VolumeRegistry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace Torka::Containers {

namespace {

const char* const LOG_DRIVERS[] = {"json-file", "local",  "none",    "syslog",  "journald",  "gelf",
                                   "fluentd",   "awslogs", "splunk", "gcplogs", "logentries"};

bool is_builtin_mode(const std::string& mode) {
    return mode == "default" || mode == "bridge" || mode == "host" || mode == "none" || mode.starts_with("container:");
}

// A text as Go's %q shows it: in double quotes, with quotes, backslashes and every
// byte outside printable ASCII escaped, so no client text can break a message apart.
std::string go_quoted(std::string_view text) {
    std::string out = "\"";
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A port number of 1 to 5 decimal digits within 0 ... 65535.
bool is_port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

// "N" or "N-M" with both numbers ports, the empty text when `empty_ok`.
bool is_port_range(std::string_view text, bool empty_ok) {
    if (text.empty()) return empty_ok;
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return is_port_number(text);
    return is_port_number(text.substr(0, dash)) && is_port_number(text.substr(dash + 1));
}

// The port part of a port key ("80/tcp" -> "80").
std::string_view port_of_key(std::string_view key) { return key.substr(0, key.find('/')); }

void check_ports(const Json& host, const Json& body) {
    auto refuse = [](std::string_view text) {
        throw DockerError(400, "invalid port specification: " + go_quoted(text) +
                                   ": ports are whole numbers from 0 to 65535");
    };
    if (auto* bindings = JsonData::object_of(host, "PortBindings"))
        for (auto& [key, value] : bindings->items()) {
            if (!is_port_range(port_of_key(key), false)) refuse(port_of_key(key));
            if (!value.is_array()) continue;
            for (auto& binding : value) {
                std::string host_port = strip(JsonData::string_of(binding, "HostPort"));
                if (!is_port_range(host_port, true)) refuse(host_port);
            }
        }
    if (auto* exposed = JsonData::object_of(body, "ExposedPorts"))
        for (auto& [key, value] : exposed->items())
            if (!is_port_range(port_of_key(key), false)) refuse(port_of_key(key));
}

}  // namespace

void ContainerRegistry::check_isolation(const Json& host) {
    std::string isolation = JsonData::string_of(host, "Isolation");
    // Namespaces are the only isolation there is on Linux; "default" names them.
    if (!isolation.empty() && lowercase(isolation) != "default")
        throw DockerError(400, "invalid isolation (" + isolation + "): linux only supports 'default'");
}

void ContainerRegistry::check_realtime(const Json& host) {
    // The VM's kernel runs cgroup v2 only, which has no real-time group scheduling (no
    // cpu.rt_runtime_us or cpu.rt_period_us): a real-time budget can't be given to a
    // container, so one that asks for it is refused rather than run without it. Zero
    // (what clients send when nothing was asked) is no request.
    auto positive = [&](const char* member) {
        auto found = host.find(member);
        if (found == host.end()) return false;
        auto value = integer_value(*found);
        return value && *value > 0;
    };
    if (positive("CpuRealtimePeriod")) throw DockerError(400, "Your kernel does not support cgroup cpu real-time period");
    if (positive("CpuRealtimeRuntime"))
        throw DockerError(400, "Your kernel does not support cgroup cpu real-time runtime");
}

void ContainerRegistry::check_volume_options(const Json& entry) {
    // The same checks as the making of the volume, before the container is stored: the
    // options always, the folder only for a volume this create makes (one that exists
    // keeps its own options).
    Labels options = ContainerMounts::volume_driver_options(entry);
    DockerVolume::check_options(options);
    std::string name = JsonData::string_of(entry, "Source");
    if (auto device = DockerVolume::bind_device_of(options); device && (name.empty() || !volumes_.find(name)))
        ContainerMounts::check_bind_source(*device, engine_.paths(), false);
}

void ContainerRegistry::check_restart_policy(const Json& host) {
    auto* policy = JsonData::object_of(host, "RestartPolicy");
    if (!policy) return;
    std::string name = JsonData::string_of(*policy, "Name");
    int64_t count = 0;
    if (auto member = policy->find("MaximumRetryCount"); member != policy->end())
        if (auto value = integer_value(*member)) count = *value;
    if (name == "always" || name == "unless-stopped" || name == "no") {
        if (count != 0)
            throw DockerError(400, std::string("invalid restart policy: maximum retry count can only be used with "
                                               "'on-failure'") +
                                       (count < 0 ? " and cannot be negative" : ""));
    } else if (name == "on-failure") {
        if (count < 0) throw DockerError(400, "invalid restart policy: maximum retry count cannot be negative");
    } else if (!name.empty()) {
        throw DockerError(400, "invalid restart policy: unknown policy '" + name +
                                   "'; use one of 'no', 'always', 'on-failure', or 'unless-stopped'");
    }
    if (JsonData::bool_of(host, "AutoRemove", false) && !name.empty() && name != "no")
        throw DockerError(400, "can't create 'AutoRemove' container with restart policy");
}

namespace {

bool has_unsafe_characters(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// Texts that end up in the container's hosts file, resolver file or hostname in the VM:
// white space or control characters in them could add lines there.
void check_guest_texts(const Json& body, const Json* host) {
    for (auto* key : {"Hostname", "Domainname"}) {
        std::string text = JsonData::string_of(body, key);
        if (has_unsafe_characters(text))
            throw DockerError(400, "invalid " + lowercase(key) + " " + go_quoted(text) +
                                       ": it can't hold white space or control characters");
    }
    if (!host) return;
    for (auto* key : {"Links", "ExtraHosts", "Dns", "DnsSearch", "DnsOptions"})
        for (auto& text : JsonData::strings_of(*host, key))
            if (has_unsafe_characters(text))
                throw DockerError(400, std::string("invalid ") + key + " entry " + go_quoted(text) +
                                           ": it can't hold white space or control characters");
}

std::shared_ptr<DockerNetwork> network_by_name(NetworkRegistry& networks, EngineServices& engine,
                                               const std::string& name) {
    std::lock_guard gate(engine.engine_gate());
    return networks.find_network(name);
}

struct HostPath {
    std::string given;
    bool may_be_made;  // a Binds source is made when missing; a Mounts source must exist
};

}  // namespace

Json ContainerRegistry::create_container(Json body, const std::optional<std::string>& name_value,
                                         const std::optional<std::string>& platform) {
    if (!body.is_object()) body = Json::object();

    // 1. The image: present in the store (the engine never pulls on create).
    std::string image_reference = JsonData::string_of(body, "Image");
    if (image_reference.empty()) throw DockerError(400, "config cannot be empty in order to create a container");
    ImageName::check(image_reference);
    auto& images = engine_.images();
    auto image = images ? images->lookup(image_reference) : nullptr;
    if (!image) throw DockerError(404, "No such image: " + ImageName(image_reference).familiar());

    // 2. The platform asked for.
    bool platform_given = platform && !platform->empty();
    if (platform_given) {
        Platform wanted(*platform);
        if (wanted.architecture() != image->architecture())
            throw DockerError(404, "image with reference " + image_reference + " was found but its platform (" +
                                       image->os() + "/" + image->architecture() +
                                       ") does not match the specified platform (" + wanted.description() + ")");
    }

    // 3. The name.
    std::optional<std::string> name;
    if (name_value && !name_value->empty()) {
        name = name_value->starts_with("/") ? name_value->substr(1) : *name_value;
        if (!valid_name(*name))
            throw DockerError(400, "Invalid container name (" + *name + "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
        if (auto other = find_by_name(*name)) throw name_in_use(*name, other->id());
    }

    // 4. The host configuration.
    Json* host = body.contains("HostConfig") && body["HostConfig"].is_object() ? &body["HostConfig"] : nullptr;
    if (host) {
        check_isolation(*host);
        std::string log_driver;
        if (auto* log = JsonData::object_of(*host, "LogConfig")) log_driver = JsonData::string_of(*log, "Type");
        if (!log_driver.empty() && std::find(std::begin(LOG_DRIVERS), std::end(LOG_DRIVERS), log_driver) ==
                                       std::end(LOG_DRIVERS))
            throw DockerError(400, "logger: no log driver named '" + log_driver + "' is registered");
        std::string runtime = JsonData::string_of(*host, "Runtime");
        if (!runtime.empty() && runtime != "runc" && runtime != "crun")
            throw DockerError(400, "unknown or invalid runtime name: " + runtime);

        std::vector<HostPath> host_paths;
        if (auto* binds = JsonData::array_of(*host, "Binds")) {
            bool all_strings = true;
            for (auto& entry : *binds) all_strings = all_strings && entry.is_string();
            if (all_strings)
                for (auto& entry : *binds) {
                    std::string text = entry.get<std::string>();
                    auto parts = split(text, ':');
                    bool valid = parts.size() == 2 || parts.size() == 3;
                    for (auto& part : parts) valid = valid && !part.empty();
                    if (!valid) throw DockerError(400, "invalid volume specification: '" + text + "'");
                    if (parts[0].starts_with("/")) host_paths.push_back({parts[0], true});
                }
        }
        if (auto* mounts = JsonData::array_of(*host, "Mounts")) {
            bool all_objects = true;
            for (auto& entry : *mounts) all_objects = all_objects && entry.is_object();
            if (all_objects)
                for (auto& entry : *mounts) {
                    if (JsonData::string_of(entry, "Type") == "volume") check_volume_options(entry);
                    if (JsonData::string_of(entry, "Type") != "bind") continue;
                    std::string source = JsonData::string_of(entry, "Source");
                    if (source.empty() || !source.starts_with("/"))
                        throw DockerError(400,
                                          "invalid mount config for type \"bind\": field Source must not be empty");
                    host_paths.push_back({source, false});
                }
        }
        for (auto& path : host_paths) {
            if (is_docker_socket(path.given)) continue;
            // "Mounts denied" outside the shares and for a bind holding the engine folder.
            ContainerMounts::check_bind_source(path.given, engine_.paths(), false);
            // The resolved path is what gets made and mounted: a link can't send either
            // anywhere the check above didn't look.
            std::string resolved = DockerContainer::host_real_path(path.given);
            struct stat status {};
            if (::stat(resolved.c_str(), &status) == 0) continue;
            if (!path.may_be_made)
                throw DockerError(400, "invalid mount config for type \"bind\": bind source path does not exist: " +
                                           path.given);
            std::error_code error;
            std::filesystem::create_directories(resolved, error);
            if (error) throw DockerError(500, resolved + " couldn't be made: " + std::strerror(error.value()));
            ::chmod(resolved.c_str(), 0755);
        }

        std::string mode = JsonData::string_of(*host, "NetworkMode");
        if (!mode.empty() && !is_builtin_mode(mode) && !network_by_name(networks_, engine_, mode))
            throw DockerError(404, "network " + mode + " not found");

        check_ports(*host, body);
        check_restart_policy(*host);
        check_realtime(*host);
        check_sysctls(*host);
    } else {
        check_ports(Json::object(), body);
    }
    check_guest_texts(body, host);

    // 5. The networks of the endpoint settings.
    const Json* endpoints = nullptr;
    if (auto* networking = JsonData::object_of(body, "NetworkingConfig"))
        endpoints = JsonData::object_of(*networking, "EndpointsConfig");
    if (endpoints)
        for (auto& [network, settings] : endpoints->items())
            if (network != "default" && !network_by_name(networks_, engine_, network))
                throw DockerError(404, "network " + network + " not found");

    // 6. Containers named by the namespace modes, and what a container: network mode excludes.
    if (host) {
        for (auto* key : {"IpcMode", "PidMode", "NetworkMode"}) {
            std::string value = JsonData::string_of(*host, key);
            if (!value.starts_with("container:")) continue;
            std::string reference = value.substr(10);
            auto other = find_container(reference);
            if (!other) throw DockerError(404, "No such container: " + reference);
            (*host)[key] = "container:" + other->id();
        }
        if (JsonData::string_of(*host, "NetworkMode").starts_with("container:")) {
            auto* bindings = JsonData::object_of(*host, "PortBindings");
            if ((bindings && !bindings->empty()) || JsonData::bool_of(*host, "PublishAllPorts", false))
                throw DockerError(400, "conflicting options: port publishing and the container type network mode");
            if (!JsonData::string_of(body, "Hostname").empty())
                throw DockerError(400, "conflicting options: hostname and the network mode");
            if (!JsonData::strings_of(*host, "Dns").empty())
                throw DockerError(400, "conflicting options: dns and the network mode");
            if (!JsonData::strings_of(*host, "ExtraHosts").empty())
                throw DockerError(400, "conflicting options: custom host-to-IP mapping and the network mode");
            if (!JsonData::string_of(body, "MacAddress").empty())
                throw DockerError(400, "conflicting options: mac-address and the network mode");
            if (!JsonData::strings_of(*host, "Links").empty())
                throw DockerError(400, "conflicting options: container type network can't be used with links. This "
                                       "would result in undefined behavior");
        }
    }
    NetworkRegistry::check_mac(JsonData::string_of(body, "MacAddress"));
    if (endpoints)
        for (auto& [network_name, settings] : endpoints->items()) {
            if (!settings.is_object()) continue;
            std::shared_ptr<DockerNetwork> network =
                network_name == "default" ? DockerNetwork::predefined().front()
                                          : network_by_name(networks_, engine_, network_name);
            if (network) NetworkRegistry::validate_endpoint(settings, *network);
            else NetworkRegistry::check_mac(JsonData::string_of(settings, "MacAddress"));
        }

    // 7. Make.
    auto container = std::make_shared<DockerContainer>(*this, DockerId::make(), name.value_or(""), image_reference,
                                                       image->id(), body);
    container->name_anonymous_volumes();
    for (auto& mount : container->mounts(true))
        if (mount.kind == "volume" && mount.name) DockerVolume::check(*mount.name);

    // 8. Store, checking the name again: a create running at the same time may have
    // taken it. A generated name is drawn under the same hold of the gate.
    {
        std::lock_guard gate(engine_.engine_gate());
        if (!name) container->set_name(free_random_name());
        store(container);
    }

    // 9. Finish. A container whose record can't be saved is taken back, with the
    // anonymous volumes made for it.
    try {
        container->make_volumes();
        engine_.save_state();
    } catch (...) {
        drop(container->id());
        for (auto& volume : container->anonymous_volumes()) {
            try {
                volumes_.remove_if_unused(volume);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    engine_.emit("container", "create", container->id(), container->event_attributes());

    Json warnings = Json::array();
    if (image->architecture() != "amd64" && !platform_given)
        warnings.push_back("The requested image's platform (" + image->os() + "/" + image->architecture() +
                           ") does not match the detected host platform (linux/amd64) and no specific platform was "
                           "requested");
    return Json{{"Id", container->id()}, {"Warnings", warnings}};
}

}  // namespace Torka::Containers
