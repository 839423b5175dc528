/*
 * Checks random diagrams as a whole and the steps that make them: drawing a depth, building the
 * tree, merging nested sums and rings, and handing out primitives and effects. The helpers walk a
 * tree and turn it into names or text, so that diagrams can be compared as strings and sets. Most
 * tests set the seed first, because their claims about shares, averages and names seen concern one
 * fixed sequence of draws. Rendering is covered by a thousand seeded diagrams that worker threads
 * take from a shared counter.
 */
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using Strings = std::vector<std::string>;

// A random diagram of built-in blocks only.
Node builtInDiagram(const GeneratorConfiguration& configuration) {
    return generateConfiguredDiagram(configuration, UserBlocks::none());
}

// The generator's name of a node's transformation; "" for none.
std::string nameOf(const Transformation* t) {
    // An empty name means no transformation, as in a leaf, while a kind unknown to this chain
    // gives "?", so the two cannot be confused. A user-defined transformation answers with its own
    // key.
    if (!t) return "";
    if (dynamic_cast<const Sum*>(t)) return "Sum";
    if (dynamic_cast<const FM*>(t)) return "FM";
    if (dynamic_cast<const Ring*>(t)) return "Ring";
    if (dynamic_cast<const Shape*>(t)) return "Shape";
    if (dynamic_cast<const Horterpolate*>(t)) return "Horterpolate";
    if (dynamic_cast<const Verterpolate*>(t)) return "Verterpolate";
    if (dynamic_cast<const Comparator*>(t)) return "Comparator";
    if (const auto* user = dynamic_cast<const UserDefinedTransformation*>(t)) return user->key();
    return "?";
}

template <class F>
void forEachNode(const Node& node, std::int32_t level, const F& f) {
    // Visits a node before its children, and the children in order, with the level growing by one
    // per step down.
    f(node, level);
    for (const Node& child : node.children) forEachNode(child, level + 1, f);
}

std::int32_t depthOf(const Node& root) {
    // Counts steps from the root, which is level 0: a lone node has depth 0, and a transformation
    // over two leaves has depth 1.
    std::int32_t deepest = 0;
    forEachNode(root, 0, [&](const Node&, std::int32_t level) { deepest = std::max(deepest, level); });
    return deepest;
}

void describeValue(std::ostringstream& out, const SlideValue& value) {
    // The last branch takes whatever is not named above it as a range of floats, so a new
    // alternative in SlideValue that is no such range stops this from compiling until it gets its
    // own branch.
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, float>) {
                out << v;
            } else if constexpr (std::is_same_v<V, FilterValues>) {
                // An absent cutoff or resonance is written as -1, so that a missing value still
                // leaves its mark in the text.
                out << v.cutoffIndex.value_or(-1) << '/' << v.resonance.value_or(-1);
            } else if constexpr (std::is_same_v<V, PhaseDelay>) {
                out << v.delay << '/' << v.dispersion << '/' << v.tilt;
            } else {
                for (float x : v) out << x << ',';
            }
        },
        value);
}

// Everything the generator decided, as text.
std::string describe(const Node& node) {
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different floats apart, so a changed
    // value cannot vanish in rounding.
    out.precision(9);
    out << '(' << nameOf(node.imageOf.get());
    if (const auto* sum = dynamic_cast<const Sum*>(node.imageOf.get()))
        describeValue(out, sum->weightParam().slideable().value());
    if (node.primitive) out << node.primitive->getName();
    for (const auto& effect : node.effects) {
        // The type name depends on the compiler, which does no harm here because the texts are
        // compared within one run.
        out << ' ' << typeid(*effect).name() << ':';
        if (const auto* parameter = dynamic_cast<const UnboundParameter*>(effect.get())) {
            describeValue(out, parameter->slideableValue().value());
        } else if (const auto* slide = dynamic_cast<const Slides*>(effect.get())) {
            out << slide->slideable().slideableKey() << '=';
            describeValue(out, slide->slideable().value());
            if (const auto* envelope = dynamic_cast<const EnvelopeEffect*>(slide))
                out << '@' << envelope->envelope().attack << '/' << envelope->envelope().release;
        }
    }
    // Each child writes its own parentheses inside those of its parent, so the same nodes nested
    // differently give different text.
    for (const Node& child : node.children) out << describe(child);
    out << ')';
    return out.str();
}

