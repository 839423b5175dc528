/*
 * Tests sequences from the bottom up: first the saturating time arithmetic and the way steps and
 * sequences publish their lists, then the edits made through a SequenceManager. The manager works
 * on a real store in a temporary folder, and a publisher counts the pushes. Comparing that count
 * and the encoded steps before and after an edit shows whether it took effect or left everything
 * alone.
 */
#include "sequences/SequenceManager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/Json.hpp"
#include "model/Sequence.hpp"
#include "support/StorageTestEnv.hpp"

namespace sequences {
namespace {

using namespace std::chrono_literals;

// Encodes the steps alone, without the clock time, so two calls compare content and not pointers.
std::string stepsText(const model::Sequence& sequence) { return codec::json::encode(*sequence.steps()); }

// Signed overflow is undefined behaviour in C++, so sums and differences of times stop at the
// limits of the type instead of wrapping round.
TEST(SequenceSteps, TimeArithmeticSaturates) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(model::saturatingAdd(MAX - 1, 5), MAX);
    EXPECT_EQ(model::saturatingAdd(MIN + 1, -5), MIN);
    EXPECT_EQ(model::saturatingAdd(1700000000000, 300), 1700000000300);
    EXPECT_EQ(model::saturatingSub(MIN + 1, 5), MIN);
    EXPECT_EQ(model::saturatingSub(MAX, -1), MAX);
    // The true result is one more than MAX. Negating MIN first and then adding would already
    // overflow, so subtraction needs a check of its own.
    EXPECT_EQ(model::saturatingSub(0, MIN), MAX);
    EXPECT_EQ(model::saturatingSub(250, 1000), -750);
}

// An edit publishes a new list: a reader keeps the list it holds whole, and
// edits from several threads all land.
TEST(SequenceSteps, EditsPublishNewListsAndConcurrentEditsAllLand) {
    model::Step step(100, {{60, 500}, {64, 500}});
    // Taken before the edits: this list must still show 64 for 500 ms after the step itself has
    // moved on to 65.
    const auto before = step.children();
    EXPECT_TRUE(step.replaceChild(1, {65, 250}));
    // With two children, index 2 is the first one past the end. Both edits refuse it by returning
    // false and leave the list as it was.
    EXPECT_FALSE(step.replaceChild(2, {66, 1}));
    EXPECT_FALSE(step.deleteChild(2));
    EXPECT_EQ(*before, (model::Step::Children{{60, 500}, {64, 500}}));
    EXPECT_EQ(*step.children(), (model::Step::Children{{60, 500}, {65, 250}}));
    EXPECT_TRUE(step.deleteChild(0));
    EXPECT_EQ(*step.children(), (model::Step::Children{{65, 250}}));

    model::Sequence sequence;
    std::vector<std::jthread> editors;
    for (int t = 0; t < 4; ++t)
        editors.emplace_back([&, t] {
            for (int k = 0; k < 100; ++k) {
                step.addChild(t, k);
                sequence.addStep(std::make_shared<model::Step>(k));
            }
        });
    // Destroying the jthreads joins them, so the counts below are read after the last edit. The
    // step had one child left, and 4 x 100 more make 401.
    editors.clear();
    EXPECT_EQ(step.children()->size(), 401u);
    EXPECT_EQ(sequence.steps()->size(), 400u);
}

TEST(SequenceSteps, ADeepCopySharesNothingThatCanChange) {
    model::Sequence original(1700000000123, {std::make_shared<model::Step>(0, model::Step::Children{{60, 100}}, 5)});
    const auto copy = original.deepCopy();
    EXPECT_EQ(codec::json::encode(*copy), codec::json::encode(original));
    // The step objects must differ too. Steps can be edited in place, so a copy that shared them
    // would change along with the original even if its list were its own.
    EXPECT_NE((*copy->steps())[0], (*original.steps())[0]);
    (*original.steps())[0]->addChild(61, 1);
    (*original.steps())[0]->setRestMs(0);
    original.addStep(std::make_shared<model::Step>(9));
    // The original has by now gained a child and a step and lost its rest. The copy still shows
    // one step, one child and the rest of 5.
    EXPECT_EQ(stepsText(*copy), R"([{"startTime":0,"children":[{"midiNote":60,"durationMs":100}],"restMs":5}])");
}

class SequenceManagerTest : public ::testing::Test {
protected:
    // The order of these members matters: each is built from the one above it and destroyed before
    // it, so the manager goes before the store, and the store before its folder.
    testsupport::TempStorage storage;
    // The save delay of an hour is far longer than a test runs, so no delayed save falls due in
    // the middle of one.
    reporters::SequencesReporter store{storage.root(), 1h};
    SequenceManager manager{store};
    int pushes = 0;

    void SetUp() override {
        // Loading comes before the publisher is set, so pushes starts from 0 whatever the load
        // does.
        store.ensureLoaded();
        store.setPublisher([this](auto) { ++pushes; });
    }
};

TEST_F(SequenceManagerTest, CreatesEmptyNamedSequencesAndReplacesKeepingTheName) {
    const std::string id = manager.createSequence();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    const auto created = manager.getSequenceById(id);
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->name.empty());
    EXPECT_EQ(codec::json::encode(*created->sequence), R"({"clockTime":0,"steps":[]})");
    EXPECT_EQ(pushes, 1);

