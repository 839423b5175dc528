// The sequences' store as the application holds it, seen through the real
// server's "/ws" tree.
#include "reporters/SequencesReporter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/LiveTreeServer.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

// The application's store through the real server: the first start writes
// {} and the "/ws" tree shows it.
using SequencesReporterLive = testsupport::LiveTreeServer;

TEST_F(SequencesReporterLive, TheFirstStartWritesAnEmptyFileAndShowsAnEmptyElement) {
    EXPECT_EQ(testsupport::readFile(library.file("sequences")), "{}");
    EXPECT_NE(frames()[0].find(R"("sequences":{},"lastTen":)"), std::string::npos) << frames()[0];

    auto sequence = std::make_shared<model::Sequence>(
        0, model::Sequence::Steps{std::make_shared<model::Step>(0, model::Step::Children{{60, 100}})});
    engine.stores().sequences.add(model::InMemorySequence{"N", "s1", std::move(sequence)});
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == 2; }));
    EXPECT_NE(frames()[1].find(R"("sequences":{"s1":{"name":"N","id":"s1","sequence":{"clockTime":0,"steps":[)"),
              std::string::npos)
        << frames()[1];
}

}  // namespace
}  // namespace reporters
