/*
 * Checks the word lists behind the random names, the shape of the names built from them and the
 * redrawing of names already taken. The random generator is shared state, so each test that draws
 * sets its seed first; setting the same seed again replays the same first name, which lets a test
 * put that name on the taken list.
 */
#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

template <std::size_t N>
std::size_t distinct(const std::array<std::string_view, N>& words) {
    return std::set<std::string_view>(words.begin(), words.end()).size();
}

TEST(NameMaker, WordListsAsGiven) {
    // The counts here are of distinct words, while the product below uses the list sizes. 219 *
    // 246 * 259 is 13953366, less than 15275566, so the lists hold repeated words and must keep
    // them.
    EXPECT_EQ(distinct(firstWords), 219u);
    EXPECT_EQ(distinct(secondWords), 246u);
    EXPECT_EQ(distinct(thirdWords), 259u);
    EXPECT_EQ(firstWords.front(), "Radiant");
    EXPECT_EQ(firstWords.back(), "Exhilarating");
    EXPECT_EQ(secondWords.front(), "Abstract");
    EXPECT_EQ(secondWords.back(), "Naturalistic");
    EXPECT_EQ(thirdWords.front(), "Storm");
    EXPECT_EQ(thirdWords.back(), "Ibis");
    EXPECT_EQ(firstWords.size() * secondWords.size() * thirdWords.size(), 15275566u);
}

TEST(NameMaker, NamesAreThreeCapitalisedWords) {
    random::setSeed(17);
    std::set<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = makeName();
        names.insert(name);
        ASSERT_TRUE(std::isupper(static_cast<unsigned char>(name.front()))) << name;
        EXPECT_EQ(std::count_if(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }), 3) << name;
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalpha(c) || c == '-'; }))
            << name;
    }
    EXPECT_GT(names.size(), 1990u);
}

TEST(NameMaker, TakenNamesAreDrawnAgain) {
    random::setSeed(23);
    const std::string first = makeName(std::vector<std::string>{});
    random::setSeed(23);
    const std::string second = makeName(std::vector<std::string>{first});
    EXPECT_NE(second, first);
    // Neither a part of the name nor a longer string containing it counts as taken.
    random::setSeed(23);
    EXPECT_EQ(makeName(std::vector<std::string>{first.substr(1), "x" + first}), first);  // exact comparison only
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
