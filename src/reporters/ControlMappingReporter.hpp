#pragma once
// The control surface: turns key and button events into notes (keyboard as
// MIDI), learned triggers or mapped actions, and carries the actions out on
// the cursored voice, mix slot, bank slot or peer. Owns the mapping
// configuration ("control_mapping"), the banks ("control_banks"), the
// cursors, the arm state and the modes, for the whole process.
//
// Entered from the keyboard/HID reader's task (events, one at a time), from
// request tasks (configuration, keyboard-as-MIDI, input learn) and from its
// own scope (saves, peer tasks). One mutex guards the state below; it is
// never held while another store, the hub's notify or the network is called.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model/ControlMapping.hpp"
#include "platform/HardwareTrigger.hpp"
#include "codec/Json.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

// Whether a peer may be contacted at `address`: exactly "http://" + host with an
// optional ":" + port, where the host is a name, an IPv4 address or a bracketed
// IPv6 address. A user part, a path (even "/"), a query or a fragment makes it
// a stored address that is never contacted.
bool isContactablePeerAddress(std::string_view address);
// The text with its control characters escaped ("\n", "\r", else "\u00XX"), so
// that an address typed by someone else cannot forge console or log lines.
std::string escapeControlCharacters(std::string_view text);

class ControlMappingReporter final : public platform::HardwareEventHandler {
public:
    static constexpr std::string_view CONFIG_FILE_NAME = "control_mapping";
    static constexpr std::string_view BANKS_FILE_NAME = "control_banks";
    static constexpr std::int32_t SLOT_COUNT = 8;

    // One bank: the id of the item under its cursor, and its slots keyed "0" to "7".
    template <class Item>
    struct Bankable {
        std::optional<std::string> cursorId;
        codec::json::OrderedMap<std::string, Item> slots;
    };

    // What the next slot selection does.
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct BankWrite {
        bool operator==(const BankWrite&) const = default;
    };
    struct MacroRecord {
        std::vector<model::MacroStep> steps;  // oldest first
        bool operator==(const MacroRecord&) const = default;
    };
    using ArmState = std::variant<Idle, BankWrite, MacroRecord>;

    using HoldPair = std::pair<model::MappedAction, model::MappedAction>;  // on press, on release

    // Actions that take the trigger's press count as their value.
    static const std::set<model::MappedAction> cycleActions;
    // Actions that act on press and on release.
    static const std::map<model::MappedAction, HoldPair> holdActions;
    // Actions the peer cursor sends to a peer instead of running them here.
    static const std::set<model::MappedAction> peerForwardableActions;

    // Saves run `saveDelay` after the last change, on `saves` when given (a
    // manual clock in tests), else on the stores' own scopes.
    explicit ControlMappingReporter(std::chrono::milliseconds saveDelay = kSaveDelay,
                                    platform::tasks::Scheduler* saves = nullptr);
    ~ControlMappingReporter() override;
    ControlMappingReporter(const ControlMappingReporter&) = delete;
    ControlMappingReporter& operator=(const ControlMappingReporter&) = delete;

    // The process's reporter, and the same as the reader's handler.
    static ControlMappingReporter& shared();
    static std::shared_ptr<ControlMappingReporter> sharedHandler();

    // Loads both files once (missing or unreadable: empty configuration, empty
    // banks); writes nothing. A stored master is followed again.
    void ensureLoaded();
    // The configuration in force, after ensureLoaded. Never null.
    std::shared_ptr<const model::ControlMappingConfiguration> config();

    // The request operations.
    //
    // Takes the mappings and peers; the master stays. Pushes the tree, saves
    // 2,000 ms after the last change and asks new peers to follow.
    void setConfig(const model::ControlMappingConfiguration& next);
    // Off: the held keys' notes are released (and announced), then the cursor
    // state is pushed twice; on: pushed once. Nothing is saved.
    void setKeyboardAsMidi(bool enabled);
    void startInputLearn();  // loads first
    void stopInputLearn();

