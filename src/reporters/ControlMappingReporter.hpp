#pragma once
// The control mapping's state, for the whole process: the mapping
// configuration ("control_mapping"), the banks ("control_banks"), the
// cursors, the arm state and the modes, and the follower of a master. What
// events and actions do with it is the control surface's (api/ControlSurface).
//
// Entered from the keyboard/HID reader's task (through the surface), from
// request tasks (configuration, keyboard-as-MIDI, input learn) and from its
// own scope (saves, peer tasks). One mutex guards the state below; it is
// never held while another store, a publisher or the network is called.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

#include "codec/Json.hpp"
#include "model/ControlMapping.hpp"
#include "platform/HardwareTrigger.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

namespace engine {
class Mixer;
}

namespace reporters {

// Whether a peer may be contacted at `address`: exactly "http://" + host with an
// optional ":" + port, where the host is a name, an IPv4 address or a bracketed
// IPv6 address. A user part, a path (even "/"), a query or a fragment makes it
// a stored address that is never contacted.
bool isContactablePeerAddress(std::string_view address);
// The text with its control characters escaped ("\n", "\r", else "\u00XX"), so
// that an address typed by someone else cannot forge console or log lines.
std::string escapeControlCharacters(std::string_view text);

class ControlMappingReporter final {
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

    struct State {
        Bankable<model::InstrumentDescription> instrumentBank;
        Bankable<model::InMemorySequence> sequenceBank;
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

    using MixerAccess = std::function<engine::Mixer&()>;

    // The files under the root of `files`; a followed master's notes play on
    // the mixer `mixer` gives, asked for only then. Saves run `saveDelay`
    // after the last change, on `saves` when given (a manual clock in tests),
    // else on the stores' own scopes.
    ControlMappingReporter(CentralSerializer files, MixerAccess mixer, std::chrono::milliseconds saveDelay = kSaveDelay,
                           platform::tasks::Scheduler* saves = nullptr);
    ~ControlMappingReporter();
    ControlMappingReporter(const ControlMappingReporter&) = delete;
    ControlMappingReporter& operator=(const ControlMappingReporter&) = delete;

    // Where the configuration, the banks and the cursor state are pushed;
    // replaces the publishers before.
    void setPublishers(std::function<void(std::shared_ptr<const model::ControlMappingConfiguration>)> config,
                       std::function<void(std::shared_ptr<const model::BankState>)> banks,
                       std::function<void(std::shared_ptr<const model::CursorState>)> cursors);

    // Loads both files once (missing or unreadable: empty configuration, empty
    // banks); writes nothing. A stored master is followed again.
    void ensureLoaded();
    // The configuration in force, after ensureLoaded. Never null.
    std::shared_ptr<const model::ControlMappingConfiguration> config();
    // The configuration in force as it stands, without loading first.
    std::shared_ptr<const model::ControlMappingConfiguration> configSnapshot();

    // The state under its lock, held while the handle lives: one step that
    // reads and writes the state together. Never kept across a call to
    // another store, a publisher or the network.
    class LockedState {
    public:
        explicit LockedState(ControlMappingReporter& owner) : lock_(owner.mutex_), state_(owner.state_) {}
        State* operator->() const { return &state_; }
        State& operator*() const { return state_; }

    private:
        std::lock_guard<std::mutex> lock_;
        State& state_;
    };
    LockedState lockState() { return LockedState(*this); }

    // The request operations.
    //
    // Takes the mappings and peers; the master stays. Pushes, saves 2,000 ms
    // after the last change, and returns the peers that the replaced
    // configuration did not hold (the surface asks them to follow).
    std::vector<model::PeerConfig> setConfig(const model::ControlMappingConfiguration& next);
    void startInputLearn();  // loads first
    void stopInputLearn();

    // Publishing: the cursor state into the tree and a push; the banks as the
    // tree's bank state (after a cursor push), and their save 2,000 ms later.
    model::CursorState cursorState();
    model::BankState bankSnapshot();
    void notifyCursors();
    void notifyAndDebounceBanks();

    // Makes `masterAddress` the master (saved, not pushed) and follows it: its
    // "/ws/midi" notes play here. Returns at once; the newest master wins and
    // one follower runs. Its waits between attempts run on the saves' clock.
    void startPeerHostSubscription(const std::string& masterAddress);
    // For the orderly exit: the session with the master is closed (the
    // client's close deadline bounds it whatever the master does) and no
    // master is followed from now on; a master named later is only saved.
    // Returns at once; the session's task ends within that deadline.
    void stopFollowing();
    // How many of the master's notes the follower holds as sounding here
    // (started, not released): at most the MIDI range, whatever it sends.
    std::size_t followedNotesSounding();

    // Saves pending now.
    void flush();

private:
    using ConfigStore = JsonStore<model::ControlMappingConfiguration>;
    using BanksStore = JsonStore<model::BankState>;

    void makeStores(platform::tasks::Scheduler* saves);
    std::shared_ptr<ConfigStore> configStore();
    std::shared_ptr<BanksStore> banksStore();

    void startFollower(const std::string& masterAddress);

    // Following a master (ControlMappingFollower.cpp): the master and its
    // follower change together, under followerMutex_, without loading.
    struct Follower;
    void followMaster(const std::string& masterAddress);
    void followOnce(const std::shared_ptr<Follower>& follower);
    void stopFollower();

    const CentralSerializer files_;
    const MixerAccess mixer_;
    const std::chrono::milliseconds saveDelay_;
    std::mutex loadMutex_;     // one load at a time; taken before mutex_, never inside it
    std::mutex publishMutex_;  // cursor pushes leave in the order their states were read
    std::function<void(std::shared_ptr<const model::CursorState>)> cursorPublisher_;  // under publishMutex_
    std::mutex followerMutex_;  // the master and follower_; after loadMutex_, before mutex_
    std::shared_ptr<Follower> follower_;
    bool followingStopped_ = false;                                    // under followerMutex_
    std::atomic<platform::tasks::Scheduler*> followerClock_{nullptr};  // null: `scope`
    std::mutex mutex_;                                                 // the reporter's state: everything below
    std::atomic<bool> loaded_{false};                                  // set under loadMutex_
    State state_;
    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<BanksStore> banksStore_;
    std::function<void(std::shared_ptr<const model::ControlMappingConfiguration>)> configPublisher_;
    std::function<void(std::shared_ptr<const model::BankState>)> banksPublisher_;

public:
    // Peer tasks (the follower's and the surface's), which block on the
    // network: on the pool kept for that, never the shared one. Last:
    // destroyed first, so none of them outlives the rest.
    platform::tasks::TaskScope scope{platform::tasks::Pool::Blocking};
};

}  // namespace reporters
