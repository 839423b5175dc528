// Forwarding mapped actions to the peer under the peer cursor, and asking new
// peers to follow this instance. Both run on the mapping store's blocking
// scope and speak to peers only through PlatformSpecifics::httpPost.
#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/ControlSurface.hpp"
#include "api/SharedModels/ControlMessages.hpp"
#include "api/SharedModels/MixMessages.hpp"
#include "api/SharedModels/SequenceMessages.hpp"
#include "api/SharedModels/SetAsInstrumentMessages.hpp"
#include "api/SharedModels/VoiceInstrumentMessages.hpp"
#include "api/SharedModels/VoiceMessages.hpp"
#include "api/TextBounds.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "platform/PlatformSpecifics.hpp"
#include "platform/TypeName.hpp"
#include "platform/VantroLog.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/TransformationsReporter.hpp"

namespace api {

namespace {

// The stores and their records.
using reporters::CachedOneShot;
using reporters::CachedSampler;
using reporters::CollectionMemberDescription;
namespace CollectionMemberDescriptionKind = reporters::CollectionMemberDescriptionKind;
using reporters::CollectionReporter;
using reporters::EffectsReporter;
using reporters::escapeControlCharacters;
using reporters::isContactablePeerAddress;
using reporters::MixReporter;
using reporters::PrimitivesReporter;
using reporters::SequencesReporter;
using reporters::TransformationsReporter;

using A = model::MappedAction;
namespace sic = engine::StandardInstrumentConstruction;

// Raised for an address that is stored but never contacted.
struct PeerAddressError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Plain range comparisons give the same answer in any locale and are defined for negative char
// values, unlike std::isdigit. Bytes above 127 count as neither digit nor letter.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Pred>
bool allOf(std::string_view text, Pred pred) {
    // Empty text passes whatever the predicate is, so a caller that needs at least one character
    // must test for that itself, as isStorableInstrumentId does.
    return std::all_of(text.begin(), text.end(), pred);
}

// The peer's answer text; throws on an address that is not contacted and on
// any transport failure.
std::string postToPeer(const std::string& address, std::string_view route, const std::string& body) {
    // The typed overload ends here too, so this check stands before each request of this file.
    // Throwing puts a refused address on the same path as a failed post: dispatchToPeer prints it,
    // subscribeNewPeers logs it.
    if (!isContactablePeerAddress(address)) throw PeerAddressError("invalid peer address");
    // Address and route are joined as they are, so the route has to bring its own leading slash.
    return platform::PlatformSpecifics::instance().httpPost(address + std::string(route), body);
}

// Encodes a request to JSON and hands it to the overload above. A std::string argument matches
// both overloads equally and the non-template wins, so a body that is already encoded is not
// encoded again. A string literal would land here instead.
template <class Request>
std::string postToPeer(const std::string& address, std::string_view route, const Request& request) {
    return postToPeer(address, route, codec::json::encode(request));
}

// A forwarding failure goes to standard output only: it is about the peer,
// not this instance, and the log file is this instance's record.
void printForwardingFailure(const std::string& address, const std::string& message) {
    // The line is put together first and written with one call, so output from other threads does
    // not fall between its pieces.
    const std::string line = "Failed to dispatch to peer " + escapeControlCharacters(address) + ": " +
                             escapeControlCharacters(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is usually fully buffered when it goes to a file or pipe; without the flush
    // the line could appear much later.
    std::fflush(stdout);
}

// A received instrument's id later names its cache file.
bool isStorableInstrumentId(std::string_view id) {
    // Accepts 1 to 128 characters: "ab-1_x" passes, while "a/b" and "a.b" do not, which keeps path
    // separators and dots out of the file name. The empty test is needed because allOf accepts
    // empty text.
    return !id.empty() && id.size() <= 128 && allOf(id, [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

template <std::size_t N>
bool isOneOf(std::string_view key, const std::array<std::string_view, N>& keys) {
    // Compares contents, not pointers, in a linear search.
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A key listed here is accepted without a look at the effects catalogue. A built-in key left out
// would count as unknown unless the catalogue happens to hold it, and diagrams using it would be
// refused. The size must follow the list, since too few entries would leave empty keys at the end.
constexpr std::array<std::string_view, 13> BUILT_IN_EFFECT_KEYS = {sic::SlideableKeys::GAIN,
                                                                   sic::SlideableKeys::FILTER_VALUES,
                                                                   sic::SlideableKeys::PHASE_DELAY,
                                                                   sic::SlideableKeys::FORMANT_SHIFT,
                                                                   sic::SlideableKeys::DOWN_SAMPLE_CHUNK_LENGTH,
                                                                   sic::SlideableKeys::BIT_CRUSHER_RESOLUTION,
                                                                   sic::SlideableKeys::TIME_SKEW,
                                                                   sic::SlideableKeys::SLEW_RATE,
                                                                   sic::SlideableKeys::SUMMAND_WEIGHTS,
                                                                   sic::SlideableKeys::MODULATION_DEPTH,
                                                                   sic::SlideableKeys::RING_FACTOR_EXPONENTS,
                                                                   sic::SlideableKeys::SHAPE_DEPTH,
                                                                   sic::SlideableKeys::LOGIC_BIAS};

// Copies the first part of each entry, so the set owns its strings and stays valid after a
// temporary catalogue passed in is gone.
template <class Catalogue>
std::unordered_set<std::string> keysOf(const Catalogue& catalogue) {
    std::unordered_set<std::string> keys;
    for (const auto& entry : catalogue) keys.insert(entry.first);
    return keys;
}

// Whether the diagram names a user transformation, effect or primitive that
// this instance does not hold: it could not be rendered here. Built-in keys
// need no store. Effects that slide are checked by their own rendering.
bool hasUnknownUserDefinedKeys(reporters::Stores& stores, const model::DiagramDescription& diagram) {
    // All three stores are loaded before their catalogues are read, because a key absent from a
    // catalogue makes the whole diagram count as unknown.
    stores.transformations.ensureLoaded();
    stores.effects.ensureLoaded();
    stores.primitives.ensureLoaded();
    // The key sets are built once before the walk, so each node costs a few lookups however large
    // the diagram is.
    const auto transformations = keysOf(stores.transformations.buildCatalogue());
    const auto effects = keysOf(stores.effects.buildCatalogue());
    const auto primitives = keysOf(stores.primitives.buildCatalogue());
    const auto unknown = [](const std::unordered_set<std::string>& known, const std::string& key) {
        return !known.contains(key);
    };

    // Depth first, a node before its children, in list order; without
    // recursion, whatever the depth the decoder let through.
    std::vector<const model::NodeDescription*> pending{&diagram.node};
    while (!pending.empty()) {
        // The reference is to the node inside the diagram, not to the stack slot, so it stays
        // valid after the pop and while children are pushed.
        const model::NodeDescription& node = *pending.back();
        pending.pop_back();
        // The built-in names are tried first and the store's keys only after them. The first
        // unknown key ends the walk.
        if (const auto& t = node.transformation;
            t && !isOneOf(t->key, sic::BUILT_IN_TRANSFORMATION_NAMES) && unknown(transformations, t->key))
            return true;
        for (const model::EffectDescription& effect : node.effects)
            if (!effect.slidesKey && !isOneOf(effect.slideableKey, BUILT_IN_EFFECT_KEYS) &&
                unknown(effects, effect.slideableKey))
                return true;
        if (const auto& p = node.primitive;
            p && !isOneOf(p->key, sic::BUILT_IN_PRIMITIVE_NAMES) && unknown(primitives, p->key))
            return true;
        // Pushed last to first, so the first child is on top. For a root with children A and B, B
        // is pushed, then A; A is popped next, and its own children are handled before B.
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) pending.push_back(&*child);
    }
    return false;
}

// The member under the id as a whole instrument, or nothing when it or its
// cached record is missing.
std::optional<std::pair<model::InstrumentType, model::ConcreteInstrumentSpec>> instrumentToSend(
    reporters::Stores& stores, const std::string& id) {
    auto& collection = stores.collection;
    // Kept in a local until the end, because the member pointer found below points into it.
    const auto members = collection.ensureLoaded();
    const CollectionMemberDescription* member = members->find(id);
    if (!member) return std::nullopt;
    // The return type is spelled out because the branches return either a pair or nullopt, which
    // could not be deduced as one type. The last branch takes each kind not named before it as a
    // sampler, so a new kind needs its own branch.
    return std::visit(
        [&](const auto& kind) -> std::optional<std::pair<model::InstrumentType, model::ConcreteInstrumentSpec>> {
            using Kind = std::decay_t<decltype(kind)>;
            // The diagram is part of the member itself, so this kind needs no cached record and
            // cannot come back empty.
            if constexpr (std::is_same_v<Kind, CollectionMemberDescriptionKind::Standard>) {
                return std::pair{model::InstrumentType::STANDARD,
                                 model::ConcreteInstrumentSpec{model::StandardInstrumentSpec{
                                     model::DiagramDescription{kind.id, kind.name, kind.diagram}}}};
            } else if constexpr (std::is_same_v<Kind, CollectionMemberDescriptionKind::OneShot>) {
                // The record stays in a local because oneShot points into it. A missing record,
                // one of another type and one without a sample map all give nothing.
                const auto record = collection.getCachedInstrument(kind.cacheId, model::InstrumentType::ONE_SHOT);
                const auto* oneShot = record ? std::get_if<CachedOneShot>(&*record) : nullptr;
                if (!oneShot || !oneShot->sampleMap) return std::nullopt;
                return std::pair{model::InstrumentType::ONE_SHOT,
                                 model::ConcreteInstrumentSpec{model::OneShotInstrumentSpec{*oneShot->sampleMap}}};
            } else {
                const auto record = collection.getCachedInstrument(kind.cacheId, model::InstrumentType::SAMPLER);
                const auto* sampler = record ? std::get_if<CachedSampler>(&*record) : nullptr;
                // Only the table is required; the pitch and sustain values are passed on as the
                // record has them.
                if (!sampler || !sampler->table) return std::nullopt;
                // The sampler effects stay here.
                return std::pair{
                    model::InstrumentType::SAMPLER,
                    model::ConcreteInstrumentSpec{model::SamplerInstrumentSpec{
                        *sampler->table, sampler->fundamentalHz, sampler->sustainStart, sampler->sustainEnd}}};
            }
        },
        *member);
}

}  // namespace

ControlSurface::ForwardCursors ControlSurface::forwardCursors() {
    // The state is held only while the four values are copied, not during the network call that
    // follows. Each call is a fresh reading, so two calls within one action can see different
    // cursors.
    auto state = mapping_.lockState();
    // Filled by position: the order must match ForwardCursors, and swapping the two indexes would
    // still compile.
    return ForwardCursors{state->cursoredVoiceIndex, state->cursoredMixVoiceIndex, state->instrumentBank.cursorId,
                          state->sequenceBank.cursorId};
}

void ControlSurface::dispatchToPeer(const std::string& address, model::MappedAction action) {
    // Other actions are dropped without output. An action added to the set also needs a case in
    // forwardToPeer, or it ends silently in the default there.
    if (!peerForwardableActions.contains(action)) return;
    try {
        // Nothing thrown while forwarding leaves this method, so a failed peer does not disturb
        // the task that runs it.
        forwardToPeer(address, action);
    } catch (const std::exception& failure) {
        printForwardingFailure(address, platform::messageOf(failure));
    } catch (...) {
        printForwardingFailure(address, "null");
    }
}

void ControlSurface::forwardToPeer(const std::string& address, model::MappedAction action) {
    switch (action) {
        case A::ToggleMuteCursoredVoice:
            // The index comes from this instance's cursor and is applied to the peer's voices. It
            // is read when the request is built, so a cursor moved since the key press is sent at
            // its new place.
            postToPeer(address, "/toggleMute", api::ToggleMuteRequest{forwardCursors().voiceIndex});
            return;
        case A::ToggleGateLockCursoredVoice:
            postToPeer(address, "/toggleGateLock", api::ToggleGateLockRequest{forwardCursors().voiceIndex});
            return;
        case A::StartRecordingOnCursoredVoice:
        case A::StopRecordingOnCursoredVoice:
            // Start and stop share one route; the first field tells them apart, true for start and
            // false for stop.
            postToPeer(address, "/recordingControl",
                       api::RecordingControlRequest{action == A::StartRecordingOnCursoredVoice,
                                                    forwardCursors().voiceIndex, std::nullopt});
            return;
        case A::StopPlaybackOnCursoredVoice: {
            api::StopPlaybackRequest request;
            request.voiceIndex = forwardCursors().voiceIndex;
            postToPeer(address, "/stopPlayback", request);
            return;
        }
        case A::PlayMixOnMixerVoice:
        case A::StopPlayOnMixerVoice:
            // The mix cursor is used here, not the voice cursor; the flag is true for play and
            // false for stop.
            postToPeer(address, "/controlPlayOfMix",
                       api::ControlPlayOfMixRequest{forwardCursors().mixVoiceIndex, action == A::PlayMixOnMixerVoice});
            return;
        case A::AssignCursoredInstrumentToVoice: {
            // The whole instrument: the peer's collection does not hold ours.
            const std::optional<std::string> id = forwardCursors().instrumentId;
            // With no instrument under the cursor, or none that can be sent whole, nothing goes to
            // the peer and no failure is printed.
            if (!id) return;
            auto instrument = instrumentToSend(stores_, *id);
            if (!instrument) return;
            // The voice is read again here, after the instrument was looked up, so the target is
            // the voice under the cursor at this moment.
            postToPeer(address, "/setAsInstrument",
                       api::SetAsInstrumentRequest{std::nullopt, instrument->first, std::move(instrument->second),
                                                   forwardCursors().voiceIndex});
            return;
        }
        case A::PlayCursoredSequenceOnVoice: {
            // The peer stores the sequence first; its answer, whatever it
            // says, lets the play follow.
            const std::optional<std::string> id = forwardCursors().sequenceId;
            if (!id) return;
            std::optional<model::InMemorySequence> sequence = stores_.sequences.fetchById(*id);
            // A sequence not found here sends neither request, so the peer is not asked to play
            // something it was not given.
            if (!sequence) return;
            // If this post throws, the play request below is not sent. The sequence is moved away
            // here, which is why the play request uses the separate copy of the id.
            postToPeer(address, "/addSequence", api::AddSequenceRequest{std::move(*sequence)});
            postToPeer(address, "/playSequence", api::PlaySequenceRequest{*id, forwardCursors().voiceIndex});
            return;
        }
        case A::SendInstrumentAtVoiceToCollection: {
            // This case runs the other way: the peer is asked for the instrument at the cursored
            // voice number, and the result goes into this instance's collection.
            const std::string answer = postToPeer(address, "/fetchInstrumentAtVoice",
                                                  api::FetchInstrumentAtVoiceRequest{forwardCursors().voiceIndex});
            // Stays in a local until the add, because standard and diagram both refer into it.
            const auto response = decodeWithinDiagramBounds<api::FetchInstrumentAtVoiceResponse>(answer);
            if (!response.concreteInstrumentSpec) return;
            // Only designed instruments are copied.
            const auto* standard = std::get_if<model::StandardInstrumentSpec>(&*response.concreteInstrumentSpec);
            if (!standard) return;
            const model::DiagramDescription& diagram = standard->diagram;
            // Both tests come before the collection is touched. The id is tested first, so a bad
            // one is refused without loading the three stores.
            if (!isStorableInstrumentId(diagram.id) || hasUnknownUserDefinedKeys(stores_, diagram)) return;
            // Under the peer's id: a member received before is replaced.
            stores_.collection.add(CollectionMemberDescriptionKind::Standard{diagram.id, diagram.name, diagram.node});
            return;
        }
        case A::SendMixToMixerVoice: {
            auto& mixes = stores_.mixes;
            mixes.ensureLoaded();
            // Read once, so the bounds check, the lookup and the request use the same slot even if
            // the cursor moves meanwhile.
            const std::int32_t slot = forwardCursors().mixVoiceIndex;
            const model::MixVoiceSnapshots slots = mixes.fetchVoiceSnapshots();
            // The sign is tested before the cast, since a negative number would turn into a huge
            // unsigned one. With four slots, 0 to 3 pass and 4 is refused.
            if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) return;
            const std::optional<std::string>& mixId = slots[static_cast<std::size_t>(slot)].mixId;
            if (!mixId) return;
            // Held in a local while channels points into it.
            const auto held = mixes.mixes();
            const MixReporter::Channels* channels = held->find(*mixId);
            // A mix is sent only when both of its channels are present; otherwise the action ends
            // without a request.
            if (!channels || !channels->first || !channels->second) return;
            postToPeer(address, "/sendMixToMixVoice",
                       api::SendMixToMixVoiceRequest{std::nullopt,
                                                     model::ConcreteMixSpec{channels->first, channels->second}, slot});
            return;
        }
        default: return;
    }
}

void ControlSurface::subscribeNewPeers(const std::vector<model::PeerConfig>& newPeers) {
    std::vector<std::string> addresses;
    // The addresses are copied because the task below may run after the caller's list is gone.
    for (const model::PeerConfig& peer : newPeers) addresses.push_back(peer.address);
    std::string list;
    // The separator goes before each address but the first, so "a" and "b" give "a, b". The text
    // must be finished before the addresses are moved into the task.
    for (const std::string& address : addresses) list += (list.empty() ? "" : ", ") + escapeControlCharacters(address);
    platform::vantroLog("PEER", "new peers detected: [" + list + "]");

    // One after the other: a peer that cannot be reached does not keep the
    // others from being asked. Nothing is retried.
    mapping_.scope.launch([addresses = std::move(addresses)] {
        // One body serves all peers, so it is encoded once and passed on as text. The task
        // captures the addresses alone and not the surface, so it does not depend on the surface's
        // lifetime.
        const std::string body = codec::json::encode(api::SubscribeToPeerHostRequest{});
        for (const std::string& address : addresses) {
            // The escaped form is for the log lines; the request uses the address as stored.
            const std::string shown = escapeControlCharacters(address);
            platform::vantroLog("PEER", "sending subscribeToPeerHost to " + shown);
            std::optional<std::string> failure;
            // The try block is inside the loop, so a failure ends one attempt and not the loop. An
            // address refused by postToPeer is reported the same way.
            try {
                postToPeer(address, "/subscribeToPeerHost", body);
            } catch (const std::exception& e) {
                failure = platform::messageOf(e);
            } catch (...) {
                failure = "null";
            }
            // Success means only that the post returned without throwing; the peer's answer is not
            // looked at.
            if (failure)
                platform::vantroLog(
                    "PEER", "subscribeToPeerHost FAILED for " + shown + ": " + escapeControlCharacters(*failure));
            else
                platform::vantroLog("PEER", "subscribeToPeerHost sent OK to " + shown);
        }
    });
}

}  // namespace api