    // Publishing: the cursor state into the tree and a push; the banks as the
    // tree's bank state (after a cursor push), and their save 2,000 ms later.
    model::CursorState cursorState();
    model::BankState bankSnapshot();
    void notifyCursors();
    void notifyAndDebounceBanks();

    // Events, from the reader's task. Keyboard-as-MIDI first, then input
    // learn, then the first mapping whose trigger equals the event's.
    void receiveHardwareEvent(const platform::HardwareTrigger& trigger, bool pressed);
    void receiveHardwareEvent(const platform::HardwareTrigger& trigger, int value, bool pressed) override;
    // To the peer under the peer cursor when the action is forwardable, else here.
    void dispatch(model::MappedAction action, std::int32_t value);
    // One action on this instance (recorded first while a macro records).
    void dispatchLocally(model::MappedAction action, std::int32_t value);

    // Peers. Forwarding one action to the peer at `address`; runs on `scope`.
    void dispatchToPeer(const std::string& address, model::MappedAction action);
    // Makes `masterAddress` the master (saved, not pushed) and follows it: its
    // "/ws/midi" notes play here. Returns at once; the newest master wins and
    // one follower runs. Its waits between attempts run on the saves' clock.
    void startPeerHostSubscription(const std::string& masterAddress);

    // Saves pending now.
    void flush();
    // What a process restart does (for tests): the follower and the peer
    // tasks end (those running are waited for), pending saves are written, the
    // state starts afresh and the next use loads the files again from the
    // storage root of that moment; saves from then on wait on `saves`.
    void restart(platform::tasks::Scheduler* saves = nullptr);

private:
    using ConfigStore = JsonStore<model::ControlMappingConfiguration>;
    using BanksStore = JsonStore<model::BankState>;

    struct State {
        Bankable<model::InstrumentDescription> instrumentBank;
        Bankable<api::InMemorySequence> sequenceBank;
        Bankable<std::string> mixBank;
        codec::json::OrderedMap<std::string, std::vector<model::MacroStep>> macroBank;
        std::unordered_map<platform::HardwareTrigger, std::int32_t, platform::HardwareTriggerHash> pressCounters;
        ArmState armState;
        std::set<std::string> heldKeyboardNotes;
        std::optional<std::string> guidanceMessage;
        std::int32_t cursoredVoiceIndex = 0;
        std::int32_t cursoredPeerIndex = 0;  // 0: this instance; n: peers[n - 1]
        std::int32_t cursoredMixVoiceIndex = 0;
        bool inputLearn = false;
        bool keyboardAsMidi = false;
    };

    void makeStores(platform::tasks::Scheduler* saves);
    std::shared_ptr<ConfigStore> configStore();
    std::shared_ptr<BanksStore> banksStore();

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

    // Peer seams: asking new peers to follow this instance, and following a master.
    void subscribeNewPeers(const std::vector<model::PeerConfig>& newPeers);
    void startFollower(const std::string& masterAddress);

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
    // Following a master (ControlMappingFollower.cpp): the master and its
    // follower change together, under followerMutex_, without loading.
    struct Follower;
    void followMaster(const std::string& masterAddress);
    void followOnce(const std::shared_ptr<Follower>& follower);
    void stopFollower();

    const std::chrono::milliseconds saveDelay_;
    std::mutex loadMutex_;   // one load at a time; taken before mutex_, never inside it
    std::mutex publishMutex_;  // cursor pushes leave in the order their states were read
    std::mutex followerMutex_;  // the master and follower_; after loadMutex_, before mutex_
    std::shared_ptr<Follower> follower_;
    std::atomic<platform::tasks::Scheduler*> followerClock_{nullptr};  // null: `scope`
    std::mutex mutex_;       // the reporter's state: everything below
    std::atomic<bool> loaded_{false};  // set under loadMutex_
    State state_;
    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<BanksStore> banksStore_;

public:
    // Peer tasks, which block on the network: on the pool kept for that, never
    // the shared one. Last: destroyed first, so none of them outlives the rest.
    platform::tasks::TaskScope scope{platform::tasks::Pool::Blocking};
};

}  // namespace reporters
