/*
 * Holds the control mapping's working state in memory and moves it between two JSON stores, the
 * publishers and the follower. The configuration lives only in its store and is changed there; the
 * banks have their working copy in state_, filled once by ensureLoaded and handed back whole by
 * notifyAndDebounceBanks. Cursors, arm state and modes are in neither store. Where locks nest,
 * loadMutex_ comes before followerMutex_, and publishMutex_ before mutex_, which is released
 * before a publisher runs.
 */
#include "reporters/ControlMappingReporter.hpp"

#include <algorithm>
#include <utility>

namespace reporters {

namespace {

// Plain comparisons instead of the <cctype> calls: the answer does not depend on the locale, and a
// negative char is well defined here.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text, so callers that need at least one character check that themselves.
template <class Pred>
bool allOf(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

// The recorded steps of a MacroRecord are left out. Whatever is not matched here reads as IDLE, so
// a new ArmState alternative needs its own line.
model::ArmStateSnapshot snapshotOf(const ControlMappingReporter::ArmState& state) {
    if (std::holds_alternative<ControlMappingReporter::BankWrite>(state)) return model::ArmStateSnapshot::BANK_WRITE;
    if (std::holds_alternative<ControlMappingReporter::MacroRecord>(state))
        return model::ArmStateSnapshot::MACRO_RECORD;
    return model::ArmStateSnapshot::IDLE;
}

}  // namespace

bool isContactablePeerAddress(std::string_view address) {
    constexpr std::string_view scheme = "http://";
    if (!address.starts_with(scheme)) return false;
    std::string_view rest = address.substr(scheme.size());
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view host = rest.substr(1, close - 1);
        // The colon is required, so "[]" and "[12]" are refused although their characters pass.
        if (host.find(':') == std::string_view::npos ||
            !allOf(host, [](char c) { return isHexDigit(c) || c == ':' || c == '.'; }))
            return false;
        rest = rest.substr(close + 1);
    } else {
        // Without a colon find gives npos, which min turns into the full length: the whole rest is
        // the host.
        const std::size_t end = std::min(rest.find(':'), rest.size());
        const std::string_view host = rest.substr(0, end);
        if (host.empty() || !allOf(host, [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; })) return false;
        rest = rest.substr(end);
    }
    if (rest.empty()) return true;
    const std::string_view port = rest.substr(1);
    // At most five digits reach stoi, so the number is 99999 or less and cannot overflow; the
    // range check then drops 0 and 65536 upwards.
    if (rest.front() != ':' || port.empty() || port.size() > 5 || !allOf(port, isAsciiDigit)) return false;
    const int number = std::stoi(std::string(port));
    return number >= 1 && number <= 65535;
}

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, since a signed char would make UTF-8 bytes negative and the test below 0x20
        // would escape them.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// One scheduler drives both the saves and the follower's waits. makeStores reads files_ and
// saveDelay_, so it runs after they are initialised.
ControlMappingReporter::ControlMappingReporter(CentralSerializer files, MixerAccess mixer,
                                               std::chrono::milliseconds saveDelay, platform::tasks::Scheduler* saves)
    : files_(std::move(files)), mixer_(std::move(mixer)), saveDelay_(saveDelay), followerClock_(saves) {
    makeStores(saves);
}

// Cancels the session before any member is destroyed; its task runs on `scope` and uses the mixer
// access and the stores.
ControlMappingReporter::~ControlMappingReporter() { stopFollower(); }

void ControlMappingReporter::setPublishers(
    std::function<void(std::shared_ptr<const model::ControlMappingConfiguration>)> config,
    std::function<void(std::shared_ptr<const model::BankState>)> banks,
    std::function<void(std::shared_ptr<const model::CursorState>)> cursors) {
    {
        std::lock_guard publishing(publishMutex_);
        cursorPublisher_ = std::move(cursors);
    }
    std::shared_ptr<ConfigStore> configs;
    std::shared_ptr<BanksStore> bankStores;
    {
        std::lock_guard lock(mutex_);
        configPublisher_ = config;
        banksPublisher_ = banks;
        configs = configStore_;
        bankStores = banksStore_;
    }
    // Outside mutex_, which is not held across a call to a store; the shared pointers taken above
    // keep both stores alive meanwhile.
    configs->setPublisher(std::move(config));
    bankStores->setPublisher(std::move(banks));
}

void ControlMappingReporter::makeStores(platform::tasks::Scheduler* saves) {
    auto config = std::make_shared<ConfigStore>(
        files_, std::string(CONFIG_FILE_NAME), [] { return model::ControlMappingConfiguration{}; }, saveDelay_, saves);
    auto banks = std::make_shared<BanksStore>(
        files_, std::string(BANKS_FILE_NAME), [] { return model::BankState{}; }, saveDelay_, saves);
    std::lock_guard lock(mutex_);
    // Nobody else holds the new stores yet.
    config->setPublisher(configPublisher_);
    banks->setPublisher(banksPublisher_);
    configStore_ = std::move(config);
    banksStore_ = std::move(banks);
}

// Returns a copy of the pointer, so the caller uses the store after the lock is released.
std::shared_ptr<ControlMappingReporter::ConfigStore> ControlMappingReporter::configStore() {
    std::lock_guard lock(mutex_);
    return configStore_;
}

std::shared_ptr<ControlMappingReporter::BanksStore> ControlMappingReporter::banksStore() {
    std::lock_guard lock(mutex_);
    return banksStore_;
}

// ---- loading and the request operations ----------------------------------------

void ControlMappingReporter::ensureLoaded() {
    // The acquire pairs with the release at the end: a thread that reads true also sees the banks
    // filled in. The second check, under loadMutex_, turns away callers that waited while another
    // thread loaded.
    if (loaded_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard loading(loadMutex_);
        if (loaded_.load(std::memory_order_acquire)) return;
        const auto config = configStore()->ensureLoaded();
        const auto banks = banksStore()->ensureLoaded();
        {
            // Stored slots are taken as they are; the cursors stay unset.
            std::lock_guard lock(mutex_);
            state_.instrumentBank.slots = banks->instrumentBank;
            state_.sequenceBank.slots = banks->sequenceBank;
            state_.mixBank.slots = banks->mixBank;
            state_.macroBank = banks->macroBank;
        }
        // A stored master is followed again before anyone sees the state
        // loaded, so a subscription arriving meanwhile comes after it and wins.
        if (config->masterAddress) followMaster(*config->masterAddress);
        // Set last, so a load that throws is tried again by the next call. The master is followed
        // through followMaster, since startPeerHostSubscription would call ensureLoaded and lock
        // loadMutex_ twice on this thread.
        loaded_.store(true, std::memory_order_release);
    }
}

std::shared_ptr<const model::ControlMappingConfiguration> ControlMappingReporter::config() {
    ensureLoaded();
    return configStore()->snapshot();
}

std::shared_ptr<const model::ControlMappingConfiguration> ControlMappingReporter::configSnapshot() {
    return configStore()->snapshot();
}

// Peers are matched by address alone: with A and B in force and B and C given, only C is returned.
// The master address in `next` is ignored.
std::vector<model::PeerConfig> ControlMappingReporter::setConfig(const model::ControlMappingConfiguration& next) {
    ensureLoaded();
    std::vector<model::PeerConfig> newPeers;
    // Peers are new against the configuration this change replaces, read in
    // the same step; the master is only ever set by a subscription.
    configStore()->update([&](const model::ControlMappingConfiguration& current) {
        // Keeps the result right even if the change function is run more than once.
        newPeers.clear();
        for (const model::PeerConfig& peer : next.peers) {
            const bool known = std::any_of(current.peers.begin(), current.peers.end(),
                                           [&](const model::PeerConfig& old) { return old.address == peer.address; });
            if (!known) newPeers.push_back(peer);
        }
        return model::ControlMappingConfiguration{next.mappings, next.peers, current.masterAddress};
    });
    return newPeers;
}

// Nothing is published here or in stopInputLearn: the cursor state does not carry this flag.
void ControlMappingReporter::startInputLearn() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    state_.inputLearn = true;
}