    const auto recorded =
        std::make_shared<model::Sequence>(1700000000000, model::Sequence::Steps{std::make_shared<model::Step>(0)});
    EXPECT_TRUE(manager.replaceSequenceById(id, recorded));
    // The caller passes only an id and a sequence, so the name has to come from the entry already
    // stored.
    EXPECT_EQ(*manager.getSequenceById(id), (model::InMemorySequence{created->name, id, recorded}));
    EXPECT_FALSE(manager.replaceSequenceById("unknown", recorded));
    EXPECT_FALSE(manager.getSequenceById("unknown"));
    // One push for the create and one for the replacement. The attempt with an unknown id adds
    // none.
    EXPECT_EQ(pushes, 2);
}

// Each edit changes the stored sequence itself and pushes once; one that
// names something missing says what, and changes and pushes nothing.
TEST_F(SequenceManagerTest, StepEditsReportWhatIsMissingAndChangeNothingThen) {
    // The test keeps this pointer to the stored sequence, so it can see edits directly and check
    // later that the object was never swapped for another.
    const auto sequence = std::make_shared<model::Sequence>();
    store.add({"S", "s", sequence});
    EXPECT_EQ(manager.addStep("s", std::make_shared<model::Step>(0, model::Step::Children{{60, 1}, {62, 2}, {64, 3}})),
              StepEditOutcome::DONE);
    const std::string stored = stepsText(*sequence);
    // The add and the first step were setup, so their pushes are dropped from the count.
    pushes = 0;

    using O = StepEditOutcome;
    // The stored sequence has one step with three children, so step 1 and child 3 are the first
    // indexes past the end. The lambdas capture nothing, which lets them convert to the plain
    // function pointer in the table.
    const struct {
        const char* label;
        StepEditOutcome (*edit)(SequenceManager&);
        StepEditOutcome expected;
    } misses[] = {
        {"add step, unknown id", [](SequenceManager& m) { return m.addStep("x", std::make_shared<model::Step>()); },
         O::SEQUENCE_NOT_FOUND},
        {"add child, unknown id", [](SequenceManager& m) { return m.addStepChild("x", 0, 1, 1); },
         O::SEQUENCE_NOT_FOUND},
        {"add child, step past the end", [](SequenceManager& m) { return m.addStepChild("s", 1, 1, 1); },
         O::STEP_NOT_FOUND},
        {"replace, step past the end", [](SequenceManager& m) { return m.replaceStepChild("s", 1, 0, 1, 1); },
         O::STEP_NOT_FOUND},
        {"replace, child past the end", [](SequenceManager& m) { return m.replaceStepChild("s", 0, 3, 1, 1); },
         O::CHILD_NOT_FOUND},
        {"delete, child past the end", [](SequenceManager& m) { return m.deleteStepChild("s", 0, 3); },
         O::CHILD_NOT_FOUND},
        {"rest, unknown id", [](SequenceManager& m) { return m.setRest("x", 0, 1); }, O::SEQUENCE_NOT_FOUND},
        {"rest, step past the end", [](SequenceManager& m) { return m.setRest("s", 1, 1); }, O::STEP_NOT_FOUND},
    };
    for (const auto& miss : misses) EXPECT_EQ(miss.edit(manager), miss.expected) << miss.label;
    // A negative index throws, unlike one past the end, which is reported as an outcome. The unary
    // plus turns each lambda into a function pointer, since the braced list needs a single element
    // type.
    for (const auto& negative :
         {+[](SequenceManager& m) { m.setRest("s", -1, 1); },
          +[](SequenceManager& m) { m.deleteStepChild("s", 0, -1); }, +[](SequenceManager& m) { m.findStep("s", -1); }})
        EXPECT_THROW(negative(manager), std::out_of_range);
    EXPECT_EQ(manager.findStep("s", 1).outcome, O::STEP_NOT_FOUND);
    EXPECT_EQ(stepsText(*sequence), stored);
    EXPECT_EQ(pushes, 0);

    EXPECT_EQ(manager.addStepChild("s", 0, 67, 4), O::DONE);
    EXPECT_EQ(manager.replaceStepChild("s", 0, 0, 59, 5), O::DONE);
    // The children go from 60, 62, 64 to 60, 62, 64, 67 with the add, then to 59, 62, 64, 67 with
    // the replacement. Deleting index 1 removes 62, which leaves 59, 64, 67.
    EXPECT_EQ(manager.deleteStepChild("s", 0, 1), O::DONE);
    // A rest may be negative and is stored as given.
    EXPECT_EQ(manager.setRest("s", 0, -300), O::DONE);
    EXPECT_EQ(pushes, 4);
    EXPECT_EQ(manager.getSequenceById("s")->sequence, sequence);
    EXPECT_EQ(stepsText(*sequence),
              R"([{"startTime":0,"children":[{"midiNote":59,"durationMs":5},{"midiNote":64,"durationMs":3},)"
              R"({"midiNote":67,"durationMs":4}],"restMs":-300}])");
    const StepLookup found = manager.findStep("s", 0);
    EXPECT_EQ(found.outcome, O::DONE);
    // A lookup hands out the stored step itself, not a copy, so the pointers are equal.
    EXPECT_EQ(found.step, (*sequence->steps())[0]);
}

}  // namespace
}  // namespace sequences
