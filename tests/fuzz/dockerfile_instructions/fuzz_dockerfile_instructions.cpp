// fuzz_dockerfile_instructions.cpp
// The input is both a Dockerfile and BuildKit's progress output: it is read into
// instructions and base images, and each of its lines goes through the classic build log
// and the failure answer. Besides crashes, hangs and deep stacks it checks the shape of the
// results, and that the hand matchers agree with the shared patterns on short texts (the
// patterns recurse per character, so long texts never reach them).
#include "images/BuildSupport.h"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace Torka::Containers;

namespace {

constexpr size_t PATTERN_LIMIT = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void check_instruction(const std::string& instruction) {
    if (instruction.empty() || is_blank(instruction.front()) || is_blank(instruction.back())) abort();
    if (instruction.find('\n') != std::string::npos) abort();
    if (instruction.size() > PATTERN_LIMIT) return;
    std::vector<std::string> by_pattern;
    for (std::sregex_iterator it(instruction.begin(), instruction.end(), BuildSupport::heredoc()), end; it != end; ++it)
        by_pattern.push_back((*it)[1].str());
    if (by_pattern != BuildSupport::heredoc_words(instruction)) abort();
}

void check_failure(const std::string& line) {
    auto result = BuildSupport::failure(line, 1);
    if (line.empty() || line.size() > PATTERN_LIMIT) return;
    std::string text = line.rfind("error: ", 0) == 0 ? line.substr(7) : line;
    std::smatch match;
    if (std::regex_search(text, match, BuildSupport::failed_run())) {
        if (result.message != "The command '" + match[1].str() + "' returned a non-zero code: " + match[2].str())
            abort();
    } else if (result.message != text || result.code != 1) {
        abort();
    }
}

void check_context_path(std::string_view value) {
    auto path = BuildSupport::dockerfile_in_context(value);
    if (!path) return;
    if (path->empty() || path->front() == '/' || path->back() == '/') abort();
    for (size_t start = 0; start <= path->size();) {
        size_t slash = path->find('/', start);
        size_t end = slash == std::string::npos ? path->size() : slash;
        std::string_view part = std::string_view(*path).substr(start, end - start);
        if (part.empty() || part == "." || part == "..") abort();
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto instructions = BuildSupport::instructions(input);
    for (auto& instruction : instructions) check_instruction(instruction);
    auto images = BuildSupport::from_images(instructions);
    if (images.size() > instructions.size()) abort();
    for (auto& image : images)
        if (image.empty() || image.find('$') != std::string::npos || image.rfind("--", 0) == 0) abort();

    ClassicBuildLog log(instructions);
    size_t position = 0;
    while (position <= input.size()) {
        size_t newline = input.find('\n', position);
        size_t end = newline == std::string_view::npos ? input.size() : newline;
        std::string_view line = input.substr(position, end - position);
        position = end + 1;
        for (auto& shown : log.lines(line))
            if (shown.find('\n') != std::string::npos) abort();
        check_failure(std::string(line));
        check_context_path(line);
    }
    // What is left is every remaining step, in order, up to the last one.
    auto rest = log.rest();
    size_t total = instructions.size();
    if (rest.size() > total) abort();
    for (size_t i = 0; i < rest.size(); i++) {
        size_t index = total - rest.size() + i;
        if (rest[i] != "Step " + std::to_string(index + 1) + "/" + std::to_string(total) + " : " + instructions[index])
            abort();
    }
    if (!log.rest().empty()) abort();
    return 0;
}
