#pragma once
// The control surface: turns key and button events into notes (keyboard as
// MIDI), learned triggers or mapped actions, and carries the actions out on
// the cursored voice, mix slot, bank slot or peer. Its state (configuration,
// banks, cursors, arm state, modes) is the control mapping store's; this is
// what acts on it.
//
// Entered from the keyboard/HID reader's task (events, one at a time) and
// from request tasks (configuration, keyboard-as-MIDI). Peer tasks run on the
// mapping store's blocking scope and keep the surface alive while they run.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/ControlMapping.hpp"
#include "platform/HardwareTrigger.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "reporters/ControlMappingReporter.hpp"

namespace reporters {
class Stores;
}

namespace api {

class SideEffectCreator;

class ControlSurface final : public platform::HardwareEventHandler,
                             public std::enable_shared_from_this<ControlSurface> {
public:
    using HoldPair = std::pair<model::MappedAction, model::MappedAction>;  // on press, on release

    // Actions that take the trigger's press count as their value.
    static const std::set<model::MappedAction> cycleActions;
    // Actions that act on press and on release.
    static const std::map<model::MappedAction, HoldPair> holdActions;
    // Actions the peer cursor sends to a peer instead of running them here.
    static const std::set<model::MappedAction> peerForwardableActions;

    // Acts on the mixer, the hub and the voices' sequences through `operations`;
    // a peer task that keeps the surface alive touches none of them.
    // The stores (the control mapping among them) are the owner's; peer tasks
    // run on the mapping's scope and reach nothing but the stores.
    ControlSurface(reporters::Stores& stores, SideEffectCreator& operations);
    ControlSurface(const ControlSurface&) = delete;
    ControlSurface& operator=(const ControlSurface&) = delete;

    // The request operations.
    //
    // The store takes the mappings and peers; new peers are asked to follow.
    void setConfig(const model::ControlMappingConfiguration& next);
    // Off: the held keys' notes are released (and announced), then the cursor
    // state is pushed twice; on: pushed once. Nothing is saved.
    void setKeyboardAsMidi(bool enabled);

    // Events, from the reader's task. Keyboard-as-MIDI first, then input
    // learn, then the first mapping whose trigger equals the event's.
    void receiveHardwareEvent(const platform::HardwareTrigger& trigger, bool pressed);
    void receiveHardwareEvent(const platform::HardwareTrigger& trigger, int value, bool pressed) override;
    // To the peer under the peer cursor when the action is forwardable, else here.
    void dispatch(model::MappedAction action, std::int32_t value);
    // One action on this instance (recorded first while a macro records).
    void dispatchLocally(model::MappedAction action, std::int32_t value);
    // Forwarding one action to the peer at `address`; runs on the store's scope.
    void dispatchToPeer(const std::string& address, model::MappedAction action);

private:
    using State = reporters::ControlMappingReporter::State;

    void runLocally(model::MappedAction action, std::int32_t value, bool replaying);
    void handleVoiceSlot(std::int32_t n);
    void handleInstrumentSlot(std::int32_t n);
    void handleSequenceSlot(std::int32_t n);
    void handleMixVoiceSlot(std::int32_t n);
    void handleMixSlot(std::int32_t n);
    void handleMacroSlot(std::int32_t n);
    void handlePeerSlot(std::int32_t n);
    void cycleCursor(model::MappedAction action, std::int32_t value);
    void actOnVoice(model::MappedAction action);

    // Asking new peers to follow this instance (ControlSurfaceForwarding.cpp).
    void subscribeNewPeers(const std::vector<model::PeerConfig>& newPeers);
    // The cursors a forwarded request is built from, read as it is built.
    struct ForwardCursors {
        std::int32_t voiceIndex = 0;
        std::int32_t mixVoiceIndex = 0;
        std::optional<std::string> instrumentId;
        std::optional<std::string> sequenceId;
    };
    ForwardCursors forwardCursors();
    // Sends the requests of one forwardable action; throws on any failure.
    void forwardToPeer(const std::string& address, model::MappedAction action);

    reporters::Stores& stores_;
    reporters::ControlMappingReporter& mapping_;
    SideEffectCreator& operations_;
};

}  // namespace api
