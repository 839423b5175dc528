#include "platform/PlatformSpecifics.hpp"

#include <array>
#include <memory>
#include <utility>

namespace platform {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 40> kKeyCodeNotes = {{
    // Z X C V B N M , . /
    {"44", 53},
    {"45", 54},
    {"46", 55},
    {"47", 56},
    {"48", 57},
    {"49", 58},
    {"50", 59},
    {"51", 60},
    {"52", 61},
    {"53", 62},
    // A S D F G H J K L ;
    {"30", 58},
    {"31", 59},
    {"32", 60},
    {"33", 61},
    {"34", 62},
    {"35", 63},
    {"36", 64},
    {"37", 65},
    {"38", 66},
    {"39", 67},
    // Q W E R T Y U I O P
    {"16", 63},
    {"17", 64},
    {"18", 65},
    {"19", 66},
    {"20", 67},
    {"21", 68},
    {"22", 69},
    {"23", 70},
    {"24", 71},
    {"25", 72},
    // 1 2 3 4 5 6 7 8 9 0
    {"2", 68},
    {"3", 69},
    {"4", 70},
    {"5", 71},
    {"6", 72},
    {"7", 73},
    {"8", 74},
    {"9", 75},
    {"10", 76},
    {"11", 77},
}};

std::map<std::string, int, std::less<>> makeKeyTable() {
    std::map<std::string, int, std::less<>> table;
    for (const auto& [code, note] : kKeyCodeNotes) table.emplace(code, note);
    return table;
}

}  // namespace

PlatformSpecifics& PlatformSpecifics::instance() {
    // Never destroyed: the engine ends with the process, not in static destruction.
    static PlatformSpecifics* const platform = std::make_unique<PlatformSpecifics>().release();
    return *platform;
}

PlatformSpecifics::PlatformSpecifics() : PlatformSpecifics([] { return std::make_unique<PluginHost>(); }) {}

PlatformSpecifics::PlatformSpecifics(OnceOnly<PluginHost>::Factory makeEngine)
    : jsEngine(std::move(makeEngine)),
      httpClient([] { return std::make_unique<HttpClient>(); }),
      wsClient([] { return std::make_unique<WebSocketClient>(); }),
      keyCodeToMidiNote(makeKeyTable()) {}

std::vector<float> PlatformSpecifics::runJs(std::string_view code, std::span<const float> parameters,
                                            std::span<const float> frame, std::stop_token stop) {
    return jsEngine.get().eval(code, parameters, frame, std::move(stop));
}

std::string PlatformSpecifics::httpPost(std::string_view url, std::string_view jsonText) {
    return httpClient.get().post(url, jsonText);
}

}  // namespace platform
