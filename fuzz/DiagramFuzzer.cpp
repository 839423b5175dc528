// A diagram description as a client sends it, made into a diagram and
// rendered with a small frame budget. A description is refused (an exception
// the request turns into an error answer) or renders; nothing crashes, hangs
// or takes unbounded memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "FuzzSupport.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "model/Descriptions.hpp"

namespace construction = engine::StandardInstrumentConstruction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool budgeted = [] {
        fuzz::scratchStorageRoot();  // user catalogues come from an empty root
        construction::setRenderedFrameBudget(64);
        return true;
    }();
    (void)budgeted;
    model::NodeDescription description;
    try {
        description = codec::json::decode<model::NodeDescription>(fuzz::asText(data, size));
    } catch (const codec::json::DecodeError&) {
        return 0;
    }
    try {
        const construction::Node root = model::toNode(description, engine::UserBlocks::none());
        (void)construction::createInstrumentFromDiagram(root);
    } catch (const std::exception&) {
        // refused
    }
    return 0;
}
