#include "api/SocketManager.hpp"

#include <algorithm>
#include <iostream>

#include "VantroLog.hpp"
#include "platform/TypeName.hpp"

namespace api {
namespace {

using Session = SessionList::Session;

enum class Channel { Midi, Performance };

// Sends one frame to every session of the list; sessions that can no longer
// take frames leave the list (nothing closes them).
void sendPass(SessionList& list, const std::shared_ptr<const std::string>& frame, Channel channel) {
    std::vector<Session> failed;
    for (const auto& session : list.snapshot()) {
        try {
            if (!session->isOpen()) throw std::runtime_error("session closed");
            session->sendText(*frame);
        } catch (const std::exception& e) {
            if (channel == Channel::Midi)
                vantroLog("MIDI-WS", "send failed: " + platform::typeNameOf(e) + ": " + platform::messageOf(e));
            failed.push_back(session);
        }
    }
    for (const auto& session : failed) list.remove(session);
}

}  // namespace

std::size_t SessionList::add(const Session& session) {
    const std::lock_guard lock(mutex_);
    listeners_.push_back(session);
    return listeners_.size();
}

std::size_t SessionList::remove(const Session& session) {
    const std::lock_guard lock(mutex_);
    std::erase(listeners_, session);
    return listeners_.size();
}

std::vector<Session> SessionList::snapshot() const {
    const std::lock_guard lock(mutex_);
    return listeners_;
}

std::size_t SessionList::size() const {
    const std::lock_guard lock(mutex_);
    return listeners_.size();
}

SessionList& MidiSocketListeners::listeners() {
    static SessionList list;
    return list;
}

SessionList& PerformanceSocketListeners::listeners() {
    static SessionList list;
    return list;
}

SocketManager& SocketManager::instance() {
    static SocketManager* manager = new SocketManager();  // lives as long as the process: pool tasks may still use it at exit
    return *manager;
}

void SocketManager::notifyMidi(const ClientMidiBroadcast& event) {
    midiChannel.send(std::make_shared<const std::string>(json::encode(event)));
}

void SocketManager::startMidiSender() {
    const std::lock_guard lock(senderMutex_);
    if (midiSender_.isActive()) return;
    midiSender_ = midiChannel.consume(scope, [](std::shared_ptr<const std::string>&& frame) {
        sendPass(MidiSocketListeners::listeners(), frame, Channel::Midi);
    });
}

void SocketManager::notifyPerformance(const PerformanceReport& report) { notifyPerformanceFrame(json::encode(report)); }

void SocketManager::notifyPerformanceFrame(std::string text) {
    auto frame = std::make_shared<const std::string>(std::move(text));
    scope.launch([frame] { sendPass(PerformanceSocketListeners::listeners(), frame, Channel::Performance); });
}

void registerSocketChannels(platform::http::Server& server) {
    server.webSocket("/ws/midi", {
        .onOpen = [](const Session& session) {
            const auto count = MidiSocketListeners::listeners().add(session);
            vantroLog("MIDI-WS", "peer connected \u2014 listeners now " + std::to_string(count));
        },
        .onText = {},
        .onClose = [](const Session& session) {
            const auto count = MidiSocketListeners::listeners().remove(session);
            vantroLog("MIDI-WS", "peer disconnected \u2014 listeners now " + std::to_string(count));
        },
        .onError = [](const Session&, const std::exception& e) {
            vantroLog("MIDI-WS", "session error: " + platform::typeNameOf(e) + ": " + platform::messageOf(e));
        },
    });
    server.webSocket("/ws/performance", {
        .onOpen = [](const Session& session) { PerformanceSocketListeners::listeners().add(session); },
        .onText = {},
        .onClose = [](const Session& session) { PerformanceSocketListeners::listeners().remove(session); },
        .onError = {},
    });
}

}  // namespace api
