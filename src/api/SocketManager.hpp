#pragma once
// The live state hub: the one object that talks to WebSocket clients. Frames
// are encoded once on the caller's thread and sent from the background pool,
// so a slow or dead client never delays a request or a reader.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/SharedModels/NoteMessages.hpp"
#include "api/SharedModels/PerformanceReport.hpp"
#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"

namespace api {

// The open sessions of one channel, in join order.
class SessionList {
public:
    using Session = std::shared_ptr<platform::http::WebSocketSession>;
    std::size_t add(const Session& session);       // returns the count with it
    std::size_t remove(const Session& session);    // returns the count left
    std::vector<Session> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<Session> listeners_;
};

struct MidiSocketListeners {
    static SessionList& listeners();
};
struct PerformanceSocketListeners {
    static SessionList& listeners();
};

class SocketManager {
public:
    static SocketManager& instance();

    // Queues one note event for "/ws/midi"; never waits.
    void notifyMidi(const ClientMidiBroadcast& event);
    // Starts the one sender that drains the note events in queue order.
    void startMidiSender();
    // Sends one report to every "/ws/performance" session.
    void notifyPerformance(const PerformanceReport& report);
    void notifyPerformanceFrame(std::string frame);  // an already encoded report

    platform::tasks::Channel<std::shared_ptr<const std::string>> midiChannel;
    platform::tasks::TaskScope scope;

private:
    SocketManager() = default;
    std::mutex senderMutex_;
    platform::tasks::Job midiSender_;
};

// Registers the channel handlers on the server ("/ws/midi", "/ws/performance").
void registerSocketChannels(platform::http::Server& server);

}  // namespace api
