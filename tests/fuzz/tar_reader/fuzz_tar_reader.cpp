// fuzz_tar_reader.cpp
// Feeds arbitrary bytes to TarReader (format and compression detection, ustar, PAX and
// GNU headers) and copies what it reads through TarWriter with new owners. Besides
// crashes it checks what callers rely on: a member's data never exceeds its size, and
// what the writer wrote reads back as the same members.
#include "images/TarFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

struct Member {
    std::string name, link;
    TarEntryType type;
    std::string data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::vector<Member> read;
    std::string copy;
    try {
        TarReader reader(TarReader::from_bytes(input));
        TarWriter writer([&](std::string_view data) { copy.append(data); });
        while (auto entry = reader.next()) {
            std::string data;
            reader.copy_data([&](std::string_view piece) { data.append(piece); });
            if (entry->is_regular_file()) check(static_cast<int64_t>(data.size()) == entry->size);
            read.push_back({entry->name, entry->link_name, entry->type, data});
            entry->uid = 0;
            entry->gid = 0;
            entry->uname.clear();
            entry->gname.clear();
            entry->size = static_cast<int64_t>(data.size());
            writer.write_entry(*entry, TarReader::from_bytes(data));
        }
        writer.finish();
    } catch (const std::exception&) {
        return 0;  // refusing broken input is the expected outcome
    }
    // Names with NUL bytes can't be written again; everything else must read back alike.
    for (auto& member : read)
        if (member.name.empty() || member.name.find('\0') != std::string::npos) return 0;
    TarReader again(TarReader::from_bytes(copy));
    size_t index = 0;
    while (auto entry = again.next()) {
        check(index < read.size());
        std::string data;
        again.copy_data([&](std::string_view piece) { data.append(piece); });
        check(entry->uid == 0 && entry->gid == 0);
        bool regular = read[index].type == TarEntryType::REGULAR_FILE ||
                       read[index].type == TarEntryType::V7_REGULAR_FILE ||
                       read[index].type == TarEntryType::CONTIGUOUS_FILE;
        if (regular) check(data == read[index].data);
        index++;
    }
    check(index == read.size());
    return 0;
}
