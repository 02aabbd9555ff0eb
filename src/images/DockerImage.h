#pragma once
#include "base/JsonData.h"
#include "images/ImageName.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The record of one stored image: its id, config document, tags, digests, layers and
// the manifests kept for it, with the JSON answers of the image endpoints and the
// record the image store keeps on disk.
//
// Shared between API threads. Tags, digests, parent, documents and tag documents
// change under `gate`; their getters return copies, so a list handed out never
// changes under its reader. Everything else is written once, before the image is
// published to the store.
class DockerImage {
public:
    // `config` is the config blob's bytes; `tags` become their familiar forms.
    // Throws DockerError 500 "The image's config isn't JSON." when `config` is not a
    // JSON object.
    DockerImage(std::string_view config, std::string id, const std::vector<ImageName>& tags,
                std::vector<std::string> digests, std::vector<std::string> layers, int64_t size);

    // The image of a store record, or null when the record lacks a string "Id" or an
    // object "Document".
    static std::shared_ptr<DockerImage> from_record(const Json& record);

    const std::string& id() const { return id_; }
    const std::string& created() const { return created_; }
    const std::string& architecture() const { return architecture_; }
    const std::string& os() const { return os_; }
    const std::optional<std::string>& variant() const { return variant_; }
    int64_t size() const { return size_; }

    std::vector<std::string> repo_tags() const;
    void set_repo_tags(std::vector<std::string> value);
    std::vector<std::string> repo_digests() const;
    void set_repo_digests(std::vector<std::string> value);
    std::string parent() const;
    void set_parent(std::string value);
    std::vector<std::string> documents() const;
    void set_documents(std::vector<std::string> value);
    std::map<std::string, std::string> tag_documents() const;
    void set_tag_documents(std::map<std::string, std::string> value);
    // Layer blob digests, bottom layer first.
    const std::vector<std::string>& layers() const { return layers_; }

    // The config document, parsed afresh on each read (an empty object when broken).
    Json document() const;
    // The id's first 24 hex digits: the name of the image's root in the container VM.
    std::string key() const;
    // The document's "config" object (empty when missing).
    Json config() const;
    // config.Labels as a string map; empty when missing or when any value is no string.
    std::map<std::string, std::string> labels() const;

    Json record() const;    // the store record
    Json summary() const;   // one element of GET /images/json
    Json inspect() const;   // GET /images/{name}/json
    // The "ContainerConfig" of inspect answers: a container config with every member empty.
    static Json empty_container_config();
    Json history() const;   // GET /images/{name}/history

private:
    DockerImage() = default;

    std::string document_text;  // compact JSON of the config document

    mutable std::mutex gate;  // guards the five values below
    std::vector<std::string> repo_tags_value;
    std::vector<std::string> repo_digests_value;
    std::string parent_value;
    std::vector<std::string> documents_value;
    std::map<std::string, std::string> tag_documents_value;

    std::vector<std::string> layers_;
    std::string id_;
    std::string created_;
    std::string architecture_;
    std::string os_;
    std::optional<std::string> variant_;
    int64_t size_ = 0;
};

}  // namespace Torka::Containers
