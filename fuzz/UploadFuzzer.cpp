// The checks of uploads. First byte even: the rest is a zip archive whose
// entries are walked as a client upload walks them (NUL in a name, then every
// entry name and its data, within small limits). Odd: the rest is a firmware
// upload, its first line the multipart boundary, the remainder the body.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "api/Uploads.hpp"

namespace {

constexpr std::uint64_t kMaxEntries = 64;
constexpr std::uint64_t kMaxBytes = 1u << 20;

void walkZip(std::string_view zip) {
    (void)api::namesHoldNul(zip);
    archive* reader = ::archive_read_new();
    ::archive_read_support_format_zip(reader);
    if (::archive_read_open_memory(reader, zip.data(), zip.size()) == ARCHIVE_OK) {
        std::uint64_t entries = 0, bytes = 0;
        archive_entry* entry = nullptr;
        while (entries++ < kMaxEntries && ::archive_read_next_header(reader, &entry) >= ARCHIVE_WARN) {
            const char* name = ::archive_entry_pathname(entry);
            if (!api::safeEntryName(name ? name : "")) continue;
            char buffer[1 << 14];
            la_ssize_t n;
            while (bytes <= kMaxBytes && (n = ::archive_read_data(reader, buffer, sizeof buffer)) > 0)
                bytes += static_cast<std::uint64_t>(n);
        }
    }
    ::archive_read_free(reader);
}

void findFirmware(std::string_view input) {
    const auto [boundary, body] = fuzz::firstLine(input);
    const auto part = api::firmwareFilePart(body, boundary);
    if (!part) return;
    // The part lies inside the body.
    if (part->data() < body.data() || part->data() + part->size() > body.data() + body.size())
        fuzz::fail("the firmware part lies outside the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::asText(data + 1, size - 1);
    if (data[0] & 1)
        findFirmware(rest);
    else
        walkZip(rest);
    return 0;
}