void ControlMappingReporter::stopInputLearn() {
    std::lock_guard lock(mutex_);
    state_.inputLearn = false;
}

// ---- publishing -------------------------------------------------------------------

model::CursorState ControlMappingReporter::cursorState() {
    std::lock_guard lock(mutex_);
    // The values are positional and neighbours share types, so two swapped ones could still
    // compile; keep the order model::CursorState expects.
    return model::CursorState{state_.cursoredVoiceIndex, state_.instrumentBank.cursorId, state_.sequenceBank.cursorId,
                              state_.cursoredPeerIndex,  snapshotOf(state_.armState),    state_.cursoredMixVoiceIndex,
                              state_.mixBank.cursorId,   state_.keyboardAsMidi,          state_.guidanceMessage};
}

model::BankState ControlMappingReporter::bankSnapshot() {
    std::lock_guard lock(mutex_);
    return model::BankState{state_.instrumentBank.slots, state_.sequenceBank.slots, state_.mixBank.slots,
                            state_.macroBank};
}

void ControlMappingReporter::notifyCursors() {
    // Held from reading the state until the push is done, so a newer state cannot be overtaken by
    // an older one. A publisher must not call back into notifyCursors or setPublishers, and the
    // caller must not hold a LockedState.
    std::lock_guard publishing(publishMutex_);
    if (cursorPublisher_) cursorPublisher_(std::make_shared<const model::CursorState>(cursorState()));
}

// Call it after ensureLoaded and without a LockedState: the store's banks are replaced by those in
// state_, which are empty before the load, and bankSnapshot takes mutex_ itself.
void ControlMappingReporter::notifyAndDebounceBanks() {
    notifyCursors();
    // The snapshot is taken inside the store's change, so the published and
    // saved banks keep the order of the changes.
    banksStore()->update([this](const model::BankState&) { return bankSnapshot(); });
}

// ---- peers ----------------------------------------------------------------------------

void ControlMappingReporter::startPeerHostSubscription(const std::string& masterAddress) {
    ensureLoaded();
    followMaster(masterAddress);
}

// ---- saves ------------------------------------------------------------------------------

void ControlMappingReporter::flush() {
    configStore()->flush();
    banksStore()->flush();
}

}  // namespace reporters
