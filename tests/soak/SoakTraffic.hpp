/*
 * Draws random HTTP requests from a table of routes that the constructor fills once. A caller
 * turns the server's last tree into a KnownState, picks a route index and passes both to make(),
 * which tosses a coin and either runs the route's own generator on that state or builds a faulty
 * request. One random engine serves the route choice, the coin and the contents, so an extra draw
 * anywhere shifts all that follows. Ids and sizes are as old as the KnownState given, so the
 * caller has to renew it for the size limits to hold. Nothing here locks: two threads must not use
 * one object at the same time.
 */
#pragma once
// Random requests for every route of the server: valid ones (real ids of what
// the server holds, random voices, notes and names from small sets, so that
// the stores stay about the same size) and invalid ones (bodies that do not
// decode, wrong content types, voices out of range, wrong methods).
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "soak/HttpConnection.hpp"

namespace soak {

using Rng = std::mt19937_64;

// What the server holds, from its last tree; ids the valid requests name.
struct KnownState {
    struct Item {
        std::string id;
        std::string instrumentType;  // STANDARD, ONE_SHOT or SAMPLER
        std::string cacheId;         // empty for a standard instrument
    };
    std::vector<Item> collection;
    std::vector<std::string> sequences;
    std::vector<std::string> mixes;
    // A count is enough, since no request names a macro by its id.
    std::size_t macros = 0;

    // Copies the ids out, so the result does not depend on the tree's lifetime. The collection,
    // sequences, mixes and macros of the tree are dereferenced unchecked and must all be set.
    static KnownState of(const api::ServerTree& tree) {
        KnownState known;
        for (const auto& [id, member] : *tree.collection) {
            std::visit(
                [&](const auto& m) {
                    using M = std::decay_t<decltype(m)>;
                    // The type strings go back to the server as instrumentType, so they must stay
                    // spelled as it expects. The final else takes whatever is neither Standard nor
                    // OneShot: a new kind of member with a cacheId would compile and be labelled
                    // SAMPLER.
                    if constexpr (std::is_same_v<M, reporters::CollectionMemberDescriptionKind::Standard>)
                        known.collection.push_back({id, "STANDARD", ""});
                    else if constexpr (std::is_same_v<M, reporters::CollectionMemberDescriptionKind::OneShot>)
                        known.collection.push_back({id, "ONE_SHOT", m.cacheId});
                    else
                        known.collection.push_back({id, "SAMPLER", m.cacheId});
                },
                member);
        }
        for (const auto& [id, sequence] : *tree.sequences) known.sequences.push_back(id);
        for (const auto& [id, mix] : *tree.mixes) known.mixes.push_back(id);
        known.macros = tree.treeBuilderMacros->size();
        return known;
    }
};

// One request ready to be sent, with the target already holding any query string.
struct SoakRequest {
    std::string method;
    std::string target;
    std::string body;
    Headers headers;
    // False for what invalid() builds. True means that a route's generator wrote it, not that the
    // server will succeed: with an empty store such a request names the id "none", and the
    // firmware route sends bytes that are no image.
    bool valid = true;
};

class SoakTraffic {
public:
    // Stores that grow with every valid add stop growing here: above these
    // sizes the adds turn into deletes (or, for macros, which have no delete
    // route, into invalid requests).
    static constexpr std::size_t kCollectionSize = 24;
    static constexpr std::size_t kSequenceCount = 12;
    static constexpr std::size_t kMixCount = 6;
    // At this count the generator returns nothing and make() sends an invalid request instead.
    static constexpr std::size_t kMacroCount = 30;

    // The same seed repeats a run only with the same build and the same states: the standard
    // leaves open how the distributions use the engine, and in which order the operands of a +
    // that draw numbers are evaluated.
    explicit SoakTraffic(std::uint64_t seed) : rng_(seed) { buildRoutes(); }

    // Valid indices run from 0 to routeCount() - 1 in the order of the add() calls, and stay the
    // same for the life of the object.
    std::size_t routeCount() const { return routes_.size(); }
    const std::string& routeName(std::size_t i) const { return routes_[i].name; }

    // One random request of route i (valid with the given chance).
    SoakRequest make(std::size_t route, const KnownState& known, double validShare = 0.7) {
        // The index is not checked; it must come from randomRoute() or lie below routeCount().
        const Route& r = routes_[route];
        // The coin lies in [0, 1) and is compared with <, so a share of 0 sends invalid requests
        // only, while 1 tries the generator whenever the route has one.
        std::uniform_real_distribution<double> coin(0, 1);
        // The test for a generator comes first because calling an empty std::function throws.
        if (r.valid && coin(rng_) < validShare) {
            // A generator may return nothing when the state allows no valid request; control then
            // drops to invalid(), so the real share of valid requests can be below validShare.
            if (std::optional<SoakRequest> request = r.valid(rng_, known)) return *request;
        }
        return invalid(r);
    }

