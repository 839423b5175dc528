// A diagram description as a client sends it, made into a diagram and
// rendered with a small frame budget. A description is refused (an exception
// the request turns into an error answer) or renders; nothing crashes, hangs
// or takes unbounded memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "FuzzSupport.hpp"
#include "api/Conversions.hpp"
#include "api/SharedModels/Descriptions.hpp"
#include "api/SharedModels/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"

namespace construction = engine::StandardInstrumentConstruction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool budgeted = [] {
        fuzz::scratchStorageRoot();  // user catalogues come from an empty root
        construction::setRenderedFrameBudget(64);
        return true;
    }();
    (void)budgeted;
    api::NodeDescription description;
    try {
        description = api::json::decode<api::NodeDescription>(fuzz::asText(data, size));
    } catch (const api::json::DecodeError&) {
        return 0;
    }
    try {
        const construction::Node root = api::toNode(description);
        (void)construction::createInstrumentFromDiagram(root);
    } catch (const std::exception&) {
        // refused
    }
    return 0;
}
