// RunPreparation.cpp
#include "RunPreparation.h"

#include "AgentProtocol.h"

namespace Torka::Containers {
namespace {

// Splits at every separator and keeps empty pieces, so "a//b" gives "a", "", "b", "/x" gives "",
// "x", and an empty text gives one empty piece; the result is never empty.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// An absolute path without ".." or control characters; one that goes into the
// overlay's options (`in_options`) holds no "," or ":" either, as they separate them.
bool plain_path(std::string_view path, bool in_options) {
    // An empty path fails here. "/" alone passes, since its pieces are "" and "".
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || (in_options && (c == ',' || c == ':'))) return false;
    // Only a whole piece equal to ".." fails, so "/a/..b" and "/a/." pass.
    for (auto part : split_on(path, '/'))
        if (part == "..") return false;
    return true;
}

// A path inside a staged mount's root: relative ("" or "." for the root itself),
// without ".." or control characters.
bool inside_path(std::string_view path) {
    // "" gives one empty piece and passes as the root. "." passes too, since only ".." is refused.
    if (!path.empty() && path[0] == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return false;
    for (auto part : split_on(path, '/'))
        if (part == "..") return false;
    return true;
}

// A staging point: a plain path with at least one name below STAGING_FOLDER.
bool staging_point(std::string_view path) {
    // The folder is 16 bytes, so "/run/torka/binds/x" (18) passes, while the folder itself,
    // "/run/torka/binds/" (17) and "/run/torka/bindsx" fail.
    std::string_view folder = STAGING_FOLDER;
    return plain_path(path, false) && path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

// The lines of the VM's resolver file, the last one also without its line break.
std::vector<std::string_view> file_lines(std::string_view text) {
    // Dropping one trailing break keeps it from making a final empty line: "a\n\nb\n" gives "a",
    // "", "b", and "\n" alone gives no lines.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return {};
    return split_on(text, '\n');
}

}  // namespace

// Returns at the first bad line with `error` set and `steps` left empty, so a caller gets every
// step or none. An empty text gives a present, empty list.
PreparationParse parse_preparation(std::string_view text) {
    PreparationParse result;
    std::vector<PreparationStep> steps;
    // Uses the same trailing-break rule as file_lines, so "root a b\n" is one line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) {
        result.steps = std::move(steps);
        return result;
    }
    for (auto line : split_on(text, '\n')) {
        // The keyword, words[0], is never decoded. Indexing it is fine because split_on yields at
        // least one piece.
        auto words = split_on(line, ' ');
        std::vector<std::string> fields;
        for (size_t i = 1; i < words.size(); i++) {
            auto field = decode_field(words[i]);
            if (!field) {
                result.error = "a preparation step holds a badly encoded word";
                return result;
            }
            fields.push_back(std::move(*field));
        }
        PreparationStep step;
        // Each kind needs its exact field count. A known keyword with the wrong count falls
        // through to the unknown-step error.
        if (words[0] == "root" && fields.size() == 2) {
            step.kind = PreparationStep::ROOT;
            step.path = fields[0];
            step.folder = fields[1];
            if (!plain_path(step.folder, true)) {
                result.error = "the container folder of a root step must be a plain absolute path";
                return result;
            }
        } else if ((words[0] == "file" || words[0] == "resolver") && fields.size() == 2) {
            step.kind = words[0] == "file" ? PreparationStep::FILE : PreparationStep::RESOLVER;
            step.path = fields[0];
            step.text = fields[1];
        } else if (words[0] == "fresh" && fields.size() == 2 && !fields[1].empty()) {
            step.kind = PreparationStep::FRESH;
            step.path = fields[0];
            step.text = fields[1];
        } else if ((words[0] == "share" || words[0] == "subpath") && fields.size() == 3) {
            step.kind = words[0] == "share" ? PreparationStep::SHARE : PreparationStep::SUBPATH;
            step.folder = fields[0];
            step.text = fields[1];
            step.path = fields[2];
            // For these kinds `path` is the staging point, so it must pass both staging_point and
            // the check below.
            if (!plain_path(step.folder, false) || !inside_path(step.text) || !staging_point(step.path)) {
                result.error = "a staged mount needs a plain root, a relative path inside it and a staging point";
                return result;
            }
        } else {
            // Only the first 40 bytes of the offending line are quoted.
            result.error = "unknown preparation step \"" + std::string(line.substr(0, 40)) + "\"";
            return result;
        }
        // Every kind's path is checked here; a ROOT path must also lack "," and ":". A trailing
        // "/" is refused, so "/" itself never passes.
        if (!plain_path(step.path, step.kind == PreparationStep::ROOT) || step.path.back() == '/') {
            result.error = "a preparation step names a path that isn't a plain absolute path";
            return result;
        }
        steps.push_back(std::move(step));
    }
    result.steps = std::move(steps);
    return result;
}

// Template lines that match none of the three forms are dropped silently.
std::string fill_resolver(std::string_view template_text, const std::optional<std::string>& vm_file) {
    std::vector<std::string_view> vm_lines = vm_file ? file_lines(*vm_file) : std::vector<std::string_view>();
    std::string out;
    for (auto line : file_lines(template_text)) {
        // A bare "=" gives an empty line, "\n".
        if (line.starts_with("=")) {
            out.append(line.substr(1)).push_back('\n');
        } else if (line.starts_with("?nameservers ")) {
            bool found = false;
            for (auto vm_line : vm_lines)
                if (vm_line.starts_with("nameserver")) {
                    out.append(vm_line).push_back('\n');
                    found = true;
                }
            if (!found) out.append("nameserver ").append(line.substr(13)).push_back('\n');
        } else if (line == "?search") {
            for (auto vm_line : vm_lines)
                if (vm_line.starts_with("search ")) {
                    out.append(vm_line).push_back('\n');
                    break;
                }
        }
    }
    return out;
}

// Any line starting with "?" counts, even a form that fill_resolver ignores.
bool resolver_reads_vm(std::string_view template_text) {
    for (auto line : file_lines(template_text))
        if (line.starts_with("?")) return true;
    return false;
}

}  // namespace Torka::Containers
