// The three catalogues as their store files make them at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/UserBlockStores.hpp"
#include "support/TempStores.hpp"

namespace reporters {
namespace {

namespace fs = std::filesystem;
using engine::StandardInstrumentConstruction::Primitive;
using engine::StandardInstrumentConstruction::PrimitiveMethod;

// The catalogue's keys, space-separated.
template <class Catalogue>
std::string keysOf(const Catalogue& catalogue) {
    // Keys keep the catalogue's order, so comparing the string also checks the listing order and
    // that no extra key is present.
    std::string keys;
    for (const auto& [key, entry] : catalogue) keys += (keys.empty() ? "" : " ") + key;
    return keys;
}

// The catalogue's entries from position `from` on, as JSON.
template <class Catalogue>
std::string entriesFrom(const Catalogue& catalogue, std::size_t from) {
    // The tail has the catalogue's own type, so it is encoded just as the whole catalogue would
    // be. A `from` at or past the end gives an empty one.
    Catalogue tail;
    std::size_t k = 0;
    for (const auto& [key, entry] : catalogue)
        if (k++ >= from) tail.insertOrAssign(key, entry);
    return codec::json::encode(tail);
}

// A JSON array of `count` equal samples. The codec writes the value, so the same text serves as
// input and as the exact expected output; a count of 0 gives "[]".
std::string frameText(float value, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text.append(i ? "," : "").append(codec::json::encode(value));
    return text + "]";
}

// A new key is a fresh UUID, shown as "<new>" so the expectation can be exact.
std::string shownKey(const std::string& key) {
    // The third group must start with 4 and the fourth with 8, 9, a or b, as in a random (version
    // 4) UUID. The whole key has to match, so fixed keys such as "K1" pass through unchanged.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(key, uuid) ? "<new>" : key;
}

// Asks for four names in a fixed order: a display name, the key of an unnamed entry, the key of a
// named entry, and the empty name. The expected string lists the answers in that order.
std::string keysForNames(const std::function<std::string(std::string_view)>& keyForName) {
    return shownKey(keyForName("Echo")) + " " + shownKey(keyForName("K2")) + " " + shownKey(keyForName("K1")) + " " +
           shownKey(keyForName(""));
}

// Eight keys in listing order, which is why the effect cases skip 8 entries to reach the user's
// own.
const std::string BUILT_IN_EFFECTS =
    "SlideableGain SlideableFilterValues SlideablePhaseDelay SlideableFormantShift SlideableDownSampleChunkLength "
    "SlideableBitCrusherResolution SlideableTimeSkew SlideableSlewRate";

// One component with one value in each list, so the catalogue entry has length 1. Both arguments
// go into the JSON unescaped.
std::string effect(const std::string& key, const std::string& displayName) {
    return R"({"key":")" + key + R"(","displayName":")" + displayName +
           R"(","componentNames":["Amount"],"defaultValues":[0.5],"minValues":[0.0],"maxValues":[2.0],"rawCode":"f"})";
}

// Leaves out the component names and the value lists, so the cases using it also show that an
// entry loads without them.
std::string transformation(const std::string& key, const std::string& displayName) {
    return R"({"key":")" + key + R"(","displayName":")" + displayName + R"(","rawCode":"t"})";
}