    std::size_t randomRoute() { return std::uniform_int_distribution<std::size_t>(0, routes_.size() - 1)(rng_); }
    // A random route among those whose name ("POST /path") the pattern finds;
    // every route when it finds none.
    std::size_t randomRoute(const std::string& pattern) {
        // The pattern is a regular expression searched anywhere in the name: "/addStep" also finds
        // "POST /addStepChild", and "^GET" finds the GET routes. A malformed pattern throws
        // std::regex_error.
        if (pattern.empty()) return randomRoute();
        // The matches are kept from the first pattern that finds any, and later calls draw from
        // them without looking at their argument, so an object serves one pattern for its whole
        // life.
        if (chosen_.empty()) {
            const std::regex wanted(pattern);
            for (std::size_t i = 0; i < routes_.size(); ++i)
                if (std::regex_search(routes_[i].name, wanted)) chosen_.push_back(i);
            // With no match the list stays empty, so the search is done again at the next call.
            if (chosen_.empty()) return randomRoute();
        }
        return chosen_[std::uniform_int_distribution<std::size_t>(0, chosen_.size() - 1)(rng_)];
    }

private:
    using Valid = std::function<std::optional<SoakRequest>(Rng&, const KnownState&)>;
    // A row of the table. Faulty requests are derived from method, path and json; a valid one
    // comes whole from the generator, which writes its own target.
    struct Route {
        // What randomRoute(pattern) searches. It tells two routes apart that share a path but
        // differ in method.
        std::string name;  // "POST /midiNoteOn"
        std::string method;
        // The base of the faulty requests. Valid ones may go elsewhere: the row "/grid/0" asks for
        // "/grid/0" to "/grid/3".
        std::string path;
        // Lets invalid() also choose the faults that lie in the body or its content type.
        bool json;    // a JSON body route
        Valid valid;  // empty: no valid request is ever sent (see buildRoutes)
    };

    // Both ends are included: pick(rng, 0, 7) has eight outcomes. from must not exceed to.
    static int pick(Rng& rng, int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }
    template <class T>
    static const T& pickOf(Rng& rng, const std::vector<T>& items) {
        // items must not be empty: size() - 1 would wrap to the largest std::size_t and the index
        // would run out of bounds, so callers test for that first. The result refers into items
        // and lives no longer than the vector does.
        return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
    }
    // Adds the quotes but escapes nothing, so s must hold no quote, backslash or control
    // character. The bodies pasted together below rely on the same rule for ids and names.
    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
    static SoakRequest post(std::string path, std::string body) {
        return {"POST", std::move(path), std::move(body), {{"Content-Type", "application/json"}}, true};
    }
    static SoakRequest get(std::string path) { return {"GET", std::move(path), "", {}, true}; }
    static std::string zeros(int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) list += i ? ",0.0" : "0.0";
        return list + "]";
    }
    // A JSON array of count random numbers between -0.5 and 0.5.
    static std::string samples(Rng& rng, int count) {
        std::string list = "[";
        std::uniform_real_distribution<double> value(-0.5, 0.5);
        // std::to_string writes six decimals and no exponent, so cutting at seven characters
        // leaves a valid JSON number: 0.123456 becomes 0.12345 and -0.123456 becomes -0.1234. This
        // keeps the longer bodies small.
        for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(value(rng)).substr(0, 7);
        return list + "]";
    }

