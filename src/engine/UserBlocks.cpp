/*
 * Supplies an empty set of user blocks, so code that takes a UserBlocks needs no null check. Each
 * lookup answers null or an empty list.
 */
#include "engine/UserBlocks.hpp"

namespace engine {

namespace {

class NoUserBlocks final : public UserBlocks {
public:
    Instrument::FramePtr primitiveFrame(std::string_view) const override { return nullptr; }
    std::vector<std::string> primitiveKeys() const override { return {}; }
    const std::string* effectCode(std::string_view) const override { return nullptr; }
    std::vector<StandardInstrumentConstruction::ParameterRow> effectEntries() const override { return {}; }
    const std::string* transformationCode(std::string_view) const override { return nullptr; }
    std::vector<float> transformationDefaults(std::string_view) const override { return {}; }
};

}  // namespace

const UserBlocks& UserBlocks::none() {
    // Built on first use and kept until the program ends, so the reference can be held freely.
    static const NoUserBlocks empty;
    return empty;
}

}  // namespace engine
