// Feeds arbitrary bytes as the body of POST /containers/create, checked and made the way
// the route does it, against an engine without a VM. Every input either makes a container
// (then removed again, with its anonymous volumes) or is refused with a DockerError; nothing
// may crash, hang, leak or raise anything else, and a made container's record must read
// back as the same record.
//
// The first byte picks the name query value: none, a fixed name, or the text of the next
// bytes up to a newline. Bind sources are moved into the engine's own home folder, so that
// the sources the create makes never land outside it.
#include "RecordTestEngine.h"

#include "base/DockerError.h"
#include "base/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

Testing::RecordTestEngine& engine() {
    static auto* made = [] {
        auto* made = new Testing::RecordTestEngine();
        std::atexit([] { delete &engine(); });
        made->add_image("busybox:latest", Json{{"Volumes", {{"/data", Json::object()}}}, {"ExposedPorts", {{"80/tcp", Json::object()}}}});
        return made;
    }();
    return *made;
}

// "/a/../b" -> "<home>/binds/_a_.._b": still a path the checks resolve, never outside home.
void confine_binds(Json& body, const std::string& home) {
    auto host = body.find("HostConfig");
    if (host == body.end() || !host->is_object()) return;
    auto binds = host->find("Binds");
    if (binds == host->end() || !binds->is_array()) return;
    for (auto& entry : *binds) {
        if (!entry.is_string()) continue;
        std::string text = entry.get<std::string>();
        if (text.empty() || text[0] != '/') continue;
        auto colon = text.find(':');
        std::string source = text.substr(0, colon);
        std::string rest = colon == std::string::npos ? "" : text.substr(colon);
        std::string flat;
        for (char c : source) flat += (c == '/' || c == '.') ? '_' : c;
        entry = home + "/binds/" + flat.substr(0, 200) + rest;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& test_engine = engine();
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<std::string> name;
    switch (data[0] % 3) {
    case 0:
        break;
    case 1:
        name = "fuzzed";
        break;
    default: {
        auto end = input.find('\n');
        name = std::string(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    }
    auto parsed = JsonData::parse(input);
    Json body = parsed && parsed->is_object() ? *parsed : Json::object();
    confine_binds(body, test_engine.home());
    try {
        auto answer = test_engine.create(body, name);
        auto container = test_engine.containers->find_container(answer["Id"].get<std::string>());
        if (!container) std::abort();
        Json record = container->record();
        auto restored = DockerContainer::from_record(*JsonData::parse(JsonData::text(record)), *test_engine.containers);
        if (!restored || restored->record() != record) std::abort();
        (void)container->mounts_json();
        container->remove(true, true);
    } catch (const DockerError&) {
    }
    return 0;
}