    // A request that must be refused: each kind of fault, at random.
    SoakRequest invalid(const Route& r) {
        // Unknown keys are ignored: the last kind is a valid subscription to a peer.
        const int kind = pick(rng_, 0, r.json ? (r.valid ? 6 : 5) : 1);
        switch (kind) {
            // Wrong method: a GET route is asked with POST, a POST route with PUT.
            case 0:
                return {
                    r.method == "GET" ? "POST" : "PUT", r.path, "{}", {{"Content-Type", "application/json"}}, false};
            // Wrong path: an encoded slash, a parent segment and an encoded zero byte are hung on
            // the route's path. The target holds "%00" as three plain characters, so the string
            // itself has no zero byte. No body and no headers are sent, even for a POST route.
            case 1: return {r.method, r.path + "/extra%2F..%00", "", {}, false};
            // JSON cut off after the colon, so the parser meets the end of the input where a value
            // is due.
            case 2: return {"POST", r.path, R"({"voiceIndex":)", {{"Content-Type", "application/json"}}, false};
            // Well-formed JSON, but an array where the valid bodies are objects.
            case 3: return {"POST", r.path, "[1,2,3]", {{"Content-Type", "application/json"}}, false};
            // Two faults at once: a content type that is not JSON, and the bytes FF FE, which can
            // occur nowhere in UTF-8.
            case 4: return {"POST", r.path, "{\"note\":\"\xff\xfe\"}", {{"Content-Type", "text/plain"}}, false};
            // The body parses; the fault is the charset, which does not exist.
            case 5: return {"POST", r.path, "{}", {{"Content-Type", "application/json; charset=klingon"}}, false};
            default:
                // Well-formed, with values that do not fit: voice 99 where valid requests use 0 to
                // 7, a note of 2^32, one more than an unsigned 32-bit integer holds, a number as
                // id and an array as sequenceId. One body serves many routes because each looks at
                // the keys it knows.
                return {"POST",
                        r.path,
                        R"({"voiceIndex":99,"note":4294967296,"id":7,"sequenceId":[]})",
                        {{"Content-Type", "application/json"}},
                        false};
        }
    }

    void add(std::string method, std::string path, bool json, Valid valid) {
        // The elements of a braced list are evaluated from left to right, so the name is joined
        // before method and path are moved from. Turned into an ordinary function call, the order
        // would be open and the name could come out empty.
        routes_.push_back({method + " " + path, std::move(method), std::move(path), json, std::move(valid)});
    }

    void buildRoutes();

    Rng rng_;
    std::vector<Route> routes_;
    // Holds indices into routes_, so routes must not be removed or reordered once it is filled.
    std::vector<std::size_t> chosen_;  // the routes randomRoute(pattern) picks from
};

