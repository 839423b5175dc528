// A long render on the task pool leaves the server answering: while the real
// server renders a heavy diagram for /makeWaveTable, /midiNoteOn requests are
// posted one after another and each one answers. Their latency is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/SharedModels/PreviewMessages.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "model/Conversions.hpp"
#include "support/LiveVoicesServer.hpp"

namespace {

using namespace engine::StandardInstrumentConstruction;

// A leaf whose two spectral effects slide under a two-second LFO and whose
// gain envelope is long: hundreds of frames, few of them alike.
Node slowLeaf(std::shared_ptr<const Primitive> primitive) {
    // Only the primitive differs from call to call; the six effects are the same each time and are
    // built anew, so no two nodes share an effect object.
    Node leaf;
    leaf.primitive = std::move(primitive);
    leaf.effects = {
        std::make_shared<StaticPhaseDelayEffect>(PhaseDelay{0.3f, 2.0f, 0.5f}),
        std::make_shared<LFOEffect>(std::make_shared<SlideablePhaseDelay>(PhaseDelay{1.0f, 3.0f, 0.2f}),
                                    PeriodDuration::DOUBLE),
        std::make_shared<StaticFilterEffect>(FilterValues{6.0f, std::nullopt}),
        std::make_shared<LFOEffect>(std::make_shared<SlideableFilterValues>(FilterValues{60.0f, std::nullopt}),
                                    PeriodDuration::DOUBLE),
        std::make_shared<StaticGainEffect>(1.0f),
        std::make_shared<EnvelopeEffect>(std::make_shared<SlideableGain>(1.0f), Envelope{2000, 2000, 0.5f, 5000}),
    };
    return leaf;
}

// Builds a root that sums four groups, each of which sums a saw, a square, a triangle and a sine.
// Inner nodes go through slowLeaf as well, so all 1 + 4 + 16 = 21 nodes carry the slow effects,
// not just the sixteen at the bottom.
Node slowDiagram() {
    Node root = slowLeaf(nullptr);
    // The argument of Sum equals the number of children attached below, four here and four again
    // in each group.
    root.imageOf = std::make_shared<Sum>(4);
    for (int group = 0; group < 4; ++group) {
        Node sum = slowLeaf(nullptr);
        sum.imageOf = std::make_shared<Sum>(4);
        sum.children = {slowLeaf(std::make_shared<Saw>()), slowLeaf(std::make_shared<Square>()),
                        slowLeaf(std::make_shared<Triangle>()), slowLeaf(std::make_shared<Sine>())};
        root.children.push_back(std::move(sum));
    }
    return root;
}

class RenderWhileServing : public testsupport::LiveVoicesServer {};

TEST_F(RenderWhileServing, MidiNotesAreAnsweredWhileAPreviewRenders) {
    const std::string heavy = codec::json::encode(api::MakeWaveTableRequest{model::toDescription(slowDiagram())});
    // Atomic because the render thread sets it while the loop below polls it. The plain
    // renderStatus needs no such care: it is read only after the join.
    std::atomic<bool> rendered = false;
    int renderStatus = 0;
    std::jthread render([&] {  // joined also when a request below throws
        renderStatus = post("/makeWaveTable", heavy).status;
        rendered = true;
    });

    using Clock = std::chrono::steady_clock;
    std::vector<double> latenciesMs;
    int answered = 0, answeredDuringRender = 0;
    // Ends when the render has been answered or after 200 requests, so a very long render does not
    // stretch the loop.
    for (int k = 0; k < 200 && !rendered; ++k) {
        const auto start = Clock::now();
        // Cycles through the 24 notes 48 to 71: k = 23 sends 71 and k = 24 starts again at 48.
        const auto reply = post("/midiNoteOn", "{\"note\":" + std::to_string(48 + k % 24) + "}");
        // Read after the reply has arrived, so a note counts as during the render only if the
        // render was still unanswered at that point.
        const bool during = !rendered;
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_EQ(reply.status, 200);
        answered += reply.status == 200;
        answeredDuringRender += during && reply.status == 200;
    }
    render.join();
    // Releases the whole range the loop draws from, including notes it never reached if it ended
    // early.
    for (int note = 48; note < 72; ++note) post("/midiNoteOff", "{\"note\":" + std::to_string(note) + "}");

    EXPECT_EQ(renderStatus, 200);
    // One reply is enough to pass, and no latency is checked, so the result does not hang on the
    // speed of the machine.
    EXPECT_GE(answeredDuringRender, 1);
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // Without this check, back() would be called on an empty vector when the render ended before
    // the first note.
    if (!latenciesMs.empty())
        std::printf(
            "[render while serving] %d /midiNoteOn answered, %d during the render; latency median %.2f ms, max %.2f "
            "ms\n",
            answered, answeredDuringRender, latenciesMs[latenciesMs.size() / 2], latenciesMs.back());
}

}  // namespace
