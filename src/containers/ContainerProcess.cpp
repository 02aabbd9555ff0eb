/*
 * Computes the parts of a container's main process from JSON documents and keeps no state.
 * process_arguments builds on merged_command, which reads Entrypoint and Cmd from both documents
 * through given_list. environment layers three lists through merged_by_key and then adds the PATH
 * and HOSTNAME defaults. key_of decides what an environment key is, both for the merge and for the
 * default checks.
 */
#include "containers/ContainerProcess.h"

#include <map>
#include <set>

namespace Torka::Containers::ContainerProcess {

namespace {

constexpr const char* DEFAULT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The key of an environment entry: the text before the first "=" after any leading "=".
std::string key_of(const std::string& entry) {
    // Example: "==A=1" starts at index 2 and gives the key "==A"; an entry with no "=" after its
    // start, or one made only of "=", is its own key.
    size_t start = entry.find_first_not_of('=');
    if (start == std::string::npos) return entry;
    size_t equals = entry.find('=', start);
    return equals == std::string::npos ? entry : entry.substr(0, equals);
}

}  // namespace

std::optional<Words> given_list(const Json& document, const std::string& member) {
    if (!document.is_object()) return std::nullopt;
    auto found = document.find(member);
    if (found == document.end()) return std::nullopt;
    // A lone text becomes a one-word list as it stands, without being split at spaces.
    if (found->is_string()) return Words{found->get<std::string>()};
    if (!found->is_array()) return std::nullopt;
    Words words;
    for (const Json& element : *found) {
        // One non-text element makes the whole member absent rather than a shortened list.
        if (!element.is_string()) return std::nullopt;
        words.push_back(element.get<std::string>());
    }
    return words;
}

Command merged_command(const Json& config, const Json* image_config) {
    Command merged;
    std::optional<Words> entrypoint = given_list(config, "Entrypoint");
    std::optional<Words> command = given_list(config, "Cmd");
    if (entrypoint && !entrypoint->empty()) {
        merged.entrypoint = entrypoint;
        // The container's Cmd is taken as given here, absent or empty, and the image's Cmd is
        // never consulted on this branch.
        merged.command = command;
    } else {
        if (command && !command->empty())
            merged.command = command;
        else if (image_config)
            merged.command = given_list(*image_config, "Cmd");
        if (entrypoint)
            merged.entrypoint = entrypoint;  // the empty list the container gave
        else if (image_config)
            merged.entrypoint = given_list(*image_config, "Entrypoint");
    }
    // Example: an Entrypoint of [""] from either source is reset to absent, so process_arguments
    // adds no words for it.
    if (merged.entrypoint && merged.entrypoint->size() == 1 && merged.entrypoint->front().empty())
        merged.entrypoint.reset();
    return merged;
}

Words process_arguments(const Json& config, const Json& host_config, const Json* image_config) {
    Words args;
    if (host_config.is_object()) {
        auto init = host_config.find("Init");
        // Only a JSON true turns the init on; a text "true" or a number leaves args empty.
        if (init != host_config.end() && init->is_boolean() && init->get<bool>()) args = {"/sbin/docker-init", "--"};
    }
    Command merged = merged_command(config, image_config);
    if (merged.entrypoint) args.insert(args.end(), merged.entrypoint->begin(), merged.entrypoint->end());
    if (merged.command) args.insert(args.end(), merged.command->begin(), merged.command->end());
    return args;
}

Words merged_by_key(const std::vector<Words>& lists) {
    Words entries;
    // Each key keeps the slot of its first appearance, so a replacement does not move the entry.
    std::map<std::string, size_t> position;  // key -> index in entries
    for (const Words& list : lists)
        for (const std::string& entry : list) {
            std::string key = key_of(entry);
            if (auto known = position.find(key); known != position.end()) {
                // Example: the lists {"A=1","B=2"} and {"A=3"} give {"A=3","B=2"}.
                entries[known->second] = entry;
            } else {
                position[key] = entries.size();
                entries.push_back(entry);
            }
        }
    return entries;
}

Words environment(const Json& config, const Json* image_config, const std::string& hostname,
                  const Words& process_environment) {
    Words entries = merged_by_key({process_environment,
                                   image_config ? JsonData::strings_of(*image_config, "Env") : Words(),
                                   JsonData::strings_of(config, "Env")});
    std::set<std::string> keys;
    for (const std::string& entry : entries) keys.insert(key_of(entry));
    // The check runs on the merged keys, so a PATH from the process, the image or the config
    // suppresses the default.
    if (!keys.count("PATH")) entries.insert(entries.begin(), DEFAULT_PATH);
    if (!keys.count("HOSTNAME"))
        entries.insert(entries.begin() + (entries.empty() ? 0 : 1), "HOSTNAME=" + hostname);
    return entries;
}

std::string working_directory(const Json& config, const Json* image_config) {
    std::string given = JsonData::string_of(config, "WorkingDir");
    // An empty WorkingDir counts as unset and falls through to the image's value and then to "/".
    if (!given.empty()) return given;
    if (image_config) {
        std::string from_image = JsonData::string_of(*image_config, "WorkingDir");
        if (!from_image.empty()) return from_image;
    }
    return "/";
}

}  // namespace Torka::Containers::ContainerProcess