// Fills the table. The generators outlive this function, so those that need its locals capture
// them by value with [=]. They use only static members and get the engine as an argument, which
// keeps them free of this: a copied SoakTraffic still draws from its own engine. Keep it so when
// adding a route.
inline void SoakTraffic::buildRoutes() {
    const std::vector<std::string> names{"Soak A", "Soak B", "Soak C"};
    const std::vector<std::string> primitives{"Sine", "Square", "Saw", "Triangle"};
    const std::string diagrams = R"({"transformations":[],"primitives":[],"effects":[]})";
    // The voices that valid requests name, 0 to 7; the faulty body uses 99.
    const auto voice = [](Rng& rng) { return std::to_string(pick(rng, 0, 7)); };
    const auto note = [](Rng& rng) { return std::to_string(pick(rng, 36, 96)); };
    // With no sequence known the request is still well-formed but names "none", so the server's
    // lookup of an unknown id is exercised too.
    const auto sequenceId = [](Rng& rng, const KnownState& k) {
        return k.sequences.empty() ? std::string("none") : pickOf(rng, k.sequences);
    };
    // The members that have a cacheId, which leaves out standard instruments. The items are
    // copies: callers keep the vector in a local while they hold a reference from pickOf().
    const auto sampled = [](const KnownState& k) {
        std::vector<KnownState::Item> items;
        for (const auto& item : k.collection)
            if (!item.cacheId.empty()) items.push_back(item);
        return items;
    };
    // An add while the collection is small, else a delete of a random member.
    const auto addOrDelete = [](Rng& rng, const KnownState& k, std::function<SoakRequest()> addition) {
        // With 23 known members this adds, with 24 it deletes. The size comes from the snapshot,
        // so several adds on the same snapshot can pass the limit until a new tree is read. The
        // limit must stay above zero, or pickOf() could meet an empty collection.
        if (k.collection.size() < kCollectionSize) return addition();
        return post("/deleteCollectionItem", R"({"id":")" + pickOf(rng, k.collection).id + "\"}");
    };

    // Pages, files and uploads.
    add("GET", "/", false, [](Rng&, const KnownState&) { return get("/"); });
    add("GET", "/editPlugin", false,
        [](Rng&, const KnownState&) { return get("/editPlugin?pluginType=effect&pluginId=Soak"); });
    add("GET", "/effect-plugin", false, [](Rng&, const KnownState&) { return get("/effect-plugin"); });
    add("GET", "/transformation-plugin", false, [](Rng&, const KnownState&) { return get("/transformation-plugin"); });
    add("GET", "/test-plugin", false, [](Rng&, const KnownState&) { return get("/test-plugin"); });
    add("GET", "/grid/0", false,
        [](Rng& rng, const KnownState&) { return get("/grid/" + std::to_string(pick(rng, 0, 3))); });
    add("GET", "/grid/0/", false,
        [](Rng& rng, const KnownState&) { return get("/grid/" + std::to_string(pick(rng, 0, 3)) + "/"); });
    add("GET", "/grid/0/x.js", false, [](Rng&, const KnownState&) { return get("/grid/1/app.js"); });
    add("GET", "/plugin_api.js", false, [](Rng&, const KnownState&) { return get("/plugin_api.js"); });
    // An archive without entries installs nothing: the client in place stays.
    add("POST", "/uploadClient", false, [](Rng&, const KnownState&) {
        // The signature of the ZIP end record, 4 bytes, and 18 zero bytes make 22, the size of an
        // archive with no entries and no comment. The zeros are appended by count because a C
        // string would end at the first one.
        return SoakRequest{"POST", "/uploadClient", std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, true};
    });
    // A real image would be stored under a new name each time: only ones it cannot parse.
    add("POST", "/updateFirmware", false, [](Rng&, const KnownState&) {
        return SoakRequest{"POST", "/updateFirmware", "image", {}, true};
    });

    // The request routes.
    add("POST", "/insertLog", true, [](Rng& rng, const KnownState&) {
        return post("/insertLog", R"({"message":"soak )" + std::to_string(pick(rng, 0, 999)) + "\"}");
    });
    add("POST", "/midiNoteOn", true,
        [=](Rng& rng, const KnownState&) { return post("/midiNoteOn", R"({"note":)" + note(rng) + "}"); });
    add("POST", "/midiNoteOff", true,
        [=](Rng& rng, const KnownState&) { return post("/midiNoteOff", R"({"note":)" + note(rng) + "}"); });
    add("POST", "/swapInstrument", true,
        [](Rng&, const KnownState&) { return post("/swapInstrument", R"({"intervalDurationSeconds":3600})"); });
    add("POST", "/stopSwap", true, [](Rng&, const KnownState&) { return post("/stopSwap", R"({"stop":true})"); });
    // Sends the stop form only, so no valid request starts a recording through this route.
    add("POST", "/recordingControl", true, [=](Rng& rng, const KnownState& k) {
        return post("/recordingControl",
                    R"({"start":false,"voiceIndex":)" + voice(rng) + R"(,"sequenceId":")" + sequenceId(rng, k) + "\"}");
    });
    add("POST", "/playSequence", true, [=](Rng& rng, const KnownState& k) {
        return post("/playSequence",
                    R"({"sequenceId":")" + sequenceId(rng, k) + R"(","voiceIndex":)" + voice(rng) + "}");
    });
    add("POST", "/addSequence", true, [=](Rng& rng, const KnownState& k) {
        // At the limit the request goes to another path than the route's name says; a tally by
        // routeName() counts this delete under the add.
        if (k.sequences.size() >= kSequenceCount)
            return post("/deleteSequence", R"({"id":")" + pickOf(rng, k.sequences) + "\"}");
        // The ids are soak-0 to soak-5, so the same id is soon sent again while the earlier
        // sequence may still be there.
        return post("/addSequence", R"({"sequence":{"name":"Soak","id":"soak-)" + std::to_string(pick(rng, 0, 5)) +
                                        R"(","sequence":{"clockTime":0,"steps":[]}}})");
    });
    add("POST", "/addToCollection", true, [=](Rng& rng, const KnownState& k) {
        // The inner lambda may capture by reference because addOrDelete runs it, if at all, before
        // returning.
        return addOrDelete(rng, k, [&] {
            return post("/addToCollection", R"({"diagram":{"id":"","name":")" + pickOf(rng, names) +
                                                R"(","node":{"primitive":{"key":")" + pickOf(rng, primitives) +
                                                R"("}}}})");
        });
    });
    add("POST", "/setAsInstrument", true, [=](Rng& rng, const KnownState& k) {
        // Two forms of one request: a full standard spec with a null id, or the id and type of a
        // known member with a null spec. The first is forced while the collection is empty and
        // otherwise taken half of the time.
        if (k.collection.empty() || pick(rng, 0, 1) == 0)
            return post(
                "/setAsInstrument",
                R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
                R"({"id":"x","name":"Soak","node":{"primitive":{"key":")" +
                    pickOf(rng, primitives) + R"("}}}},"voiceIndex":)" + voice(rng) + "}");
        const auto& item = pickOf(rng, k.collection);
        return post("/setAsInstrument", R"({"id":")" + item.id + R"(","instrumentType":")" + item.instrumentType +
                                            R"(","concreteInstrumentSpec":null,"voiceIndex":)" + voice(rng) + "}");
    });
    add("POST", "/placeCollectionItem", true, [=](Rng& rng, const KnownState& k) {
        const std::string id = k.collection.empty() ? "none" : pickOf(rng, k.collection).id;
        return post("/placeCollectionItem", R"({"collectionId":")" + id + R"(","voiceIndex":)" + voice(rng) + "}");
    });
    // The step requests from here on use index 0. A sequence is added above with an empty step
    // list, so that index may name nothing until an /addStep has reached the same sequence.
    add("POST", "/addStepChild", true, [=](Rng& rng, const KnownState& k) {
        return post("/addStepChild", R"({"sequenceId":")" + sequenceId(rng, k) + R"(","stepIndex":0,"note":)" +
                                         note(rng) + R"(,"durationMs":100})");
    });
    add("POST", "/replaceStepChild", true, [=](Rng& rng, const KnownState& k) {
        return post("/replaceStepChild", R"({"sequenceId":")" + sequenceId(rng, k) +
                                             R"(","stepIndex":0,"childIndex":0,"note":)" + note(rng) +
                                             R"(,"durationMs":120})");
    });
    add("POST", "/deleteStepChild", true, [=](Rng& rng, const KnownState& k) {
        return post("/deleteStepChild",
                    R"({"sequenceId":")" + sequenceId(rng, k) + R"(","stepIndex":0,"childIndex":0})");
    });
    add("POST", "/addStep", true, [=](Rng& rng, const KnownState& k) {
        return post("/addStep", R"({"sequenceId":")" + sequenceId(rng, k) +
                                    R"(","Step":{"startTime":0,"children":[],"restMs":0}})");
    });
    add("POST", "/setRest", true, [=](Rng& rng, const KnownState& k) {
        return post("/setRest", R"({"sequenceId":")" + sequenceId(rng, k) + R"(","stepIndex":0,"ms":)" +
                                    std::to_string(pick(rng, 0, 200)) + "}");
    });
    add("POST", "/playStepOneShot", true, [=](Rng& rng, const KnownState& k) {
        return post("/playStepOneShot",
                    R"({"sequenceId":")" + sequenceId(rng, k) + R"(","stepIndex":0,"voiceIndex":)" + voice(rng) + "}");
    });
    // At the limit this GET route yields a POST with a JSON body, so a sender must take the method
    // from the request and not from the route.
    add("GET", "/sendMicSampleToCollection", false, [=](Rng& rng, const KnownState& k) {
        return addOrDelete(rng, k, [] { return get("/sendMicSampleToCollection"); });
    });
    // The sampling routes are drawn independently of each other, so sustain start, sustain end and
    // stop can arrive in any order, also when no sampling is under way.
    add("POST", "/startSamplingFromMic", false, [](Rng&, const KnownState&) {
        return SoakRequest{"POST", "/startSamplingFromMic", "", {}, true};
    });
    add("GET", "/captureSampleSustainStart", false,
        [](Rng&, const KnownState&) { return get("/captureSampleSustainStart"); });
    add("GET", "/captureSampleSustainEnd", false,
        [](Rng&, const KnownState&) { return get("/captureSampleSustainEnd"); });
    add("GET", "/stopSamplingFromMic", false, [](Rng&, const KnownState&) { return get("/stopSamplingFromMic"); });
    add("POST", "/makePrimitiveFromMic", true, [=](Rng& rng, const KnownState&) {
        return post("/makePrimitiveFromMic",
                    R"({"name":")" + pickOf(rng, names) + R"( mic","micSample":)" + samples(rng, 64) + "}");
    });
    add("POST", "/makePrimitiveFromAmplitudeGraph", true, [=](Rng& rng, const KnownState&) {
        return post("/makePrimitiveFromAmplitudeGraph",
                    R"({"name":")" + pickOf(rng, names) +
                        R"( graph","amplitudeGraph":[{"first":0.0,"second":0.5},{"first":0.5,"second":0.1}]})");
    });
    add("POST", "/makePrimitiveFromSpectralEnvelope", true, [=](Rng& rng, const KnownState&) {
        return post("/makePrimitiveFromSpectralEnvelope",
                    R"({"name":")" + pickOf(rng, names) +
                        R"( envelope","spectralEnvelope":[{"first":0.0,"second":1.0}],"cutoffFrequency":)" +
                        std::to_string(pick(rng, 1, 20)) + "}");
    });
    // The script sits inside a JSON string that nobody escapes, so it quotes with ' and stays on
    // one line. A name with an apostrophe would end the script's string early.
    add("POST", "/submitPlugin", true, [=](Rng& rng, const KnownState&) {
        return post("/submitPlugin",
                    R"({"code":"function getEffectName() { return ')" + pickOf(rng, names) + R"('; }"})");
    });
    add("POST", "/submitTransformationPlugin", true, [=](Rng& rng, const KnownState&) {
        return post("/submitTransformationPlugin",
                    R"({"code":"function getTransformationName() { return ')" + pickOf(rng, names) + R"('; }"})");
    });
    add("POST", "/makeWaveTable", true, [=](Rng& rng, const KnownState&) {
        return post("/makeWaveTable",
                    R"({"nodeDescription":{"primitive":{"key":")" + pickOf(rng, primitives) + R"("}}})");
    });
    add("POST", "/singleNoteLife", true, [=](Rng& rng, const KnownState&) {
        // Half of the requests leave the description out, so both forms of the body are covered.
        if (pick(rng, 0, 1)) return post("/singleNoteLife", "{}");
        return post("/singleNoteLife",
                    R"({"nodeDescription":{"primitive":{"key":")" + pickOf(rng, primitives) + R"("}}})");
    });
    add("POST", "/stopPlayback", true,
        [=](Rng& rng, const KnownState&) { return post("/stopPlayback", R"({"voiceIndex":)" + voice(rng) + "}"); });
    // Keep each Min at or below its Max when changing these numbers; the attack range, for
    // example, runs from 10 to 500. The empty lists in neverUse and alwaysUse cannot contradict
    // each other.
    add("POST", "/setGeneratorConfig", true, [=](Rng& rng, const KnownState&) {
        return post("/setGeneratorConfig",
                    R"({"configuration":{"voiceIndex":)" + voice(rng) + R"(,"meanDepth":)" +
                        std::to_string(pick(rng, 2, 5)) +
                        R"(,"wobble":0.5,"womp":0.5,"attackMin":10.0,)"
                        R"("attackMax":500.0,"decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,)"
                        R"("releaseMin":10.0,"releaseMax":2000.0,"neverUse":)" +
                        diagrams + R"(,"alwaysUse":)" + diagrams + "}}");
    });
    add("GET", "/serverTree", false, [](Rng&, const KnownState&) { return get("/serverTree"); });
    // Shares the limit of /addSequence, since both fill the same store.
    add("GET", "/createSequence", false, [](Rng& rng, const KnownState& k) {
        if (k.sequences.size() >= kSequenceCount)
            return post("/deleteSequence", R"({"id":")" + pickOf(rng, k.sequences) + "\"}");
        return get("/createSequence");
    });
    add("POST", "/setControlMapping", true,
        [](Rng&, const KnownState&) { return post("/setControlMapping", R"({"config":{}})"); });
    // A valid subscription from loopback makes this server follow itself: only refused ones.
    add("POST", "/subscribeToPeerHost", true, {});
    add("POST", "/startInputLearn", true, [](Rng&, const KnownState&) { return post("/startInputLearn", "{}"); });
    add("POST", "/stopInputLearn", true, [](Rng&, const KnownState&) { return post("/stopInputLearn", "{}"); });
    add("POST", "/setKeyboardAsMidi", true, [](Rng& rng, const KnownState&) {
        return post("/setKeyboardAsMidi", pick(rng, 0, 1) ? R"({"enabled":false})" : R"({"enabled":true})");
    });
    // 480 samples at 48000 per second are 10 ms of sound, so that many adds stay cheap to send.
    add("POST", "/addSamplerFromSample", true, [=](Rng& rng, const KnownState& k) {
        return addOrDelete(rng, k, [&] {
            return post("/addSamplerFromSample",
                        R"({"samples":)" + samples(rng, 480) + R"(,"name":")" + pickOf(rng, names) +
                            R"(","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})");
        });
    });
    // pick() gives 0 to 3 and any value but 0 sends the stop form: three stops for one start on
    // average, which keeps recordings short.
    add("POST", "/mixerRecordingControl", true, [](Rng& rng, const KnownState&) {
        return post("/mixerRecordingControl",
                    pick(rng, 0, 3) ? R"({"start":false,"stereo":true})" : R"({"start":true,"stereo":true})");
    });
    add("POST", "/convertMixerRecordingToSample", true, [=](Rng& rng, const KnownState& k) {
        return addOrDelete(rng, k, [&] {
            return post("/convertMixerRecordingToSample",
                        R"({"voiceIndex":)" + voice(rng) + R"(,"sustainStart":0,"sustainEnd":null})");
        });
    });
    add("GET", "/finalizeMixerRecordingAsMix", false, [](Rng& rng, const KnownState& k) {
        // The count is tested before the pick, so pickOf() never meets an empty list as long as
        // kMixCount is above zero.
        if (k.mixes.size() >= kMixCount) return post("/deleteMix", R"({"id":")" + pickOf(rng, k.mixes) + "\"}");
        return get("/finalizeMixerRecordingAsMix");
    });
    add("POST", "/sendMixToMixVoice", true, [](Rng& rng, const KnownState& k) {
        // The bare word null is JSON's null; an id needs its quotes. That is why the quotes come
        // with the value here and are not part of the text around it.
        const std::string id = k.mixes.empty() ? "null" : quoted(pickOf(rng, k.mixes));
        return post("/sendMixToMixVoice", R"({"mixId":)" + id + R"(,"concreteMixSpec":null,"slotIndex":)" +
                                              std::to_string(pick(rng, 0, 7)) + "}");
    });
    add("POST", "/controlPlayOfMix", true, [](Rng& rng, const KnownState&) {
        return post("/controlPlayOfMix", R"({"slotIndex":)" + std::to_string(pick(rng, 0, 7)) + R"(,"start":)" +
                                             (pick(rng, 0, 1) ? "true" : "false") + "}");
    });
    add("POST", "/finalizeMixerRecordingAsSample", true, [=](Rng& rng, const KnownState& k) {
        return addOrDelete(rng, k, [&] {
            return post("/finalizeMixerRecordingAsSample",
                        R"({"name":")" + pickOf(rng, names) + R"(","sustainStart":0,"sustainEnd":null})");
        });
    });
    // JSON keys are strings, so the note is put in quotes, as in {"60":[...]}. The map has one
    // entry and sampleRates one rate to go with it; 240 samples at 48000 per second last 5 ms.
    add("POST", "/addOneShotInstrumentFromMap", true, [=](Rng& rng, const KnownState& k) {
        return addOrDelete(rng, k, [&] {
            return post("/addOneShotInstrumentFromMap", R"({"sampleMap":{")" + note(rng) + R"(":)" + samples(rng, 240) +
                                                            R"(},"sampleRates":[48000],"name":")" + pickOf(rng, names) +
                                                            "\"}");
        });
    });
    add("POST", "/fetchInstrumentAtVoice", true, [=](Rng& rng, const KnownState&) {
        return post("/fetchInstrumentAtVoice", R"({"voiceIndex":)" + voice(rng) + "}");
    });
    add("POST", "/toggleMute", true,
        [=](Rng& rng, const KnownState&) { return post("/toggleMute", R"({"voiceIndex":)" + voice(rng) + "}"); });
    add("POST", "/toggleGateLock", true,
        [=](Rng& rng, const KnownState&) { return post("/toggleGateLock", R"({"voiceIndex":)" + voice(rng) + "}"); });
    add("POST", "/voiceEffect", true, [=](Rng& rng, const KnownState&) {
        return post("/voiceEffect", R"({"voiceIndex":)" + voice(rng) + R"(,"flange":null})");
    });
    add("POST", "/voicePan", true, [=](Rng& rng, const KnownState&) {
        // Whole steps from -10 to 10 give a pan of -1.0 to 1.0: -3 becomes -0.300000. The divisor
        // must stay a double, since an integer division would leave just -1, 0 and 1.
        return post("/voicePan",
                    R"({"voiceIndex":)" + voice(rng) + R"(,"pan":)" + std::to_string(pick(rng, -10, 10) / 10.0) + "}");
    });
    add("POST", "/voiceGain", true, [=](Rng& rng, const KnownState&) {
        // Gives a gain of 0.2 to 1.0, so valid requests never silence a voice entirely or amplify
        // it.
        return post("/voiceGain",
                    R"({"voiceIndex":)" + voice(rng) + R"(,"gain":)" + std::to_string(pick(rng, 2, 10) / 10.0) + "}");
    });
    add("POST", "/setAdjustDynamically", true, [](Rng& rng, const KnownState&) {
        return post("/setAdjustDynamically", pick(rng, 0, 1) ? R"({"on":true})" : R"({"on":false})");
    });
    add("POST", "/setSIMDOptimization", true, [](Rng& rng, const KnownState&) {
        return post("/setSIMDOptimization", pick(rng, 0, 1) ? R"({"on":true})" : R"({"on":false})");
    });
    add("POST", "/setPolyphonyCutoff", true, [](Rng& rng, const KnownState&) {
        return post("/setPolyphonyCutoff", R"({"value":)" + std::to_string(pick(rng, 4, 16)) + "}");
    });
    // The return type is spelled out because the two returns differ in type and could not be
    // deduced.
    add("POST", "/addTreeBuilderMacro", true, [](Rng&, const KnownState& k) -> std::optional<SoakRequest> {
        if (k.macros >= kMacroCount) return std::nullopt;
        return post("/addTreeBuilderMacro", R"({"macro":{"id":"","name":"Soak","node":{}}})");
    });
    add("POST", "/playSequenceOnVoiceFromStep", true, [=](Rng& rng, const KnownState& k) {
        return post("/playSequenceOnVoiceFromStep", R"({"sequenceId":")" + sequenceId(rng, k) + R"(","voiceIndex":)" +
                                                        voice(rng) + R"(,"stepIndex":0})");
    });
    // The same paths as the POST routes above, with the other method. A pattern without the
    // method, such as "/stopInputLearn", finds both.
    add("GET", "/startInputLearn", false, [](Rng&, const KnownState&) { return get("/startInputLearn"); });
    add("GET", "/stopInputLearn", false, [](Rng&, const KnownState&) { return get("/stopInputLearn"); });
    // Deletes here happen at any store size, on top of those that replace adds at the limit, so a
    // store can also shrink to nothing; "none" then stands in for the id.
    add("POST", "/deleteCollectionItem", true, [](Rng& rng, const KnownState& k) {
        return post("/deleteCollectionItem",
                    R"({"id":")" + (k.collection.empty() ? "none" : pickOf(rng, k.collection).id) + "\"}");
    });
    add("POST", "/deleteSequence", true, [](Rng& rng, const KnownState& k) {
        return post("/deleteSequence",
                    R"({"id":")" + (k.sequences.empty() ? "none" : pickOf(rng, k.sequences)) + "\"}");
    });
    add("POST", "/deleteMix", true, [](Rng& rng, const KnownState& k) {
        return post("/deleteMix", R"({"id":")" + (k.mixes.empty() ? "none" : pickOf(rng, k.mixes)) + "\"}");
    });
    add("POST", "/getInstrumentAmplitude", true, [=](Rng& rng, const KnownState& k) {
        // Must stay a named local: item below refers into it.
        const auto items = sampled(k);
        if (items.empty()) return post("/getInstrumentAmplitude", R"({"cacheId":"none","instrumentType":"SAMPLER"})");
        const auto& item = pickOf(rng, items);
        return post("/getInstrumentAmplitude",
                    R"({"cacheId":")" + item.cacheId + R"(","instrumentType":")" + item.instrumentType + "\"}");
    });
    add("POST", "/getMixAmplitudes", true, [](Rng& rng, const KnownState& k) {
        return post("/getMixAmplitudes", R"({"id":")" + (k.mixes.empty() ? "none" : pickOf(rng, k.mixes)) + "\"}");
    });
    add("POST", "/getMixPlaybackPosition", true, [](Rng& rng, const KnownState&) {
        return post("/getMixPlaybackPosition", R"({"slotIndex":)" + std::to_string(pick(rng, 0, 7)) + "}");
    });
    add("POST", "/trimInstrument", true, [=](Rng& rng, const KnownState& k) {
        const auto items = sampled(k);
        // The cacheId is copied into a string, so nothing refers to items afterwards. The trimEnd
        // sent below is the largest signed 32-bit integer.
        const std::string cache = items.empty() ? "none" : pickOf(rng, items).cacheId;
        // From the start to past the end: nothing is cut, so no trim ends before a sustain start.
        return post("/trimInstrument",
                    R"({"cacheId":")" + cache + R"(","instrumentType":"SAMPLER","trimStart":0,"trimEnd":2147483647})");
    });
    add("POST", "/playPreview", true, [=](Rng& rng, const KnownState& k) {
        const auto items = sampled(k);
        if (items.empty()) return post("/playPreview", R"({"cacheId":"none","instrumentType":"SAMPLER"})");
        const auto& item = pickOf(rng, items);
        return post("/playPreview",
                    R"({"cacheId":")" + item.cacheId + R"(","instrumentType":")" + item.instrumentType + "\"}");
    });
    add("POST", "/stopPreview", true, [](Rng&, const KnownState&) { return post("/stopPreview", "{}"); });
    // Both notes are drawn separately from 36 to 96, so they can be equal, and fromNote can be one
    // that the instrument has no sample for.
    add("POST", "/remapOneShotNote", true, [=](Rng& rng, const KnownState& k) {
        const auto items = sampled(k);
        const std::string cache = items.empty() ? "none" : pickOf(rng, items).cacheId;
        return post("/remapOneShotNote",
                    R"({"cacheId":")" + cache + R"(","fromNote":)" + note(rng) + R"(,"toNote":)" + note(rng) + "}");
    });
}

}  // namespace soak