// Render output is noisy; the tests here only need its results. The sink
// keeps no state, so concurrent renders may write to it.
class QuietStdout {
public:
    // Swaps the buffer for the lifetime of the object. sink_ is declared before saved_ because the
    // initializer of saved_ already installs it, and the object must outlive every thread that
    // writes to std::cout.
    QuietStdout() : saved_(std::cout.rdbuf(&sink_)) {}
    ~QuietStdout() { std::cout.rdbuf(saved_); }

private:
    // Both overrides report success: not_eof gives a value other than end of file, and xsputn
    // claims all n characters. An end of file or a short count would set the stream's error state.
    struct Discard : std::streambuf {
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Discard sink_;
    std::streambuf* saved_;
};

Node inner(std::shared_ptr<const Transformation> t, std::vector<Node> children) {
    Node node;
    node.imageOf = std::move(t);
    node.children = std::move(children);
    return node;
}

TEST(DiagramGenerator, SameSeedSameDiagram) {
    const GeneratorConfiguration configuration;
    // The first two diagrams start from the same seed and must match in full. The third is drawn
    // without reseeding, continues the sequence and must differ, which rules out a generator that
    // returns the same diagram each time.
    random::setSeed(1234);
    const std::string first = describe(builtInDiagram(configuration));
    random::setSeed(1234);
    EXPECT_EQ(describe(builtInDiagram(configuration)), first);
    EXPECT_NE(describe(builtInDiagram(configuration)), first);
}

// A thousand default diagrams in ten shards: each diagram is generated from
// its own seed (so a failure names the seed that shows it), then the shard's
// diagrams render on all cores.
class ThousandDefaultDiagrams : public ::testing::TestWithParam<int> {};

TEST_P(ThousandDefaultDiagrams, RenderWithinTheCapAndTheAllowedNames) {
    const Strings transformations = Transformation::listAll();
    const Strings primitives = Primitive::listAll(UserBlocks::none());
    std::set<std::string> effectKeys;
    for (const auto& entry : InHouseUnboundParameter::entries()) effectKeys.insert(entry.slideableKey);

    constexpr int PER_SHARD = 100;
    std::vector<std::pair<std::uint64_t, Node>> diagrams;
    for (int i = 0; i < PER_SHARD; ++i) {
        // Shards cover ranges of seeds that do not overlap: shard 3 takes 300 to 399, and all ten
        // together take 0 to 999.
        const auto seed = static_cast<std::uint64_t>(GetParam() * PER_SHARD + i);
        random::setSeed(seed);
        Node root = builtInDiagram(GeneratorConfiguration::makeDefault());
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_LE(depthOf(root), 8);
        EXPECT_GE(root.children.size(), 2u);
        forEachNode(root, 0, [&](const Node& node, std::int32_t) {
            // Exactly the nodes without children carry a primitive. A failed ASSERT leaves just
            // the lambda for this node, and the walk goes on to the next.
            ASSERT_EQ(node.children.empty(), static_cast<bool>(node.primitive));
            const std::string name = node.primitive ? node.primitive->getName() : nameOf(node.imageOf.get());
            // A leaf is looked up among the primitives and an inner node among the
            // transformations, so a name from the wrong group fails too.
            const Strings& allowed = node.primitive ? primitives : transformations;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
            for (const auto& effect : node.effects) {
                if (const auto* p = dynamic_cast<const UnboundParameter*>(effect.get())) {
                    EXPECT_TRUE(effectKeys.contains(std::string(p->slideableValue().slideableKey())));
                }
            }
        });
        diagrams.emplace_back(seed, std::move(root));
    }

    // The counter hands out indices. Since each k goes to one thread, that thread alone writes
    // failures[k], and the strings need no lock.
    std::atomic<std::size_t> next = 0;
    std::vector<std::string> failures(diagrams.size());
    {
        // Declared outside the thread vector and in a scope that ends after the joins, so the
        // normal output comes back when no worker can still write to the discarding buffer.
        QuietStdout quiet;
        std::vector<std::thread> threads;
        // hardware_concurrency may return 0, and the lower bound of four keeps workers running
        // then and on small machines.
        for (unsigned t = 0; t < std::max(4u, std::thread::hardware_concurrency()); ++t)
            threads.emplace_back([&] {
                // Each thread stops at its first index past the end, so the counter finishes above
                // the number of diagrams.
                for (std::size_t k = next++; k < diagrams.size(); k = next++) {
                    // An exception that left the thread function would end the whole program;
                    // stored as text, it is reported below together with its seed.
                    try {
                        const StandardInstrument instrument = createInstrumentFromDiagram(diagrams[k].second);
                        if (instrument.holdFrames()->empty()) failures[k] = "no hold frames";
                    } catch (const std::exception& e) {
                        failures[k] = e.what();
                    }
                }
            });
        for (auto& thread : threads) thread.join();
    }
    for (std::size_t k = 0; k < diagrams.size(); ++k) EXPECT_EQ(failures[k], "") << "seed " << diagrams[k].first;
}

INSTANTIATE_TEST_SUITE_P(Shards, ThousandDefaultDiagrams, ::testing::Range(0, 10));

TEST(DiagramGenerator, ConcurrentGenerationsEachGetAWholeDiagram) {
    std::vector<std::thread> threads;
    std::atomic<int> whole = 0;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&whole] {
            for (int i = 0; i < 100; ++i) {
                const Node root = builtInDiagram(GeneratorConfiguration::makeDefault());
                bool ok = root.children.size() >= 2;
                // A diagram counts as whole if its root has at least two children, every node has
                // effects, and primitives sit exactly on the childless nodes.
                forEachNode(root, 0, [&ok](const Node& node, std::int32_t) {
                    ok = ok && !node.effects.empty() && (node.primitive != nullptr) == node.children.empty();
                });
                // Adds 0 or 1 atomically. Four threads with 100 diagrams each must reach 400, so a
                // single damaged diagram shows in the total.
                whole += ok;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(whole, 400);
}

TEST(DiagramGenerator, DrawnDepthFollowsTheMeanWithinItsBounds) {
    random::setSeed(5);
    std::map<std::int32_t, int> counts;
    double sum = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::int32_t d = drawDepth(4);
        ++counts[d];
        sum += d;
    }
    // The map is sorted by depth, so its first and last keys are the smallest and largest depths
    // drawn.
    EXPECT_GE(counts.begin()->first, 1);
    EXPECT_LE(counts.rbegin()->first, 8);
    EXPECT_NEAR(sum / 20000, 4.0, 0.05);
    EXPECT_GT(counts[4], counts[3]);
    EXPECT_GT(counts[4], counts[5]);

    // Means far from the default: every depth within 1..10, most of them the typical one.
    struct Case {
        std::int32_t mean, typical;
        bool always;
    };
    // Means outside the range must neither overflow nor escape the bounds: 40 and INT32_MAX mostly
    // give 10, -5 and INT32_MIN mostly give 1. A mean of 0 gives 1 every time.
    for (const Case& c : std::vector<Case>{{0, 1, true},
                                           {1, 1, false},
                                           {-5, 1, false},
                                           {40, 10, false},
                                           {INT32_MAX, 10, false},
                                           {INT32_MIN, 1, false}}) {
        std::map<std::int32_t, int> drawn;
        for (int i = 0; i < 2000; ++i) ++drawn[drawDepth(c.mean)];
        EXPECT_GE(drawn.begin()->first, 1) << c.mean;
        EXPECT_LE(drawn.rbegin()->first, 10) << c.mean;
        // Of 2000 draws, more than 1999 means all of them, and more than 1000 means over half.
        EXPECT_GT(drawn[c.typical], c.always ? 1999 : 1000) << c.mean;
    }
    // The upper bound for a mean of 1 is 2, just as it is 8 for a mean of 4 above.
    for (int i = 0; i < 200; ++i) EXPECT_LE(drawDepth(1), 2);
}

TEST(DiagramGenerator, DepthZeroGivesOneTransformationOverTwoLeaves) {
    GeneratorConfiguration configuration;
    // A mean of 0 is drawn as depth 1, hence one transformation with a primitive on either side.
    configuration.meanDepth = 0;
    random::setSeed(6);
    for (int i = 0; i < 50; ++i) {
        const Node root = builtInDiagram(configuration);
        ASSERT_EQ(root.children.size(), 2u);
        EXPECT_TRUE(root.children[0].primitive && root.children[1].primitive);
        if (const auto* sum = dynamic_cast<const Sum*>(root.imageOf.get())) {
            // The count held by the transformation has to agree with the number of children, for
            // sums here and for rings below.
            EXPECT_EQ(sum->n(), 2);
        }
        if (const auto* ring = dynamic_cast<const Ring*>(root.imageOf.get())) {
            EXPECT_EQ(ring->n(), 2);
        }
    }
}

TEST(DiagramGenerator, NeverUseTransformations) {
    struct Case {
        Strings never;
        std::set<std::string> expected;
    };
    const Strings all = Transformation::listAll();
    Strings allButFm = all;
    std::erase(allButFm, "FM");
    // Excluding every name would leave nothing to draw from, so the exclusion is dropped and all
    // names come back. An unknown name such as "nothing" excludes nothing.
    const std::vector<Case> cases{
        {all, std::set<std::string>(all.begin(), all.end())},
        {allButFm, {"FM"}},
        {{"Sum", "Ring", "nothing"}, {"FM", "Shape", "Horterpolate", "Verterpolate", "Comparator"}},
    };
    random::setSeed(7);
    for (const Case& c : cases) {
        GeneratorConfiguration configuration;
        configuration.meanDepth = 3;
        configuration.neverUse.transformations = c.never;
        std::set<std::string> seen;
        for (int i = 0; i < 100; ++i)
            forEachNode(builtInDiagram(configuration), 0, [&](const Node& node, std::int32_t) {
                if (!node.primitive) seen.insert(nameOf(node.imageOf.get()));
            });
        // The sets must be equal, so a permitted name that never turns up in the 100 diagrams
        // fails just as an excluded one that does.
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(DiagramGenerator, AlwaysUseTransformationsFillTheLevelAboveTheLeaves) {
    random::setSeed(8);
    const Strings allowed{"FM", "Shape"};
    // For depth 3 the levels 0 and 1 draw from the allowed names, level 2 takes the forced Ring,
    // and level 3 holds empty nodes. Primitives are a later step, and nothing is merged yet, so
    // neighbouring rings stay apart.
    const Node tree = buildTree(0, 3, allowed, Strings{"Ring"}, UserBlocks::none());
    forEachNode(tree, 0, [&](const Node& node, std::int32_t level) {
        const std::string name = nameOf(node.imageOf.get());
        if (level == 3) {
            EXPECT_TRUE(node.children.empty() && !node.imageOf && !node.primitive);
        } else if (level == 2) {
            EXPECT_EQ(name, "Ring");
        } else {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
        }
    });

    // Unknown names are dropped; a stored plugin key makes a plugin node.
    testsupport::FakeUserBlocks blocks;
    blocks.addTransformation("plug", "code");
    struct Case {
        Strings always;
        std::set<std::string> lowest;
    };
    const std::vector<Case> cases{
        {{"Rnig"}, {}},
        {{"Rnig", "Shape"}, {"Shape"}},
        {{"plug"}, {"plug"}},
    };
    for (const Case& c : cases) {
        GeneratorConfiguration configuration;
        configuration.meanDepth = 3;
        configuration.alwaysUse.transformations = c.always;
        std::set<std::string> lowest, all;
        for (int i = 0; i < 40; ++i)
            forEachNode(generateConfiguredDiagram(configuration, blocks), 0, [&](const Node& node, std::int32_t) {
                if (node.primitive) return;
                ASSERT_TRUE(node.imageOf);
                // Looks only at nodes whose children are all primitives; those come from the
                // lowest level of transformations, where the forced names apply.
                const bool aboveLeaves = std::all_of(node.children.begin(), node.children.end(),
                                                     [](const Node& child) { return child.primitive != nullptr; });
                // Sums and rings above the leaves may have merged into their parents.
                if (aboveLeaves) lowest.insert(nameOf(node.imageOf.get()));
                all.insert(nameOf(node.imageOf.get()));
            });
        // An empty expectation means that the forced list held no known name. Drawing then goes on
        // as if there were no list, and variety is what is checked.
        if (c.lowest.empty()) {
            EXPECT_GE(all.size(), 5u);
        } else {
            EXPECT_EQ(lowest, c.lowest);
        }
    }
    // A stored key gives a user-defined transformation equal to one built from that key. Built-in
    // names are matched with their case, so "sum" gives null instead of a Sum.
    const auto plugin = makeTransformationNamed("plug", blocks);
    ASSERT_TRUE(dynamic_cast<const UserDefinedTransformation*>(plugin.get()));
    EXPECT_EQ(*dynamic_cast<const UserDefinedTransformation*>(plugin.get()), UserDefinedTransformation("plug"));
    EXPECT_EQ(makeTransformationNamed("sum", blocks), nullptr);
}

TEST(DiagramGenerator, FlatteningMergesLikeNodesInOrder) {
    // Every sum and ring is built for two operands, so a larger number in the printed result can
    // only come from the merging.
    const auto sum = [](std::vector<Node> children) {
        return inner(std::make_shared<const Sum>(2), std::move(children));
    };
    const auto ring = [](std::vector<Node> children) {
        return inner(std::make_shared<const Ring>(2), std::move(children));
    };
    const auto named = [](const std::string& name) {
        Node node;
        node.primitive = Primitive::fromName(name, UserBlocks::none());
        return node;
    };
    const auto shape = [](const Node& node) {
        std::string text = node.primitive ? node.primitive->getName() : nameOf(node.imageOf.get());
        if (const auto* s = dynamic_cast<const Sum*>(node.imageOf.get())) text += std::to_string(s->n());
        if (const auto* r = dynamic_cast<const Ring*>(node.imageOf.get())) text += std::to_string(r->n());
        return text;
    };
    // Prints a node, then its children in brackets. Each child adds a space after itself, and the
    // last space is overwritten by the closing bracket, as in "Sum2[Sine Saw]". A std::function is
    // used because the lambda has to call itself.
    const std::function<std::string(const Node&)> print = [&](const Node& node) {
        std::string text = shape(node);
        if (node.primitive || node.children.empty()) return text;
        text += "[";
        for (const Node& child : node.children) text += print(child) + " ";
        text.back() = ']';
        return text;
    };
    struct Case {
        Node tree;
        std::string flattened;
    };
    // Like nodes merge through several levels: in the ring case the innermost ring joins the
    // middle one and that joins the root, giving the factors Sum2, Saw, Sine and Square. A sum
    // under a ring stays whole, and below an FM the merging still goes on.
    std::vector<Case> cases;
    cases.push_back({sum({sum({named("Sine"), named("Saw")}), sum({named("Square"), named("Triangle")})}),
                     "Sum4[Sine Saw Square Triangle]"});
    cases.push_back({sum({sum({named("Sine"), named("Saw")}), ring({named("Square"), named("Triangle")})}),
                     "Sum3[Sine Saw Ring2[Square Triangle]]"});
    cases.push_back(
        {ring({sum({named("Sine"), named("Saw")}), ring({ring({named("Saw"), named("Sine")}), named("Square")})}),
         "Ring4[Sum2[Sine Saw] Saw Sine Square]"});
    cases.push_back({inner(std::make_shared<const FM>(),
                           {sum({sum({named("Sine"), named("Saw")}), named("Square")}), named("Saw")}),
                     "FM[Sum3[Sine Saw Square] Saw]"});
    for (Case& c : cases) {
        // This copy keeps the old transformation alive, so its address cannot be reused by the new
        // one and the pointer comparison below means something.
        const auto before = c.tree.imageOf;
        // The tree is changed in place, and the returned reference is the node that was passed in.
        Node& result = flattenAbelianAssociatives(c.tree);
        EXPECT_EQ(&result, &c.tree);
        EXPECT_EQ(print(c.tree), c.flattened);
        if (dynamic_cast<const Sum*>(before.get()) || dynamic_cast<const Ring*>(before.get())) {
            EXPECT_NE(c.tree.imageOf, before);  // a new transformation even when nothing merged
        }
    }
    // Rings stop merging at the factor limit, so a deep all-ring tree still renders.
    const std::function<Node(int)> ringTree = [&](int depth) {
        if (depth == 0) return named("Sine");
        return ring({ringTree(depth - 1), ringTree(depth - 1)});
    };
    // Seven levels of two give 2^7 = 128 sines. Merged without a limit they would all be factors
    // of one ring; instead each ring stays within MAX_EXPONENTS, its count matches its children,
    // and no leaf is lost.
    Node deep = ringTree(7);  // 128 leaves
    flattenAbelianAssociatives(deep);
    std::size_t leaves = 0;
    forEachNode(deep, 0, [&](const Node& node, std::int32_t) {
        if (const auto* r = dynamic_cast<const Ring*>(node.imageOf.get())) {
            EXPECT_LE(node.children.size(), Ring::MAX_EXPONENTS);
            EXPECT_EQ(static_cast<std::size_t>(r->n()), node.children.size());
        }
        if (node.primitive) ++leaves;
    });
    EXPECT_EQ(leaves, 128u);

    // A node without a transformation is left alone, children and all.
    Node bare;
    bare.children.push_back(sum({sum({named("Sine"), named("Saw")}), named("Saw")}));
    flattenAbelianAssociatives(bare);
    EXPECT_EQ(print(bare.children[0]), "Sum2[Sum2[Sine Saw] Saw]");
}

TEST(DiagramGenerator, PrimitivesComeFromTheAllowedOrTheForcedListByACoin) {
    testsupport::FakeUserBlocks blocks;
    blocks.addPrimitive("mine", engine::Instrument::silentFrame());
    random::setSeed(9);
    struct Case {
        Strings allowed, always;
        std::map<std::string, double> shares;
    };
    // Each leaf first tosses a coin between the allowed and the forced list. A forced name that
    // does not exist turns its half into Sine, and an empty forced list leaves every leaf to the
    // allowed names in equal shares.
    const std::vector<Case> cases{
        {{"Square"}, {"Saw"}, {{"Square", 0.5}, {"Saw", 0.5}}},
        {{"Square"}, {"nonexistent"}, {{"Square", 0.5}, {"Sine", 0.5}}},
        {{"Square", "mine"}, {}, {{"Square", 0.5}, {"mine", 0.5}}},
    };
    for (const Case& c : cases) {
        std::map<std::string, int> counts;
        int leaves = 0;
        for (int i = 0; i < 10; ++i) {
            Node tree = buildTree(0, 8, Strings{"FM"}, {}, blocks);
            assignPrimitivesConfigured(tree, c.allowed, c.always, blocks);
            forEachNode(tree, 0, [&](const Node& node, std::int32_t) {
                if (!node.children.empty()) {
                    EXPECT_FALSE(node.primitive);
                    return;
                }
                ASSERT_TRUE(node.primitive);
                ++counts[node.primitive->getName()];
                ++leaves;
            });
        }
        // Equal sizes rule out any primitive outside the expected ones. The shares may be off by 5
        // percent of all leaves, so a half passes between 45 and 55 percent.
        ASSERT_EQ(counts.size(), c.shares.size());
        for (const auto& [name, share] : c.shares) EXPECT_NEAR(counts[name], share * leaves, 0.05 * leaves) << name;
    }
    // The allowed list includes user primitives.
    GeneratorConfiguration configuration;
    configuration.neverUse.primitives = Primitive::listAll(blocks);
    std::set<std::string> used;
    for (int i = 0; i < 20; ++i)
        forEachNode(generateConfiguredDiagram(configuration, blocks), 0, [&](const Node& node, std::int32_t) {
            if (node.primitive) used.insert(node.primitive->getName());
        });
    EXPECT_TRUE(used.contains("mine"));
    configuration.neverUse.primitives.push_back("mine");  // everything excluded: all are used
    configuration.meanDepth = 6;
    // Emptied first, or names from the earlier diagrams would count towards the full set expected
    // below.
    used.clear();
    for (int i = 0; i < 20; ++i)
        forEachNode(generateConfiguredDiagram(configuration, blocks), 0, [&](const Node& node, std::int32_t) {
            if (node.primitive) used.insert(node.primitive->getName());
        });
    EXPECT_EQ(used, (std::set<std::string>{"Sine", "Square", "Saw", "Triangle", "mine"}));
}

TEST(DiagramGenerator, EffectListsFollowNeverUseAndAlwaysUse) {
    GeneratorConfiguration configuration;
    configuration.meanDepth = 5;
    configuration.neverUse.effects = {"SlideableFilterValues",         "SlideablePhaseDelay",
                                      "SlideableFormantShift",         "SlideableDownSampleChunkLength",
                                      "SlideableBitCrusherResolution", "SlideableSlewRate"};
    // Forced although never used: the always-use list wins.
    configuration.alwaysUse.effects = {"SlideableBitCrusherResolution"};
    random::setSeed(10);
    int nodes = 0, pooledSkews = 0;
    for (int i = 0; i < 30; ++i)
        forEachNode(builtInDiagram(configuration), 0, [&](const Node& node, std::int32_t) {
            ++nodes;
            // Sorts the effects of a node into the keys that a slide moves and the keys of the
            // static effects, so the two can be compared.
            std::set<std::string> slideKeys;
            std::vector<std::string> statics;
            for (const auto& effect : node.effects) {
                if (const auto* slide = dynamic_cast<const Slides*>(effect.get()))
                    slideKeys.insert(std::string(slide->slideable().slideableKey()));
                if (const auto* p = dynamic_cast<const UnboundParameter*>(effect.get()))
                    statics.push_back(std::string(p->slideableValue().slideableKey()));
            }
            // Two are certain for each node, the gain and the forced bit crusher. The ASSERT also
            // protects the access to statics[0] that follows.
            ASSERT_GE(statics.size(), 2u);
            EXPECT_EQ(statics[0], "SlideableGain");
            EXPECT_NE(std::find(statics.begin(), statics.end(), "SlideableBitCrusherResolution"), statics.end());
            // A never-used effect only comes with a slide that moves it.
            const auto& never = configuration.neverUse.effects;
            for (const std::string& key : statics) {
                const bool neverUsed = std::find(never.begin(), never.end(), key) != never.end();
                // The bit crusher stands on both lists, and being forced it may appear without a
                // slide, so it is exempt here.
                if (neverUsed && key != "SlideableBitCrusherResolution") {
                    EXPECT_TRUE(slideKeys.contains(key)) << key;
                }
            }
            // Adds one per node however many skews it has. Time skew is not on the never-use list,
            // so it must still reach more than half of the nodes.
            pooledSkews += std::count(statics.begin(), statics.end(), "SlideableTimeSkew") > 0;
        });
    EXPECT_GT(pooledSkews, nodes / 2);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