// Each case writes its files, restarts the stores over them and reduces the outcome to one string,
// compared exactly. Order, key spelling and JSON field order therefore all count.
TEST(LibraryCatalogues, FilesPlacedBeforeStartMakeTheCatalogues) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> files;
        std::function<std::string(Stores&)> actual;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a user effect under a built-in key takes the built-in's place",
         {{"user_effects", R"({"SlideableGain":)" + effect("SlideableGain", "Loud") + "}"}},
         [](Stores& stores) {
             // The key list must equal the built-in list exactly: the user's entry stands in the
             // first position and no ninth key appears. Only its content changes, to "Loud" with
             // the user icon.
             const auto catalogue = stores.effects.buildCatalogue();
             return keysOf(catalogue) + " " + codec::json::encode(catalogue.at("SlideableGain"));
         },
         BUILT_IN_EFFECTS + " " +
             R"({"slideableKey":"SlideableGain","displayName":"Loud","length":1,"componentNames":["Amount"],)"
             R"("defaultValues":[0.5],"minValues":[0.0],"maxValues":[2.0],"iconKey":"user"})"},
        {"an empty displayName shows the key; user entries follow the built-ins",
         {{"user_effects", R"({"e1":)" + effect("e1", "") + R"(,"e2":)" + effect("e2", " ") + "}"}},
         [](Stores& stores) { return entriesFrom(stores.effects.buildCatalogue(), 8); },
         R"({"e1":{"slideableKey":"e1","displayName":"e1","length":1,"componentNames":["Amount"],)"
         R"("defaultValues":[0.5],"minValues":[0.0],"maxValues":[2.0],"iconKey":"user"},)"
         R"("e2":{"slideableKey":"e2","displayName":" ","length":1,"componentNames":["Amount"],)"
         R"("defaultValues":[0.5],"minValues":[0.0],"maxValues":[2.0],"iconKey":"user"}})"},
        {"a map key unlike its entry's key lists and finds the entry by the map key",
         {{"user_effects", R"({"mapKey":)" + effect("own", "") + "}"},
          {"user_transformations", R"({"mapKey":{"key":"own","componentNames":["c"],"rawCode":"t"}})"},
          {"user_primitives",
           R"({"mapKey":{"key":"own","method":"AMPLITUDE_GRAPH","frame":)" + frameText(0.5f, 4096) + "}}"}},
         [](Stores& stores) {
             // The map key "mapKey" and the entry's own key "own" differ on purpose. The catalogue
             // lists the entry under "mapKey", while slideableKey and the fallback display name
             // come from "own".
             const auto effects = stores.effects.buildCatalogue();
             const auto transformations = stores.transformations.buildCatalogue();
             // std::to_string turns each found flag into 1 or 0, so "10" means found by "mapKey"
             // and not by "own". The offsets 7 and 4 skip the built-in transformations and
             // primitives.
             return effects.at("mapKey").slideableKey + " " + effects.at("mapKey").displayName + " " +
                    std::to_string(stores.effects.getByKey("mapKey") != nullptr) +
                    std::to_string(stores.effects.getByKey("own") != nullptr) + " | " +
                    entriesFrom(transformations, 7) + " " +
                    std::to_string(stores.transformations.getByKey("mapKey") != nullptr) +
                    std::to_string(stores.transformations.getByKey("own") != nullptr) + " | " +
                    entriesFrom(stores.primitives.buildCatalogue(), 4);
         },
         R"(own own 10 | {"mapKey":{"key":"own","displayName":"own","binary":false,"flattenable":false,)"
         R"("boundParameter":{"slideableKey":"own","displayName":"own","length":1,"componentNames":["c"],)"
         R"("defaultValues":[],"minValues":[],"maxValues":[],"iconKey":"user"},"iconKey":"user"}} 10 | )"
         R"({"mapKey":{"key":"own","displayName":"own","iconKey":"user"}})"},
        {"keyForName: by displayName, an unnamed entry by its key, a name equal to a named entry's key is new",
         {{"user_effects", R"({"K1":)" + effect("K1", "Echo") + R"(,"K2":)" + effect("K2", "") + "}"},
          {"user_transformations",
           R"({"K1":)" + transformation("K1", "Echo") + R"(,"K2":)" + transformation("K2", "") + "}"}},
         [](Stores& stores) {
             // With K1 named "Echo" and K2 unnamed, "Echo" gives K1 and "K2" gives K2. "K1" gives
             // a fresh key, because that entry goes by its display name, so reusing its key would
             // overwrite "Echo".
             return keysForNames([&](std::string_view name) { return stores.effects.keyForName(name); }) + " | " +
                    keysForNames([&](std::string_view name) { return stores.transformations.keyForName(name); });
         },
         // The empty name finds the first unnamed entry.
         "K1 K2 <new> K2 | K1 K2 <new> K2"},
        {"user transformations: no components, no bound parameter; missing value lists are empty",
         {{"user_transformations",
           R"({"t0":{"key":"t0","componentNames":null,"rawCode":""},)"
           R"("t1":{"key":"t1","displayName":"One","componentNames":[],"defaultValues":[1.0],"rawCode":""},)"
           R"("t2":{"key":"t2","displayName":"Two","componentNames":["a","b"],"defaultValues":null,)"
           R"("minValues":[0.0],"maxValues":[1.0,2.0,3.0],"rawCode":""}})"}},
         [](Stores& stores) {
             // Null components (t0) and an empty list (t1) both give a null boundParameter, and
             // t1's default value goes unlisted with it. For t2 the length 2 comes from its two
             // component names; its value lists of 0, 1 and 3 entries are neither padded nor cut
             // to match.
             const auto catalogue = stores.transformations.buildCatalogue();
             return keysOf(catalogue) + " " + entriesFrom(catalogue, 7);
         },
         "Sum FM Ring Shape Horterpolate Verterpolate Comparator t0 t1 t2 "
         R"({"t0":{"key":"t0","displayName":"t0","binary":false,"flattenable":false,"boundParameter":null,"iconKey":"user"},)"
         R"("t1":{"key":"t1","displayName":"One","binary":false,"flattenable":false,"boundParameter":null,"iconKey":"user"},)"
         R"("t2":{"key":"t2","displayName":"Two","binary":false,"flattenable":false,"boundParameter":)"
         R"({"slideableKey":"t2","displayName":"Two","length":2,"componentNames":["a","b"],"defaultValues":[],)"
         R"("minValues":[0.0],"maxValues":[1.0,2.0,3.0],"iconKey":"user"},"iconKey":"user"}})"},
        {"a user primitive \"Sine\" is listed first while diagrams render the built-in sine",
         {{"user_primitives", R"({"Sine":{"key":"Sine","method":"MIC_SAMPLE","frame":)" + frameText(0.5f, 4096) +
                                  R"(},"pluck":{"key":"pluck","method":"SPECTRAL_GRAPH","frame":)" +
                                  frameText(-0.25f, 4096) + "}}"}},
         [](Stores& stores) {
             // The user's "Sine" takes the built-in's place at the front, and "pluck" follows the
             // four built-in keys as a fifth.
             const auto catalogue = stores.primitives.buildCatalogue();
             const auto blocks = stores.userBlocks.snapshot();
             engine::StandardInstrumentConstruction::Node leaf;
             // Looks the name up with the user's blocks at hand, so a user "Sine" could be picked
             // here if built-ins did not win.
             leaf.primitive = Primitive::fromName("Sine", *blocks);
             const auto rendered = engine::StandardInstrumentConstruction::createInstrumentFromDiagram(leaf, *blocks);
             engine::StandardInstrumentConstruction::Node builtIn;
             // Built directly, without a lookup by name, so the reference cannot be affected by
             // the user's entry.
             builtIn.primitive = std::make_shared<const engine::StandardInstrumentConstruction::Sine>();
             const auto expected = engine::StandardInstrumentConstruction::createInstrumentFromDiagram(builtIn);
             // Compares the first hold frame by content, since the two instruments are built
             // separately. The user's frame is a constant 0.5, which no sine wave matches, so
             // equality shows the built-in was rendered.
             const bool renderedBuiltIn = *(*rendered.holdFrames())[0] == *(*expected.holdFrames())[0];
             return keysOf(catalogue) + " " + codec::json::encode(catalogue.at("Sine")) + " " +
                    codec::json::encode(catalogue.at("pluck")) + (renderedBuiltIn ? " renders the built-in" : "");
         },
         R"(Sine Square Saw Triangle pluck {"key":"Sine","displayName":"Sine","iconKey":"user"} )"
         R"({"key":"pluck","displayName":"pluck","iconKey":"user"} renders the built-in)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set of stores for each case keeps one case's files out of the next.
        testsupport::TempStores stores;
        for (const auto& [name, text] : c.files) testsupport::writeFile(stores.file(name), text);
        // The files must be in place before this call, as the stores under test are the ones
        // started over them.
        stores.restart();
        EXPECT_EQ(c.actual(*stores), c.expected);
    }
}

