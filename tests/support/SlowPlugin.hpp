#pragma once
// An effect plugin that keeps the CPU busy on every frame it makes, and a
// diagram of many frames that runs it on each: renders of it stay in flight
// for as long as a test needs them to.
#include <optional>
#include <string>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "model/Descriptions.hpp"
#include "support/HttpTestClient.hpp"

namespace testsupport {

// Busy for 200 ms of wall-clock time on every frame, under the 250 ms a frame may take.
inline constexpr const char* kSlowPlugin =
    "function getEffectName() { return 'Slow frames'; } "
    "function listEffectParameterNames() { return ['depth']; } "
    "function listEffectDefaultValues() { return [0.5]; } "
    "function listEffectMinValues() { return [0]; } "
    "function listEffectMaxValues() { return [1]; } "
    "function applyParametersToFrame(frame, parameters) { "
    "  const start = Date.now(); while (Date.now() - start < 200) {} return frame; }";

// A saw whose gain rises for a second: 64 onset frames, each different, so
// that the plugin after it runs on every one. One render holds the plugin
// engine, which runs one frame at a time for all renders, for at least 13 s.
inline model::NodeDescription slowDiagram(const std::string& pluginKey) {
    model::EffectDescription rise("SlideableGain", {0.0f});
    rise.slidesKey = "Envelope";
    rise.targetValues = std::vector<float>{1.0f};
    rise.envelope = engine::StandardInstrumentConstruction::Envelope{1000.0f, 0.0f, 1.0f, 0.0f};
    model::NodeDescription node;
    node.primitive = model::PrimitiveDescription{"Saw"};
    node.effects = {rise, model::EffectDescription(pluginKey, {0.5f})};
    return node;
}

// The key of the effect plugin of that display name, as the server on `port` lists it.
inline std::optional<std::string> effectKeyNamed(unsigned short port, const std::string& name) {
    const auto tree = codec::json::decode<api::ServerTreeResponse>(httpRequest(port, "GET", "/serverTree").body);
    if (!tree.serverTree) return std::nullopt;
    for (const auto& [key, row] : *tree.serverTree->effectsCatalogue)
        if (row.displayName == name) return key;
    return std::nullopt;
}

}  // namespace testsupport
