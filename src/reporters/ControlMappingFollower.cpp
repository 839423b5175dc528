// Following a master: its "/ws/midi" notes play on this instance's voices.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <stop_token>

#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "model/NoteEvents.hpp"
#include "platform/PlatformSpecifics.hpp"
#include "platform/TypeName.hpp"
#include "platform/VantroLog.hpp"
#include "platform/WebSocketClient.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/FollowedNotes.hpp"

namespace reporters {

namespace {

using Millis = std::chrono::milliseconds;

// After a failure, or a session that ended this soon, the next attempt waits:
// a master that closes at once would otherwise spin a CPU and fill the log.
constexpr Millis kRetryWait{2'000};
constexpr Millis kShortSession{1'000};

std::string followerUrlOf(const std::string& master) {
    std::string url = master;
    for (std::size_t at = 0; (at = url.find("http://", at)) != std::string::npos; at += 5) url.replace(at, 7, "ws://");
    return url + "/ws/midi";
}

std::string orNull(std::string text) { return text.empty() ? "null" : text; }

void logRetry(const std::string& type, const std::string& message) {
    platform::vantroLog("PEER", "ws error: " + orNull(type) + ": " + orNull(message) + " \u2014 retrying in 2s");
}

}  // namespace

// One subscription's follower: attempts one after the other, each a task on
// the reporter's scope, the waits between them on the follower clock.
struct ControlMappingReporter::Follower {
    std::string master;
    std::string url;
    std::stop_source stop;                 // cancels the session in progress and every later attempt
    std::mutex mutex;                      // guards next
    platform::tasks::Job next;             // the attempt or wait to come
    std::atomic<std::size_t> sounding{0};  // the session's notes held as sounding
};

void ControlMappingReporter::followMaster(const std::string& masterAddress) {
    std::lock_guard following(followerMutex_);
    // Saved with the configuration; the tree shows it after the next change.
    configStore()->updateSaveOnly([&](const model::ControlMappingConfiguration& current) {
        model::ControlMappingConfiguration next = current;
        next.masterAddress = masterAddress;
        return next;
    });
    startFollower(masterAddress);
}

// Under followerMutex_: the follower of `masterAddress` replaces the one before.
void ControlMappingReporter::startFollower(const std::string& masterAddress) {
    if (followingStopped_) return;
    auto follower = std::make_shared<Follower>();
    follower->master = masterAddress;
    follower->url = followerUrlOf(masterAddress);
    platform::vantroLog("PEER", "startPeerHostSubscription url=" + escapeControlCharacters(follower->url));
    if (follower_) {
        follower_->stop.request_stop();
        std::lock_guard lock(follower_->mutex);
        follower_->next.cancel();
    }
    follower_ = follower;
    std::lock_guard lock(follower->mutex);
    follower->next = scope.launch([this, follower] { followOnce(follower); });
}

void ControlMappingReporter::stopFollowing() {
    {
        std::lock_guard following(followerMutex_);
        followingStopped_ = true;
    }
    stopFollower();
}

std::size_t ControlMappingReporter::followedNotesSounding() {
    std::lock_guard following(followerMutex_);
    return follower_ ? follower_->sounding.load() : 0;
}

void ControlMappingReporter::stopFollower() {
    std::lock_guard following(followerMutex_);
    if (!follower_) return;
    follower_->stop.request_stop();
    {
        std::lock_guard lock(follower_->mutex);
        follower_->next.cancel();
    }
    follower_.reset();
}

void ControlMappingReporter::followOnce(const std::shared_ptr<Follower>& follower) {
    const std::stop_token stop = follower->stop.get_token();
    if (stop.stop_requested()) return;
    platform::tasks::Scheduler* clock = followerClock_.load();
    if (clock == nullptr) clock = &scope;

    platform::vantroLog("PEER", "connecting to " + escapeControlCharacters(follower->url));
    engine::AmpInterface amp(mixer_());
    std::set<std::int32_t> sounding;  // started by this session and not released
    std::optional<Millis> openedAt;
    Millis wait = kRetryWait;
    try {
        if (!isContactablePeerAddress(follower->master)) throw platform::WebSocketClientError("invalid peer address");
        platform::WebSocketClient::Handlers handlers;
        handlers.onOpen = [&] {
            openedAt = clock->now();
            platform::vantroLog("PEER", "connected to " + escapeControlCharacters(follower->url));
        };
        // Played here only: never passed on to this instance's own "/ws/midi"
        // listeners, so chains and loops of followers never echo a note.
        handlers.onText = [&](std::string_view text) {
            playFollowedFrame(text, amp, sounding);
            follower->sounding.store(sounding.size());
        };
        const auto end =
            platform::PlatformSpecifics::instance().wsClient.get().runSession(follower->url, handlers, stop);
        using Reason = platform::WebSocketClient::EndReason;
        if (end.reason == Reason::PeerClosed) {
            platform::vantroLog("PEER", "ws session ended for " + escapeControlCharacters(follower->url));
            if (openedAt && clock->now() - *openedAt >= kShortSession) wait = Millis::zero();
        } else if (end.reason == Reason::ConnectionLost && !stop.stop_requested()) {
            logRetry("ConnectionLost", end.detail);
        }
    } catch (const std::exception& failure) {
        if (!stop.stop_requested()) logRetry(platform::simpleTypeNameOf(failure), platform::messageOf(failure));
    }
    // A dropped link must not leave the master's notes sounding here.
    for (const std::int32_t note : sounding) amp.midiNoteOff(note);
    follower->sounding.store(0);

    std::lock_guard lock(follower->mutex);
    if (stop.stop_requested()) return;
    auto again = [this, follower] { followOnce(follower); };
    if (wait == Millis::zero()) {
        follower->next = scope.launch(std::move(again));
        return;
    }
    follower->next = clock->delay(wait, [this, follower, again = std::move(again)]() mutable {
        std::lock_guard relaunch(follower->mutex);
        if (!follower->stop.stop_requested()) follower->next = scope.launch(std::move(again));
    });
}

}  // namespace reporters
