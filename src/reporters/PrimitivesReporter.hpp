#pragma once
// The user primitives, kept in the store file "user_primitives", and the
// primitives catalogue clients choose diagram leaves from: the four built-in
// waveforms, then the user primitives.
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/UserCatalogueStore.hpp"

namespace reporters {

struct InMemoryUserPrimitive {
    std::string key;  // the primitive's name in diagrams
    engine::StandardInstrumentConstruction::PrimitiveMethod method =
        engine::StandardInstrumentConstruction::PrimitiveMethod::MIC_SAMPLE;
    // Shared, never copied. A stored frame of any other length than 4,096
    // numbers makes the file unreadable: the renderer reads a whole frame.
    engine::Instrument::FramePtr frame;

    static constexpr std::string_view serialName = "reporters.InMemoryUserPrimitive";
    static constexpr auto fields() {
        using R = InMemoryUserPrimitive;
        return std::tuple{codec::json::field("key", &R::key), codec::json::field("method", &R::method),
                          codec::json::field("frame", &R::frame)};
    }
};

using UserPrimitiveMap = codec::json::OrderedMap<std::string, InMemoryUserPrimitive>;

// One primitives catalogue entry as clients see it.
struct PrimitiveFacade {
    std::string key;
    std::string displayName;
    std::string iconKey;

    static constexpr std::string_view serialName = "reporters.PrimitiveFacade";
    static constexpr auto fields() {
        using R = PrimitiveFacade;
        return std::tuple{codec::json::field("key", &R::key), codec::json::field("displayName", &R::displayName),
                          codec::json::field("iconKey", &R::iconKey)};
    }
    bool operator==(const PrimitiveFacade&) const = default;
};

class PrimitivesReporter final : public UserCatalogueStore<PrimitivesReporter, InMemoryUserPrimitive, PrimitiveFacade> {
public:
    static constexpr std::string_view FILE_NAME = "user_primitives";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit PrimitivesReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                platform::tasks::Scheduler* saves = nullptr)
        : UserCatalogueStore(std::move(files), FILE_NAME, saveDelay, saves) {}

    // The four built-ins, then the user primitives under their map keys with
    // icon key "user" (a user key equal to a built-in one replaces it in place).
    using UserCatalogueStore::buildCatalogue;
    static Catalogue buildCatalogue(const UserPrimitiveMap& primitives);

    // As the store's add; throws std::invalid_argument for a primitive without a frame.
    void add(InMemoryUserPrimitive primitive);

    // The stored keys in map order.
    std::vector<std::string> userKeys();
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::InMemoryUserPrimitive>;
extern template struct codec::json::RecordCodec<reporters::PrimitiveFacade>;
