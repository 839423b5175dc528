#include "reporters/PrimitivesReporter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "reporters/UserBlockStores.hpp"
#include "support/LibraryStores.hpp"
#include "support/ManualScheduler.hpp"

namespace reporters {
namespace {

using engine::StandardInstrumentConstruction::PrimitiveMethod;

engine::Instrument::FramePtr frameOf(float value) {
    auto frame = engine::Instrument::newFrame();
    frame->fill(value);
    return frame;
}

TEST(PrimitivesReporter, AddKeepsTheKeyOrderAndReplacesInPlace) {
    testsupport::TempLibrary library;
    const auto first = frameOf(1.0f), second = frameOf(2.0f), third = frameOf(3.0f);
    PrimitivesReporter::add({"a", PrimitiveMethod::AMPLITUDE_GRAPH, first});
    PrimitivesReporter::add({"b", PrimitiveMethod::SPECTRAL_GRAPH, second});
    const auto before = PrimitivesReporter::ensureLoaded();
    PrimitivesReporter::add({"a", PrimitiveMethod::MIC_SAMPLE, third});

    EXPECT_EQ(PrimitivesReporter::userKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(PrimitivesReporter::ensureLoaded()->find("a")->method, PrimitiveMethod::MIC_SAMPLE);
    EXPECT_EQ(before->find("a")->frame, first);  // maps are replaced, never changed
    const auto blocks = userBlocksSnapshot();
    EXPECT_EQ(blocks->primitiveFrame("a"), third);  // the very frame, not a copy
    EXPECT_EQ(blocks->primitiveFrame("c"), nullptr);

    EXPECT_THROW(PrimitivesReporter::add({"none", PrimitiveMethod::MIC_SAMPLE, nullptr}), std::invalid_argument);
    PrimitivesReporter::add({"", PrimitiveMethod::MIC_SAMPLE, first});  // any name, even empty
    EXPECT_EQ(PrimitivesReporter::userKeys(), (std::vector<std::string>{"a", "b", ""}));
}

TEST(PrimitivesReporter, ConcurrentAddsLoseNothing) {
    testsupport::TempLibrary library;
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

TEST(PrimitivesReporter, TheFileHoldsKeyMethodAndWholeFramesAndComesBackAfterARestart) {
    testsupport::ManualScheduler clock;  // stands still: only the restart below writes
    testsupport::TempLibrary library;
    PrimitivesReporter::restart(&clock);
    auto ramp = engine::Instrument::newFrame();
    for (std::size_t i = 0; i < ramp->size(); ++i) (*ramp)[i] = static_cast<float>(i) / 4096.0f - 0.3f;
    PrimitivesReporter::add({"ramp", PrimitiveMethod::SPECTRAL_GRAPH, ramp});
    PrimitivesReporter::add({"flat", PrimitiveMethod::MIC_SAMPLE, frameOf(0.0f)});
    EXPECT_FALSE(std::filesystem::exists(library.file("user_primitives")));  // not before the save is due
    testsupport::TempLibrary::restart();

    const std::string text = testsupport::readFile(library.file("user_primitives"));
    EXPECT_TRUE(text.starts_with(R"({"ramp":{"key":"ramp","method":"SPECTRAL_GRAPH","frame":[-0.3,)")) << text.substr(0, 80);
    const auto back = PrimitivesReporter::ensureLoaded();
    EXPECT_EQ(PrimitivesReporter::userKeys(), (std::vector<std::string>{"ramp", "flat"}));
    EXPECT_EQ(back->find("ramp")->method, PrimitiveMethod::SPECTRAL_GRAPH);
    EXPECT_EQ(*back->find("ramp")->frame, *ramp);  // bit for bit
}

}  // namespace
}  // namespace reporters
