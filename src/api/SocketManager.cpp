#include "api/SocketManager.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/TypeName.hpp"
#include "platform/Utf16.hpp"
#include "platform/VantroLog.hpp"

namespace api {
namespace {

using Session = SessionList::Session;
using Frame = platform::http::WebSocketSession::Frame;

enum class Channel { Tree, Midi, Performance };

// One write per line, so lines from concurrent passes and handlers never mix.
void printLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::cout << text << std::flush;
}

std::string failureText(const std::exception& e) {
    return platform::simpleTypeNameOf(e) + ": " + platform::messageOf(e);
}

// Hands the one frame to every session of the list; handing it over only
// queues it. Sessions that can no longer take frames leave the list; one that
// has fallen too far behind is closed by its own send.
void sendPass(SessionList& list, const Frame& frame, Channel channel) {
    std::vector<Session> failed;
    for (const auto& session : list.snapshot()) {
        try {
            if (!session->isOpen()) throw std::runtime_error("session closed");
            session->sendText(frame);
        } catch (const std::exception& e) {
            if (channel == Channel::Tree)
                printLine("[VANTRO] ws notify send failed: " + failureText(e));
            else if (channel == Channel::Midi)
                platform::vantroLog("MIDI-WS",
                                    "send failed: " + platform::typeNameOf(e) + ": " + platform::messageOf(e));
            failed.push_back(session);
        }
    }
    if (channel == Channel::Tree && !failed.empty())
        printLine("[VANTRO] ws notify pruned " + std::to_string(failed.size()) + " dead session(s)");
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

SocketManager::SocketManager(const ServerTree& initial)
    : collection(initial.collection),
      sequences(initial.sequences),
      lastTen(initial.lastTen),
      primitivesCatalogue(initial.primitivesCatalogue),
      effectsCatalogue(initial.effectsCatalogue),
      transformationsCatalogue(initial.transformationsCatalogue),
      voiceSnapshots(initial.voiceSnapshots),
      treeBuilderMacros(initial.treeBuilderMacros),
      generatorConfiguration(initial.generatorConfiguration),
      controlMapping(initial.controlMapping),
      cursorState(initial.cursorState),
      bankState(initial.bankState),
      learnedTrigger(initial.learnedTrigger),
      mixes(initial.mixes),
      mixVoices(initial.mixVoices) {
    pushes_ = scope.pump([this] {
        const std::lock_guard lock(treeMutex_);
        pushQueued();
        return false;
    });
}

SocketManager::~SocketManager() { scope.close(); }

ServerTree SocketManager::serverTree() const {
    return ServerTree{collection.get(),
                      sequences.get(),
                      lastTen.get(),
                      primitivesCatalogue.get(),
                      effectsCatalogue.get(),
                      transformationsCatalogue.get(),
                      voiceSnapshots.get(),
                      treeBuilderMacros.get(),
                      controlMapping.get(),
                      cursorState.get(),
                      bankState.get(),
                      learnedTrigger.get(),
                      generatorConfiguration.get(),
                      mixes.get(),
                      mixVoices.get()};
}

SocketManager::Frame SocketManager::encodeTree(const ServerTree& tree) {
    static constexpr auto fields = ServerTree::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    std::size_t size = 2;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             const auto& value = tree.*(std::get<I>(fields).member);
             EncodedElement& element = encoded_[I];
             if (element.text.empty() || element.value != value) {
                 lastFrame_.reset();  // first: an encoding that throws leaves no frame of other values
                 element = {value, codec::json::encode(value)};
             }
             size += std::get<I>(fields).key.size() + 4 + element.text.size();
         }()),
         ...);
    }
    (std::make_index_sequence<count>{});
    // A frame of a large tree is copied only when something in it changed.
    if (lastFrame_) return lastFrame_;

    std::string frame;
    frame.reserve(size);
    frame += '{';
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             if (I > 0) frame += ',';
             frame += '"';  // the keys are plain names: nothing to escape
             frame += std::get<I>(fields).key;
             frame += "\":";
             frame += encoded_[I].text;
         }()),
         ...);
    }
    (std::make_index_sequence<count>{});
    frame += '}';
    lastFrame_ = std::make_shared<const std::string>(std::move(frame));
    return lastFrame_;
}

void SocketManager::notify() {
    {
        // The tree is taken here, in the order of the notifies: each push shows
        // the state its change left, as when it was encoded on this thread.
        const std::lock_guard lock(countMutex_);
        queued_.push_back(serverTree());
        ++asked_;
    }
    platform::tasks::pokePump(pushes_);
}

