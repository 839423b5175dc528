#include "reporters/PrimitivesReporter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/InMemoryLibrary.hpp"

namespace reporters {
namespace {

using engine::StandardInstrumentConstruction::PrimitiveMethod;

engine::Instrument::FramePtr frameOf(float value) {
    auto frame = engine::Instrument::newFrame();
    frame->fill(value);
    return frame;
}

TEST(PrimitivesReporter, AddKeepsTheKeyOrderAndReplacesInPlace) {
    testsupport::ScopedUserPrimitives store;
    const auto first = frameOf(1.0f), second = frameOf(2.0f), third = frameOf(3.0f);
    PrimitivesReporter::add({"a", PrimitiveMethod::AMPLITUDE_GRAPH, first});
    PrimitivesReporter::add({"b", PrimitiveMethod::SPECTRAL_GRAPH, second});
    const auto before = PrimitivesReporter::ensureLoaded();
    PrimitivesReporter::add({"a", PrimitiveMethod::MIC_SAMPLE, third});

    EXPECT_EQ(PrimitivesReporter::userKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(PrimitivesReporter::ensureLoaded()->find("a")->method, PrimitiveMethod::MIC_SAMPLE);
    EXPECT_EQ(before->find("a")->frame, first);  // maps are replaced, never changed
    const auto lookup = PrimitivesReporter::lookup();
    EXPECT_EQ(lookup("a"), third);  // the very frame, not a copy
    EXPECT_EQ(lookup("c"), nullptr);
}

TEST(PrimitivesReporter, ConcurrentAddsLoseNothing) {
    testsupport::ScopedUserPrimitives store;
    const auto frame = frameOf(0.0f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &frame] {
            for (int i = 0; i < 100; ++i)
                PrimitivesReporter::add({std::to_string(t) + "-" + std::to_string(i), PrimitiveMethod::MIC_SAMPLE, frame});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(PrimitivesReporter::ensureLoaded()->size(), 400u);
}

TEST(PrimitivesReporter, RemovingAStoreRestoresTheProcessStore) {
    {
        testsupport::ScopedUserPrimitives store;
        PrimitivesReporter::add({"scoped", PrimitiveMethod::MIC_SAMPLE, frameOf(0.0f)});
        EXPECT_EQ(store.store().snapshot()->size(), 1u);
    }
    EXPECT_FALSE(PrimitivesReporter::ensureLoaded()->contains("scoped"));
}

}  // namespace
}  // namespace reporters
