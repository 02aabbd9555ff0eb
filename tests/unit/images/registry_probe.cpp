// torka-registry-probe: drives the registry client from the command line, for the
// end-to-end tests against local registries. Prints one JSON object on standard output;
// failures print {"status": N, "error": text} and exit with status 1.
//
//   torka-registry-probe [options] manifest REFERENCE
//   torka-registry-probe [options] pull REFERENCE FOLDER      (index -> manifest -> config -> layers)
//   torka-registry-probe [options] blob REFERENCE DIGEST TARGET
//   torka-registry-probe [options] has-blob REFERENCE DIGEST
//   torka-registry-probe [options] copy SOURCE DESTINATION FOLDER
//   torka-registry-probe [options] login SERVER
// options: --user U --password P --platform P --stall-ms N --stop-after-bytes N
#include "base/DockerError.h"
#include "base/Subprocess.h"
#include "base/Text.h"
#include "images/ImageFiles.h"
#include "images/Platform.h"
#include "images/Registry.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>

using namespace Torka::Containers;

namespace {

struct Options {
    std::optional<std::string> user, password, platform;
    std::optional<int64_t> stop_after_bytes;
    std::vector<std::string> words;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        auto value = [&]() -> std::string {
            // A switch given as the last argument has no value to take, so this throws
            // invalid_argument, which main turns into a JSON error and exit status 1.
            if (i + 1 >= argc) throw std::invalid_argument(word + " needs a value");
            return argv[++i];
        };
        if (word == "--user") options.user = value();
        else if (word == "--password") options.password = value();
        else if (word == "--platform") options.platform = value();
        else if (word == "--stop-after-bytes") options.stop_after_bytes = std::stoll(value());
        else if (word == "--stall-ms") {
            // The timeouts are read, changed and set back, so the other fields keep their values;
            // --stall-ms 250 sets stall_us to 250000, and the change takes effect while parsing,
            // before any registry is made.
            Registry::Timeouts timeouts = Registry::timeouts();
            timeouts.stall_us = std::stoll(value()) * 1000;
            Registry::set_timeouts(timeouts);
        } else options.words.push_back(word);
    }
    // Anything that is not a known switch is kept as a word in order, so switches may stand
    // before, between or after the command and its arguments.
    return options;
}

// Colons in the digest become dashes, so "sha256:ab" in "/f" is "/f/sha256-ab"; pull and copy both
// use this name, which lets copy find the layers pull wrote.
std::string blob_path(const std::string& folder, const std::string& digest) {
    return folder + "/" + replace_all(digest, ":", "-");
}

// Files in `folder`, to show that nothing but finished blobs is left behind.
Json files_in(const std::string& folder) {
    // ls -A includes hidden files but not "." and ".."; empty names are skipped, so an empty
    // folder gives an empty array.
    auto listing = run_command({"ls", "-A", folder});
    Json names = Json::array();
    for (auto& name : split(strip(listing.output), '\n'))
        if (!name.empty()) names.push_back(name);
    return names;
}

// top is the manifest fetched by the reference; manifest is the one chosen from it for the
// platform, or a copy of top when top has no "manifests" list; layers keep the manifest's order.
struct Pulled {
    Registry::Manifest top;
    Registry::Manifest manifest;
    std::string config;
    std::vector<std::string> layers;
};

Pulled pull(Registry& registry, const Options& options, const std::string& folder) {
    const ImageName& name = registry.name();
    std::filesystem::create_directories(folder);
    Pulled pulled;
    // A digest in the reference wins over its tag, and a reference with neither asks for "latest".
    pulled.top = registry.get_manifest(name.digest() ? *name.digest() : name.tag().value_or("latest"));
    pulled.manifest = pulled.top;
    // A top manifest with a "manifests" array is treated as a list: Platform picks one entry by
    // the --platform option, and no match is a 404 error.
    if (const Json* entries = JsonData::array_of(pulled.top.json, "manifests")) {
        Platform wanted(options.platform);
        auto entry = wanted.choose(*entries);
        if (!entry)
            throw DockerError(404, "no matching manifest for " + wanted.description() + " in the manifest list entries");
        pulled.manifest = registry.get_manifest(entry->value("digest", ""));
    }
    const Json& manifest = pulled.manifest.json;
    std::string config_digest = JsonData::string_of(JsonData::object_of(manifest, "config") ? manifest["config"] : Json(), "digest");
    // The config is fetched whole into memory; only the layers are written to files.
    pulled.config = registry.blob(config_digest);
    if (const Json* layers = JsonData::array_of(manifest, "layers"))
        for (auto& layer : *layers) {
            std::string digest = layer.value("digest", "");
            pulled.layers.push_back(digest);
            std::string target = blob_path(folder, digest);
            struct stat info;
            // A file already at the target path counts as downloaded and is not fetched again.
            if (::stat(target.c_str(), &info) == 0) continue;
            std::atomic<int64_t> received{0};
            // The progress callback stores the running byte total and stop turns true once it
            // reaches --stop-after-bytes; without that option the download is never stopped.
            auto stop = [&] { return options.stop_after_bytes && received.load() >= *options.stop_after_bytes; };
            registry.download(digest, target, [&](int64_t total) { received = total; }, stop);
        }
    return pulled;
}

