#pragma once
// What the engine needs of the user's own blocks: stored primitive frames,
// effect plugins and transformation plugins, by key. The engine never reaches
// the stores that keep them: the owner of a render or a conversion takes one
// snapshot and hands it down, so one render sees one version of the plugins.
// The snapshot also carries its owner's word to stop, so that every render
// made over it ends early once the owner is going.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Instrument/Frame.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

namespace engine {

class UserBlocks {
public:
    virtual ~UserBlocks() = default;

    // The frame stored for a user primitive (shared, not copied); null when none.
    virtual Instrument::FramePtr primitiveFrame(std::string_view key) const = 0;
    // The user primitive keys in store order.
    virtual std::vector<std::string> primitiveKeys() const = 0;

    // The effect plugin's JavaScript source, valid as long as this object;
    // null when no effect plugin has the key.
    virtual const std::string* effectCode(std::string_view key) const = 0;
    // The user effects' entries of the effects catalogue, in store order,
    // less those under a built-in key (they stand in for the built-in there).
    virtual std::vector<StandardInstrumentConstruction::ParameterRow> effectEntries() const = 0;

    // The transformation plugin's JavaScript source, valid as long as this
    // object; null when no transformation plugin has the key.
    virtual const std::string* transformationCode(std::string_view key) const = 0;
    // The values a transformation plugin starts from when a diagram gives
    // none; empty when it has none (or no plugin has the key).
    virtual std::vector<float> transformationDefaults(std::string_view key) const = 0;

    // Asked to stop when the owner of the blocks is going: a render over them
    // then ends between frames and around plugin calls. Never, by default.
    virtual std::stop_token renderStop() const { return {}; }

    // No user blocks at all: diagrams of built-in blocks only.
    static const UserBlocks& none();
};

}  // namespace engine