// Unreadable content is kept aside, the catalogue is the built-ins', and the
// first change writes a new file beside the kept one.
TEST(LibraryCatalogues, AnUnreadableFileIsSetAsideAndTheFirstAddWritesANewOne) {
    // `text` is the content that cannot be used, `builtIns` the catalogue size expected without
    // it, and `add` the change that brings about the new file.
    struct Case {
        std::string file, text;
        std::function<std::size_t(Stores&)> catalogueSize;
        std::size_t builtIns;
        std::function<void(Stores&)> add;
        std::string written;  // the new file
    };
    // The contents fail in different ways: JSON that breaks off, frames of 4095 and 4097 samples,
    // and a transformation without rawCode. In each case the whole file is refused.
    const std::vector<Case> cases{
        {"user_effects", "{\"e\":{\"key\":\"e\"", [](Stores& stores) { return stores.effects.buildCatalogue().size(); },
         8,
         [](Stores& stores) {
             // Empty lists are written as [], and the empty display name is stored as it is; the
             // key stands in for it only in the catalogue.
             stores.effects.add({"new", "", {}, {}, {}, {}, "f"});
         },
         R"({"new":{"key":"new","displayName":"","componentNames":[],"defaultValues":[],"minValues":[],)"
         R"("maxValues":[],"rawCode":"f"}})"},
        // The renderer reads whole frames: a frame one sample short or long is refused.
        {"user_primitives", R"({"p":{"key":"p","method":"MIC_SAMPLE","frame":)" + frameText(0.5f, 4095) + "}}",
         [](Stores& stores) { return stores.primitives.buildCatalogue().size(); }, 4,
         [](Stores& stores) {
             // The silent frame comes out as 4096 zeros, the length that the cases above and below
             // miss by one.
             stores.primitives.add({"new", PrimitiveMethod::MIC_SAMPLE, engine::Instrument::silentFrame()});
         },
         R"({"new":{"key":"new","method":"MIC_SAMPLE","frame":)" + frameText(0.0f, 4096) + "}}"},
        {"user_primitives", R"({"p":{"key":"p","method":"MIC_SAMPLE","frame":)" + frameText(0.5f, 4097) + "}}",
         [](Stores& stores) { return stores.primitives.buildCatalogue().size(); }, 4,
         [](Stores& stores) {
             stores.primitives.add({"new", PrimitiveMethod::MIC_SAMPLE, engine::Instrument::silentFrame()});
         },
         R"({"new":{"key":"new","method":"MIC_SAMPLE","frame":)" + frameText(0.0f, 4096) + "}}"},
        {"user_transformations", R"({"t":{"key":"t","displayName":"no code"}})",
         [](Stores& stores) { return stores.transformations.buildCatalogue().size(); }, 7,
         [](Stores& stores) {
             // Absent lists are written as null, which keeps them distinct from the empty lists an
             // effect writes.
             stores.transformations.add({"new", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "t"});
         },
         R"({"new":{"key":"new","displayName":"","componentNames":null,"defaultValues":null,"minValues":null,)"
         R"("maxValues":null,"rawCode":"t"}})"},
    };
    for (const Case& c : cases) {
        // Only the first 60 characters go into the trace, since a frame's text runs to thousands.
        SCOPED_TRACE(c.file + " " + c.text.substr(0, 60));
        testsupport::TempStores stores;
        testsupport::writeFile(stores.file(c.file), c.text);
        // Capturing starts before the restart and ends after the catalogue is built, so the
        // message is caught whichever of the two reads the file.
        testing::internal::CaptureStderr();
        stores.restart();
        EXPECT_EQ(c.catalogueSize(*stores), c.builtIns);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("cannot read store file " + c.file), std::string::npos) << printed;

        // The part of the name after ".unreadable-" is not fixed here, so the file is found by its
        // prefix.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(stores.root()))
            if (entry.path().filename().string().starts_with(c.file + ".unreadable-")) aside.push_back(entry.path());
        // Stops the test unless there is exactly one, because aside[0] is read below.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testsupport::readFile(aside[0]), c.text);
        // The unreadable file was moved rather than copied, which leaves its name free for the
        // next save.
        EXPECT_FALSE(fs::exists(stores.file(c.file)));

        c.add(*stores);
        stores.restart();  // writes the pending save
        // An exact match shows that the new file holds just the added entry, with nothing carried
        // over from the refused content.
        EXPECT_EQ(testsupport::readFile(stores.file(c.file)), c.written);
        // Read again after the save and a second restart, to show that neither touched the kept
        // file.
        EXPECT_EQ(testsupport::readFile(aside[0]), c.text);
    }
}

}  // namespace
}  // namespace reporters
