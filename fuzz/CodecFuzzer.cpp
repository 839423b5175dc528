// Every request type of the route table through the codec. The first line
// names the route ("/midiNoteOn"); without a known path, the first byte picks
// one. The rest is the body. A body is refused with DecodeError or decodes,
// and what it decodes to encodes into a body that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "api/Routing.hpp"

namespace {

const std::vector<api::RequestCodec>& codecs() {
    static const std::vector<api::RequestCodec> all = api::requestCodecs();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input = fuzz::asText(data, size);
    const api::RequestCodec* codec = nullptr;
    std::string_view body;
    const auto [line, rest] = fuzz::firstLine(input);
    for (const auto& c : codecs())
        if (c.path == line) codec = &c;
    if (codec != nullptr) {
        body = rest;
    } else {
        codec = &codecs()[data[0] % codecs().size()];
        body = input.substr(1);
    }
    std::string encoded;
    try {
        encoded = codec->roundTrip(body);
    } catch (const codec::json::DecodeError&) {
        return 0;
    }
    std::string again;
    try {
        again = codec->roundTrip(encoded);
    } catch (const std::exception& e) {
        fuzz::fail(codec->path + ": its own encoding does not decode: " + e.what() + "\n" + encoded);
    }
    if (again != encoded) fuzz::fail(codec->path + ": encodings differ:\n" + encoded + "\n" + again);
    return 0;
}
