#pragma once
// The live state hub: the one object that talks to WebSocket clients. A tree
// is encoded once for all sessions, off the thread of the change that asked
// for it; handing frames to the sessions only queues them, so neither a large
// tree nor a slow or dead client delays a request or a reader.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/SharedModels/NoteMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "model/PerformanceReport.hpp"
#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"

namespace api {

// The open sessions of one channel, in join order.
class SessionList {
public:
    using Session = std::shared_ptr<platform::http::WebSocketSession>;
    std::size_t add(const Session& session);     // returns the count with it
    std::size_t remove(const Session& session);  // returns the count left
    std::vector<Session> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<Session> listeners_;
};

// One element of the live tree: an immutable value, replaced whole. A reader
// on any thread gets the old or the new value, never a half-built one.
template <class T>
class Published {
public:
    explicit Published(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

    std::shared_ptr<const T> get() const { return value_.load(std::memory_order_acquire); }
    void set(std::shared_ptr<const T> next) {
        if (!next) throw std::invalid_argument("a live tree element cannot be null");
        value_.store(std::move(next), std::memory_order_release);
    }
    void set(T next) { set(std::make_shared<const T>(std::move(next))); }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

class SocketManager {
public:
    SocketManager() : SocketManager(ServerTree{}) {}
    explicit SocketManager(const ServerTree& initial);
    // Waits for the push and the frame handovers that run, and runs no later one.
    ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    // The open sessions of "/ws", "/ws/midi" and "/ws/performance".
    SessionList listeners;
    SessionList midiListeners;
    SessionList performanceListeners;

    // The tree's elements. Each writer sets its element, then calls notify().
    Published<tree::Collection> collection;
    Published<tree::Sequences> sequences;
    Published<tree::LastTen> lastTen;
    Published<tree::PrimitivesCatalogue> primitivesCatalogue;
    Published<tree::EffectsCatalogue> effectsCatalogue;
    Published<tree::TransformationsCatalogue> transformationsCatalogue;
    Published<tree::VoiceSnapshots> voiceSnapshots;
    Published<tree::TreeBuilderMacros> treeBuilderMacros;
    Published<tree::GeneratorConfiguration> generatorConfiguration;
    Published<tree::ControlMapping> controlMapping;
    Published<tree::CursorState> cursorState;
    Published<tree::BankState> bankState;
    Published<tree::LearnedTrigger> learnedTrigger;
    Published<tree::Mixes> mixes;
    Published<tree::MixVoices> mixVoices;

    // A tree of the elements as they stand now; shares them, copies nothing.
    ServerTree serverTree() const;
    // Asks for a push of the tree, as it stands now, to every "/ws" session and
    // returns at once: the frame is encoded and handed over on the pool, one
    // push after another in the order asked. One encoding per push (elements
    // and frames that did not change are reused), one frame shared by all
    // sessions; never waits for a client.
    void notify();
    // Waits until the pushes asked for so far have been handed to the sessions.
    void awaitPushes();
    // How many pushes notify() has been asked for since start.
    std::uint64_t pushesAsked();
    // A new "/ws" session joins and gets the current tree, in order with the pushes.
    void join(const SessionList::Session& session);

    // Hands one note event to every "/ws/midi" session at once (queued on
    // each session, never waiting for a client), in one order for them all.
    void notifyMidi(const model::ClientMidiBroadcast& event);
    // Sends one report to every "/ws/performance" session.
    void notifyPerformance(const model::PerformanceReport& report);
    void notifyPerformanceFrame(std::string frame);  // an already encoded report

    // Publishes a trigger caught by input learn with a push; half a second
    // later the element is null again, without a push.
    void consumeLearnedTrigger(const platform::HardwareTrigger& trigger);

    platform::tasks::TaskScope scope;

private:
    using Frame = platform::http::WebSocketSession::Frame;

    // The tree's text, as codec::json::encode gives it, from the texts of its
    // elements: an element that is still the value last encoded is not
    // encoded again (a push after a voice change re-encodes the voices, not
    // the collection), and a tree of the same values as the last one is the
    // last frame again. Called with treeMutex_ held.
    Frame encodeTree(const ServerTree& tree);
    // Hands the trees queued by notify() to every "/ws" session, oldest first.
    // Called with treeMutex_ held.
    void pushQueued();

    struct EncodedElement {
        std::shared_ptr<const void> value;  // kept, so its address names no other value
        std::string text;
    };

    // Held while a tree is built, encoded and handed to the sessions, so every
    // session gets the trees in the order they were built.
    std::mutex treeMutex_;
    std::array<EncodedElement, std::tuple_size_v<decltype(ServerTree::fields())>> encoded_;  // under treeMutex_
    Frame lastFrame_;  // of the values in encoded_; under treeMutex_
    // Serves notify(); made once, on a scope that is never closed.
    platform::tasks::Job pushes_;
    // The trees waiting for their push, and pushes asked for and done, counted
    // for awaitPushes().
    std::mutex countMutex_;
    std::deque<ServerTree> queued_;  // under countMutex_
    std::condition_variable pushed_;
    std::uint64_t asked_ = 0;  // under countMutex_
    std::uint64_t done_ = 0;   // under countMutex_
    // Held while a note event is handed to the "/ws/midi" sessions.
    std::mutex midiMutex_;
};

// Registers the hub's channel handlers on the server: "/ws", "/ws/midi", "/ws/performance".
void registerSocketChannels(platform::http::Server& server, SocketManager& hub);

}  // namespace api
