/*
 * Decides which containers a list request keeps. The constructor turns the filter values once into
 * compiled name patterns, resolved ancestor image ids, creation-time bounds, a task flag and port
 * ranges; `matches` then gathers a `ContainerFacts` snapshot of a container (`facts_of`) and tests
 * each present filter against it. The registry constructor supplies the two lookups from the
 * engine's image store and the container registry; the other constructor takes them as callables.
 */
#include "containers/ContainerFilters.h"

#include "base/DockerError.h"
#include "containers/ContainerJson.h"
#include "containers/ContainerRegistry.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"

#include <algorithm>
#include <charconv>

namespace Torka::Containers {

namespace {

// Exact, whole-string membership.
bool one_of(const std::vector<std::string>& values, const std::string& wanted) {
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

// "80" and "80/tcp" name the same port.
std::string port_key(const std::string& key) { return key.find('/') == std::string::npos ? key + "/tcp" : key; }

// The whole text must be a decimal number from 0 to 65535: "", "80x" and "70000" give nullopt, and
// "-1" parses but fails the range check.
std::optional<int> port_number(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

// Both lookups run only while the delegated constructor runs, so the captured registry reference
// is not kept. No image store or an unknown image gives nullopt; an unknown container gives
// nullopt, which the constructor turns into a 404.
ContainerFilters::ContainerFilters(const Filters& filters, ContainerRegistry& registry)
    : ContainerFilters(
          filters,
          [&registry](const std::string& reference) -> std::optional<std::string> {
              const std::shared_ptr<ImageStore>& images = registry.engine().images();
              if (!images) return std::nullopt;
              std::shared_ptr<DockerImage> image = images->lookup(reference);
              if (!image) return std::nullopt;
              return image->id();
          },
          [&registry](const std::string& reference) -> std::optional<int64_t> {
              std::shared_ptr<DockerContainer> container = registry.find_container(reference);
              if (!container) return std::nullopt;
              return container->created();
          }) {}

// Filters that resolve references do so here, so a bad "before" or "since" or "is-task" value
// raises before any container is looked at.
ContainerFilters::ContainerFilters(const Filters& given, const ImageIdOf& image_id_of, const CreatedOf& created_of)
    : filters(given) {
    if (auto values = filter_list(filters, "name")) {
        // All name expressions of a request share one budget of automaton states, so
        // many values can't multiply the memory and time a list takes; a value past
        // the budget matches nothing, like one that doesn't compile.
        size_t budget = NamePattern::LARGEST_PROGRAM;
        // Each successful compile spends its size from the shared budget, so later values get less
        // room; a failed one spends nothing.
        auto compile = [&](std::string_view pattern) {
            std::optional<NamePattern> compiled = NamePattern::compile(pattern, budget);
            if (compiled) budget -= compiled->size();
            return compiled;
        };
        for (const std::string& value : *values) {
            NameFilter name;
            std::string_view stripped = value;
            // "/web" gives in_name = "web" (tried on the bare name) and in_slashed_name = "/web"
            // (tried on "/" + name); a value without a slash uses one compiled pattern for both
            // and spends the budget once.
            if (stripped.starts_with('/')) stripped.remove_prefix(1);
            name.in_name = compile(stripped);
            name.in_slashed_name = stripped.size() == value.size() ? name.in_name : compile(value);
            names.push_back(std::move(name));
        }
    }
    // The reference text is kept beside its image id (nullopt when it doesn't resolve), so
    // matching can accept either.
    if (auto values = filter_list(filters, "ancestor"))
        for (const std::string& value : *values) ancestors.emplace_back(value, image_id_of(value));

    // The newest "before" and the oldest "since" container bound the list.
    auto container_time = [&](const std::string& reference) {
        std::optional<int64_t> created = created_of(reference);
        if (!created) throw DockerError(404, "No such container: " + reference);
        return *created;
    };
    if (auto values = filter_list(filters, "before"))
        for (const std::string& value : *values) {
            int64_t created = container_time(value);
            // before=a (created 100) and before=b (created 200) leave before = 200; since values
            // 100 and 200 leave since = 100.
            before = before ? std::max(*before, created) : created;
        }
    if (auto values = filter_list(filters, "since"))
        for (const std::string& value : *values) {
            int64_t created = container_time(value);
            since = since ? std::min(*since, created) : created;
        }

    if (auto values = filter_list(filters, "is-task")) {
        // Values other than these four are ignored while one of them is present; both "true" and
        // "false" together set tasks_only.
        bool wants_true = one_of(*values, "true") || one_of(*values, "1");
        bool wants_false = one_of(*values, "false") || one_of(*values, "0");
        if (!wants_true && !wants_false) {
            std::string joined;
            // Values "yes" and "no" raise "invalid filter 'is-task=yes,no'".
            for (const std::string& value : *values) joined += (joined.empty() ? "" : ",") + value;
            throw DockerError(400, "invalid filter 'is-task=" + joined + "'");
        }
        tasks_only = wants_true;
    }
    if (auto values = filter_list(filters, "publish")) publish = port_ranges("publish", *values);
    if (auto values = filter_list(filters, "expose")) expose = port_ranges("expose", *values);
}

// "8080-8090/udp" gives udp 8080..8090, "80" gives tcp 80..80; "80-", "90-80", "80/" (empty
// protocol) and any ":" raise 400.
std::vector<ContainerFilters::PortRange> ContainerFilters::port_ranges(const std::string& key,
                                                                       const std::vector<std::string>& values) {
    std::vector<PortRange> ranges;
    for (const std::string& value : values) {
        if (value.find(':') != std::string::npos)
            throw DockerError(400, "filter for '" + key + "' should not contain ':': " + value);
        std::string_view text = value;
        PortRange range;
        range.proto = "tcp";
        size_t slash = text.find('/');
        if (slash != std::string_view::npos) {
            range.proto = std::string(text.substr(slash + 1));
            text = text.substr(0, slash);
        }
        size_t dash = text.find('-');
        std::optional<int> lower = port_number(text.substr(0, dash));
        std::optional<int> upper = dash == std::string_view::npos ? lower : port_number(text.substr(dash + 1));
        if (!lower || !upper || *upper < *lower || range.proto.empty())
            throw DockerError(400, "error while looking up for " + key + " " + value + ": invalid port or range");
        range.lower = *lower;
        range.upper = *upper;
        ranges.push_back(range);
    }
    return ranges;
}

// True as soon as one key's number and protocol fall in any range; a key without a slash counts as
// tcp and a key whose number doesn't parse is skipped.
bool ContainerFilters::any_port_in(const std::set<std::string>& keys, const std::vector<PortRange>& ranges) {
    for (const std::string& key : keys) {
        size_t slash = key.find('/');
        std::optional<int> number = port_number(std::string_view(key).substr(0, slash));
        std::string proto = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
        if (!number) continue;
        for (const PortRange& range : ranges)
            if (range.proto == proto && *number >= range.lower && *number <= range.upper) return true;
    }
    return false;
}

// A status or exited filter asks for stopped containers too.
bool ContainerFilters::lists_all() const { return filters.count("status") || filters.count("exited"); }

ContainerFacts ContainerFilters::facts_of(DockerContainer& container) {
    ContainerFacts facts;
    facts.id = container.id();
    facts.name = container.name();
    facts.image = container.image();
    facts.image_id = container.image_id();
    ContainerJson::RunSnapshot run = ContainerJson::run_snapshot(container);
    facts.state = run.state;
    facts.exit_status = run.exit_status;
    facts.health_status = run.health_status;
    for (auto& [network, aliases] : container.networks()) facts.networks.insert(network);
    for (const Mount& mount : container.mounts(true)) facts.mounts.emplace_back(mount.name.value_or(""), mount.target);
    facts.labels = container.labels();
    facts.created = container.created();

    // Port keys go through port_key so "80" and "80/tcp" compare equal against the ranges'
    // protocols.
    Json host_config = container.host_config();
    if (const Json* bindings = JsonData::object_of(host_config, "PortBindings"))
        for (auto& item : bindings->items()) facts.published.insert(port_key(item.key()));
    Json config = container.config();
    if (const Json* exposed = JsonData::object_of(config, "ExposedPorts"))
        for (auto& item : exposed->items()) facts.exposed.insert(port_key(item.key()));
    // Exposed ports are the union of the container's and its image's; without an image store or
    // image only the container's count.
    if (const std::shared_ptr<ImageStore>& images = container.engine().images()) {
        if (std::shared_ptr<DockerImage> image = images->lookup(container.image_id())) {
            Json image_config = image->config();
            if (const Json* exposed = JsonData::object_of(image_config, "ExposedPorts"))
                for (auto& item : exposed->items()) facts.exposed.insert(port_key(item.key()));
        }
    }
    return facts;
}

bool ContainerFilters::matches(DockerContainer& container) const {
    // No filters means no facts need gathering.
    if (filters.empty()) return true;
    return matches(facts_of(container));
}

bool ContainerFilters::matches(const ContainerFacts& facts) const {
    // Each present filter is one condition; the first that fails decides.
    if (auto values = filter_list(filters, "id")) {
        if (std::none_of(values->begin(), values->end(),
                         [&](const std::string& value) { return facts.id.starts_with(value); }))
            return false;
    }
    if (filters.count("name")) {
        std::string slashed = "/" + facts.name;
        if (std::none_of(names.begin(), names.end(), [&](const NameFilter& name) {
                return (name.in_name && name.in_name->search(facts.name)) ||
                       (name.in_slashed_name && name.in_slashed_name->search(slashed));
            }))
            return false;
    }
    std::string state = state_names_raw_value(facts.state);
    if (auto values = filter_list(filters, "status")) {
        if (!one_of(*values, state)) return false;
    }
    if (auto values = filter_list(filters, "exited")) {
        // Both the exited state and the decimal exit status must match: "exited=0" skips a running
        // container even if its last status was 0.
        if (facts.state != DockerContainerState::EXITED || !one_of(*values, std::to_string(facts.exit_status)))
            return false;
    }
    if (filters.count("ancestor")) {
        if (std::none_of(ancestors.begin(), ancestors.end(), [&](const auto& ancestor) {
                const auto& [value, image_id] = ancestor;
                // Matches by resolved image id, or by the reference text equal to the image the
                // container was created from.
                return (image_id && *image_id == facts.image_id) || value == facts.image;
            }))
            return false;
    }
    if (auto values = filter_list(filters, "network")) {
        if (std::none_of(values->begin(), values->end(),
                         [&](const std::string& value) { return facts.networks.count(value) > 0; }))
            return false;
    }
    if (auto values = filter_list(filters, "volume")) {
        if (std::none_of(values->begin(), values->end(), [&](const std::string& value) {
                return std::any_of(facts.mounts.begin(), facts.mounts.end(), [&](const auto& mount) {
                    // A mount matches by its name, when it has one, or by its target path.
                    return (!mount.first.empty() && mount.first == value) || mount.second == value;
                });
            }))
            return false;
    }
    if (auto values = filter_list(filters, "health")) {
        // A container with no health status is matched by "none".
        if (!one_of(*values, facts.health_status.empty() ? "none" : facts.health_status)) return false;
    }
    if (filters.count("label") && !DockerLabels::match(facts.labels, filter_list(filters, "label"))) return false;
    // Both bounds are strict: a container created exactly at the bound is left out.
    if (before && facts.created >= *before) return false;
    if (since && facts.created <= *since) return false;
    // With tasks_only set no container passes.
    if (tasks_only) return false;
    if (publish && !any_port_in(facts.published, *publish)) return false;
    if (expose && !any_port_in(facts.exposed, *expose)) return false;
    return true;
}

}  // namespace Torka::Containers
