// A master as the follower sees it: the WebSocket client opens a real session
// on a loopback peer, which answers the handshake and then sends the input as
// raw bytes (frames of any shape, masked or not, cut anywhere). Every text
// frame goes to the follower's handling, which plays notes on a mixer; the
// session ends without a crash and the notes it left sounding are released.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "FuzzSupport.hpp"
#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "platform/WebSocketClient.hpp"
#include "reporters/FollowedNotes.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct Peer {
    net::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
};

Peer& peer() {
    static Peer* made = new Peer;
    return *made;
}

engine::Mixer& mixer() {
    static engine::Mixer* made = new engine::Mixer;
    return *made;
}

// Answers one handshake, sends `bytes` as they are, then waits for the client
// to go.
void servePeer(std::string bytes) {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(peer().io);
    peer().acceptor.accept(ws.next_layer(), ec);
    if (ec) return;
    ws.accept(ec);
    if (ec) return;
    tcp::socket& socket = ws.next_layer();
    socket.set_option(tcp::no_delay(true), ec);  // no wait for the handshake's acknowledgement
    net::write(socket, net::buffer(bytes), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    while (!ec) socket.read_some(net::buffer(sink), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer().acceptor.local_endpoint().port()) + "/ws/midi";
    std::thread master(servePeer, std::string(fuzz::asText(data, size)));

    platform::WebSocketClient::Options options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.handshakeTimeout = std::chrono::milliseconds(2000);
    options.idleTimeout = std::chrono::milliseconds(2000);
    options.messageLimit = 4096;
    const platform::WebSocketClient client(options);
    engine::AmpInterface amp(mixer());
    std::set<std::int32_t> sounding;
    platform::WebSocketClient::Handlers handlers;
    handlers.onText = [&](std::string_view text) { reporters::playFollowedFrame(text, amp, sounding); };
    try {
        (void)client.runSession(url, handlers);
    } catch (const codec::json::DecodeError&) {
        // a frame that is no note event ends the session, as with the follower
    } catch (const platform::WebSocketClientError&) {}
    master.join();
    for (const std::int32_t note : sounding) amp.midiNoteOff(note);
    // One block of the audio path over whatever the notes left.
    std::array<float, engine::Mixer::INTERLEAVED_SIZE> block{};
    mixer().renderBlock(block.data());
    return 0;
}