Json describe(const Pulled& pulled, const std::string& folder) {
    Json layers = Json::array();
    for (auto& digest : pulled.layers) layers.push_back(digest);
    return {{"top_digest", pulled.top.digest},
            {"top_media_type", pulled.top.media_type},
            {"manifest_digest", pulled.manifest.digest},
            {"media_type", pulled.manifest.media_type},
            {"size", pulled.manifest.size},
            {"config", JsonData::parse(pulled.config).value_or(Json())},
            {"layers", layers},
            {"files", files_in(folder)}};
}

// Dispatches on the first word; need(n) demands exactly n arguments after the command, so extra or
// missing ones throw invalid_argument.
Json run(const Options& options) {
    const auto& words = options.words;
    if (words.empty()) throw std::invalid_argument("no command");
    RegistryAuth auth(options.user, options.password);
    const std::string& command = words[0];
    auto need = [&](size_t count) {
        if (words.size() != count + 1) throw std::invalid_argument(command + " takes " + std::to_string(count) + " arguments");
    };

    if (command == "manifest") {
        need(1);
        ImageName name(words[1]);
        Registry registry(name, auth);
        auto manifest = registry.get_manifest(name.digest() ? *name.digest() : name.tag().value_or("latest"));
        return {{"digest", manifest.digest}, {"media_type", manifest.media_type}, {"size", manifest.size},
                {"json", manifest.json}, {"base_address", registry.base_address()}};
    }
    if (command == "pull") {
        need(2);
        Registry registry(ImageName(words[1]), auth);
        auto pulled = pull(registry, options, words[2]);
        return describe(pulled, words[2]);
    }
    if (command == "blob") {
        need(3);
        Registry registry(ImageName(words[1]), auth);
        std::string target = words[3];
        // The folder is the target up to its last "/"; a target without "/" makes rfind give npos,
        // and the whole target is used as the folder.
        std::string folder = target.substr(0, target.rfind('/'));
        std::atomic<int64_t> received{0};
        int64_t reports = 0;
        auto stop = [&] { return options.stop_after_bytes && received.load() >= *options.stop_after_bytes; };
        // Registry errors are caught here rather than in main so the answer still lists what the
        // download left in the folder; other exceptions reach main.
        try {
            registry.download(words[2], target, [&](int64_t total) { received = total; reports++; }, stop);
        } catch (const DockerError& error) {
            return {{"status", error.status()}, {"error", error.what()}, {"files", files_in(folder)}};
        }
        return {{"received", received.load()}, {"files", files_in(folder)}};
    }
    if (command == "has-blob") {
        need(2);
        Registry registry(ImageName(words[1]), auth);
        return {{"present", registry.has_blob(words[2])}};
    }
    // Pulls the source into the folder, then writes the config there as well, since pull kept it
    // only in memory; config and layers missing at the destination are uploaded, and the chosen
    // platform manifest, not the list, is put under the destination tag or "latest".
    if (command == "copy") {
        need(3);
        Registry source(ImageName(words[1]), auth);
        auto pulled = pull(source, options, words[3]);
        ImageName destination_name(words[2]);
        Registry destination(destination_name, auth, true);
        std::string config_digest = pulled.manifest.json["config"].value("digest", "");
        std::string config_file = blob_path(words[3], config_digest);
        JsonData::write_file_atomically(config_file, pulled.config, 0644);
        Json uploaded = Json::array();
        std::vector<std::pair<std::string, std::string>> blobs = {{config_digest, config_file}};
        for (auto& layer : pulled.layers) blobs.push_back({layer, blob_path(words[3], layer)});
        for (auto& [digest, file] : blobs) {
            if (destination.has_blob(digest)) continue;
            destination.upload(digest, file);
            uploaded.push_back(digest);
        }
        std::string digest = destination.put_manifest(pulled.manifest.data, pulled.manifest.media_type,
                                                      destination_name.tag().value_or("latest"));
        return {{"uploaded", uploaded}, {"digest", digest}};
    }
    if (command == "login") {
        need(1);
        Json body = {{"serveraddress", words[1]}};
        if (options.user) body["username"] = *options.user;
        if (options.password) body["password"] = *options.password;
        // The answer of Registry::authenticate is printed as it is.
        return Registry::authenticate(body);
    }
    throw std::invalid_argument("unknown command " + command);
}

}  // namespace

// Each outcome prints one JSON line: the command's answer with status 0, or any std::exception as
// a status and message with status 1.
int main(int argc, char** argv) {
    try {
        std::cout << JsonData::text(run(parse(argc, argv))) << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cout << JsonData::text(Json{{"status", error_status(error)}, {"error", error.what()}}) << std::endl;
        return 1;
    }
}
