/*
 * Checks the store of user primitives, each a key with a method and a frame, through a temporary
 * set of stores. An add replaces the current map with a new one, so a map taken earlier keeps its
 * content, and the block snapshot hands out the stored frame pointers themselves. The tests cover
 * replacement and order, adds from several threads, and the way through the file to a restarted
 * store.
 */
#include "reporters/PrimitivesReporter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "reporters/UserBlockStores.hpp"
#include "support/TempStores.hpp"

namespace reporters {
namespace {

using engine::StandardInstrumentConstruction::PrimitiveMethod;

// Each call gives a frame of its own, so comparing pointers tells which frame a store returned.
engine::Instrument::FramePtr frameOf(float value) {
    auto frame = engine::Instrument::newFrame();
    frame->fill(value);
    return frame;
}

TEST(PrimitivesReporter, AddKeepsTheKeyOrderAndReplacesInPlace) {
    testsupport::TempStores stores;
    const auto first = frameOf(1.0f), second = frameOf(2.0f), third = frameOf(3.0f);
    stores->primitives.add({"a", PrimitiveMethod::AMPLITUDE_GRAPH, first});
    stores->primitives.add({"b", PrimitiveMethod::SPECTRAL_GRAPH, second});
    // Has to be taken before "a" is added again: it still holds the first frame afterwards.
    const auto before = stores->primitives.ensureLoaded();
    // The second "a" takes the old one's place, so the keys stay a, b and do not become b, a.
    stores->primitives.add({"a", PrimitiveMethod::MIC_SAMPLE, third});

    EXPECT_EQ(stores->primitives.userKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stores->primitives.ensureLoaded()->find("a")->method, PrimitiveMethod::MIC_SAMPLE);
    EXPECT_EQ(before->find("a")->frame, first);  // maps are replaced, never changed
    const auto blocks = stores->userBlocks.snapshot();
    EXPECT_EQ(blocks->primitiveFrame("a"), third);  // the very frame, not a copy
    EXPECT_EQ(blocks->primitiveFrame("c"), nullptr);

    // A missing frame is refused before anything is stored: "none" is absent from the keys checked
    // below.
    EXPECT_THROW(stores->primitives.add({"none", PrimitiveMethod::MIC_SAMPLE, nullptr}), std::invalid_argument);
    stores->primitives.add({"", PrimitiveMethod::MIC_SAMPLE, first});  // any name, even empty
    EXPECT_EQ(stores->primitives.userKeys(), (std::vector<std::string>{"a", "b", ""}));
}

TEST(PrimitivesReporter, ConcurrentAddsLoseNothing) {
    testsupport::TempStores stores;
    const auto frame = frameOf(0.0f);
    std::vector<std::thread> threads;
    // Keys such as "2-57" are distinct across threads, so 4 times 100 adds must leave 400 entries;
    // two adds building on the same old map would lose one.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &frame, &stores] {
            for (int i = 0; i < 100; ++i)
                stores->primitives.add(
                    {std::to_string(t) + "-" + std::to_string(i), PrimitiveMethod::MIC_SAMPLE, frame});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stores->primitives.ensureLoaded()->size(), 400u);
}

TEST(PrimitivesReporter, TheFileHoldsKeyMethodAndWholeFramesAndComesBackAfterARestart) {
    testsupport::TempStores stores;  // its clock stands still: only the restart below writes
    auto ramp = engine::Instrument::newFrame();
    // The ramp starts at -0.3, the first number expected in the file, and its rising values would
    // reveal a lost or misplaced sample.
    for (std::size_t i = 0; i < ramp->size(); ++i) (*ramp)[i] = static_cast<float>(i) / 4096.0f - 0.3f;
    stores->primitives.add({"ramp", PrimitiveMethod::SPECTRAL_GRAPH, ramp});
    stores->primitives.add({"flat", PrimitiveMethod::MIC_SAMPLE, frameOf(0.0f)});
    EXPECT_FALSE(std::filesystem::exists(stores.file("user_primitives")));  // not before the save is due
    stores.restart();

    const std::string text = testsupport::readFile(stores.file("user_primitives"));
    EXPECT_TRUE(text.starts_with(R"({"ramp":{"key":"ramp","method":"SPECTRAL_GRAPH","frame":[-0.3,)"))
        << text.substr(0, 80);
    const auto back = stores->primitives.ensureLoaded();
    EXPECT_EQ(stores->primitives.userKeys(), (std::vector<std::string>{"ramp", "flat"}));
    EXPECT_EQ(back->find("ramp")->method, PrimitiveMethod::SPECTRAL_GRAPH);
    // Compares contents, since the reloaded frame is a new object with another address.
    EXPECT_EQ(*back->find("ramp")->frame, *ramp);  // bit for bit
}

}  // namespace
}  // namespace reporters