void SocketManager::pushQueued() {
    for (;;) {
        std::optional<ServerTree> tree;
        {
            const std::lock_guard lock(countMutex_);
            if (queued_.empty()) return;
            tree.emplace(std::move(queued_.front()));
            queued_.pop_front();
        }
        // Counted as done even when the push fails, so that no one waits for it for good.
        struct Done {
            SocketManager& hub;
            ~Done() {
                {
                    const std::lock_guard lock(hub.countMutex_);
                    ++hub.done_;
                }
                hub.pushed_.notify_all();
            }
        } done{*this};
        try {
            sendPass(listeners, encodeTree(*tree), Channel::Tree);
        } catch (const std::exception& e) {
            printLine("[VANTRO] ws /ws ERROR: " + failureText(e));
        }
    }
}

void SocketManager::awaitPushes() {
    std::unique_lock lock(countMutex_);
    const std::uint64_t asked = asked_;
    pushed_.wait(lock, [&] { return done_ >= asked; });
}

std::uint64_t SocketManager::pushesAsked() {
    const std::lock_guard lock(countMutex_);
    return asked_;
}

void SocketManager::join(const Session& session) {
    auto& list = listeners;
    const std::lock_guard lock(treeMutex_);
    // Pushes asked for before the join go to the sessions that were there:
    // the new one starts from the tree as it is now, never behind an older one.
    pushQueued();
    printLine("[VANTRO] ws /ws connect \u2014 listeners now " + std::to_string(list.size() + 1));
    list.add(session);
    try {
        Frame frame = encodeTree(serverTree());
        printLine("[VANTRO] ws /ws sending initial tree (" + std::to_string(platform::utf8ToUtf16(*frame).size()) +
                  " chars)");
        session->sendText(std::move(frame));
        printLine("[VANTRO] ws /ws initial tree sent OK");
    } catch (const std::exception& e) {
        printLine("[VANTRO] ws /ws ERROR: " + failureText(e));
        session->close();  // its close removes it and prints the disconnect line
    }
}

void SocketManager::notifyMidi(const model::ClientMidiBroadcast& event) {
    const auto frame = std::make_shared<const std::string>(codec::json::encode(event));
    // Handed to the sessions here, on the caller's thread: a handover only
    // queues the frame on each session's strand, so a note's frame never
    // waits behind other work of the shared pool. The lock gives every
    // session the events in one order.
    const std::lock_guard lock(midiMutex_);
    sendPass(midiListeners, frame, Channel::Midi);
}

void SocketManager::notifyPerformance(const model::PerformanceReport& report) {
    notifyPerformanceFrame(codec::json::encode(report));
}

void SocketManager::notifyPerformanceFrame(std::string text) {
    auto frame = std::make_shared<const std::string>(std::move(text));
    scope.launch([this, frame] { sendPass(performanceListeners, frame, Channel::Performance); });
}

void SocketManager::consumeLearnedTrigger(const platform::HardwareTrigger& trigger) {
    learnedTrigger.set(tree::LearnedTrigger{trigger});
    notify();
    // Each trigger clears on its own, whatever the element holds by then; no push.
    scope.delay(std::chrono::milliseconds(500), [this] { learnedTrigger.set(tree::LearnedTrigger{}); });
}

void registerSocketChannels(platform::http::Server& server, SocketManager& hub) {
    server.webSocket(
        "/ws", {
                   .onOpen = [&hub](const Session& session) { hub.join(session); },
                   .onText = {},
                   .onClose =
                       [&hub](const Session& session) {
                           const auto count = hub.listeners.remove(session);
                           printLine("[VANTRO] ws /ws disconnect \u2014 listeners now " + std::to_string(count));
                       },
                   .onError = [](const Session&,
                                 const std::exception& e) { printLine("[VANTRO] ws /ws ERROR: " + failureText(e)); },
               });
    server.webSocket(
        "/ws/midi",
        {
            .onOpen =
                [&hub](const Session& session) {
                    const auto count = hub.midiListeners.add(session);
                    platform::vantroLog("MIDI-WS", "peer connected \u2014 listeners now " + std::to_string(count));
                },
            .onText = {},
            .onClose =
                [&hub](const Session& session) {
                    const auto count = hub.midiListeners.remove(session);
                    platform::vantroLog("MIDI-WS", "peer disconnected \u2014 listeners now " + std::to_string(count));
                },
            .onError =
                [](const Session&, const std::exception& e) {
                    platform::vantroLog("MIDI-WS",
                                        "session error: " + platform::typeNameOf(e) + ": " + platform::messageOf(e));
                },
        });
    server.webSocket("/ws/performance",
                     {
                         .onOpen = [&hub](const Session& session) { hub.performanceListeners.add(session); },
                         .onText = {},
                         .onClose = [&hub](const Session& session) { hub.performanceListeners.remove(session); },
                         .onError = {},
                     });
}

}  // namespace api
