#include "platform/TypeName.hpp"
#include "platform/http/HttpServerParts.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>

namespace platform::http::detail {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr auto kWebSocketHandshakeTimeout = 10s;
constexpr auto kWebSocketIdleTimeout = 60s;  // pings go out at half of it

template <class Fn>
void guarded(std::string_view where, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logError(where, messageOf(e));
    } catch (...) {
        logError(where, "unknown exception");
    }
}

// ---- WebSocket session ----------------------------------------------------------------------

class WsSession final : public Registered, public WebSocketSession, public std::enable_shared_from_this<WsSession> {
public:
    using WebSocketSession::sendText;

    WsSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Request request,
              std::shared_ptr<const WebSocketHandlers> handlers, ConnectionSlot slot)
        : Registered(std::move(core)),
          slot_(std::move(slot)),
          ws_(std::move(stream)),
          request_(std::move(request)),
          handlers_(std::move(handlers)) {}

    void start(bhttp::request<bhttp::string_body>&& upgrade) {
        if (!core_->add(shared_from_this())) return;
        core_->attach(slot_.state(), weak_from_this());
        slot_.state().answering = false;  // the upgrade request it came with is done
        upgrade_ = std::move(upgrade);
        beast::get_lowest_layer(ws_).expires_never();  // the websocket stream keeps its own timers
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kWebSocketHandshakeTimeout;
        timeouts.idle_timeout = kWebSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(bhttp::field::server, "Vantro"); }));
        // Runs on the strand, within the read that got the frame.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peerClosed_ = true;
        });
        ws_.read_message_max(core_->options.webSocketMessageLimit);
        ws_.async_accept(upgrade_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
    }

    // Tasks posted from other threads hold only a weak_ptr: one left queued after the workers
    // are gone must not keep the session, and through it the io_context, alive in a cycle.
    // The unsent frames are counted here, before the post, so that frames still waiting for
    // the strand count too, and without a lock, so that a caller handing one frame to many
    // sessions never waits for any of them.
    void sendText(Frame frame) override {
        if (!open_ || !frame) return;
        const std::size_t bytes = frame->size();
        const std::size_t frames = unsentFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::size_t total = unsentBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        const auto& options = core_->options;
        // The byte bound grows with the frame, so a single frame (a first tree of any size) always
        // goes out, and a client holding a few such frames unsent is behind.
        constexpr std::size_t kFramesOfNewestSize = 4;
        const std::size_t byteBound = std::max(options.webSocketUnsentBytes, kFramesOfNewestSize * bytes);
        if (frames > options.webSocketUnsentFrames || total > byteBound) {
            release(1, bytes);
            abandon();
            throw SendQueueOverflow("client fell behind: " + std::to_string(frames) + " unsent frames, " +
                                    std::to_string(total) + " bytes (at most " +
                                    std::to_string(options.webSocketUnsentFrames) + " frames, " +
                                    std::to_string(byteBound) + " bytes); session closed");
        }
        net::post(ws_.get_executor(), [weak = weak_from_this(), frame = std::move(frame)]() mutable {
            if (auto self = weak.lock()) self->enqueue(std::move(frame));
        });
    }

    void close() override {
        if (!open_.exchange(false)) return;
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->closeRequested_ = true;
                if (!self->writing_) self->beginClose(websocket::close_code::normal);
            }
        });
    }

    const Request& upgradeRequest() const override { return request_; }
    bool isOpen() const override { return open_; }

    // A session is never in the middle of an answer: it goes as it would on a stop.
    void closeForRoom() override { shutdown(); }

    // The close handshake waits for the frame being written, which a client that reads nothing
    // never takes: the socket is shut at the stop's grace whatever the session is doing.
    void shutdown() override {
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (!self->accepted_) {
                self->closeSocket();  // aborts the handshake
                return;
            }
            self->open_ = false;
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = kStopGrace;  // also bounds the close handshake
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            self->ws_.set_option(timeouts);
            self->shutAfter(kStopGrace);
            self->beginClose(websocket::close_code::going_away);
        });
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) {
            closeSocket();
            return;
        }
        accepted_ = true;
        open_ = true;
        std::shared_ptr<WebSocketSession> self = shared_from_this();
        bool opened = true;
        if (handlers_->onOpen) {
            try {
                handlers_->onOpen(self);
            } catch (const std::exception& e) {
                logError("websocket onOpen", messageOf(e));
                opened = false;
            } catch (...) {
                logError("websocket onOpen", "unknown exception");
                opened = false;
            }
        }
        read();
        if (!opened) close();
    }

    void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this())); }

    void onRead(beast::error_code ec, std::size_t bytes) {
        if (ec) {
            end(ec);
            return;
        }
        slot_.moved(bytes);
        if (ws_.got_text() && handlers_->onText) {  // binary frames are read and dropped
            const auto data = buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            guarded("websocket onText", [&] { handlers_->onText(self, text); });
        }
        buffer_.consume(buffer_.size());
        read();
    }

    void enqueue(Frame frame) {
        if (ended_ || closing_) return release(1, frame->size());
        queue_.push_back(std::move(frame));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        ws_.text(true);
        ws_.async_write(net::buffer(*inFlight_), beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t bytes) {
        writing_ = false;
        slot_.moved(bytes);
        release(1, inFlight_->size());
        inFlight_.reset();
        if (ended_ || closing_) return;
        if (ec) {
            end(ec);
            return;
        }
        if (!queue_.empty())
            writeNext();
        else if (closeRequested_)
            beginClose(websocket::close_code::normal);
    }

    void release(std::size_t frames, std::size_t bytes) {
        unsentFrames_.fetch_sub(frames, std::memory_order_relaxed);
        unsentBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    void dropQueue() {
        for (const auto& frame : queue_) release(1, frame->size());
        queue_.clear();
    }

    // A client that fell behind: what it has not been sent is dropped and the connection
    // closed. A reader that has stalled never completes the close handshake (the frame being
    // written never leaves), so the socket is shut at the deadline.
    void abandon() {
        if (!open_.exchange(false)) return;
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->closing_) return;
            self->dropQueue();
            self->shutAfter(self->core_->options.webSocketCloseDeadline);
            self->beginClose(websocket::close_code::try_again_later);
        });
    }

    // Shuts the socket if the session has not ended by then; an earlier deadline stands.
    void shutAfter(std::chrono::milliseconds grace) {
        const auto at = std::chrono::steady_clock::now() + grace;
        if (deadlineArmed_ && closeDeadline_.expiry() <= at) return;
        deadlineArmed_ = true;
        closeDeadline_.expires_at(at);
        closeDeadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto session = weak.lock(); session && !session->ended_) session->closeSocket();
        });
    }

    void beginClose(websocket::close_code code) {
        if (closing_ || ended_) return;
        closing_ = true;
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    // Runs once, whichever way the connection ends; `ec` is what ended it, if anything did.
    void end(beast::error_code ec = {}) {
        if (ended_) return;
        ended_ = true;
        open_ = false;
        dropQueue();
        closeDeadline_.cancel();
        closeSocket();
        // The peer's close handshake and our own close end a session; anything else breaks it.
        // A peer that sent its close frame may be gone before our reply is out: that ends it too.
        const bool replyLost = peerClosed_ && (ec == net::error::not_connected || ec == net::error::broken_pipe ||
                                               ec == net::error::connection_reset || ec == net::error::eof);
        const bool failed =
            ec && ec != websocket::error::closed && ec != net::error::operation_aborted && !closing_ && !replyLost;
        if (accepted_ && failed && handlers_->onError) {
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            const boost::system::system_error failure(ec);
            guarded("websocket onError", [&] { handlers_->onError(self, failure); });
        }
        if (accepted_ && handlers_->onClose) {
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            guarded("websocket onClose", [&] { handlers_->onClose(self); });
        }
    }

    void closeSocket() {
        // A pending ping or handshake timer would otherwise keep the io_context busy.
        ws_.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    ConnectionSlot slot_;  // counted until the socket is gone
    websocket::stream<beast::tcp_stream> ws_;
    Request request_;
    bhttp::request<bhttp::string_body> upgrade_;
    std::shared_ptr<const WebSocketHandlers> handlers_;
    beast::flat_buffer buffer_;
    net::steady_timer closeDeadline_{ws_.get_executor()};
    std::deque<Frame> queue_;                   // waiting to be written
    Frame inFlight_;                            // being written; kept alive until the write completes
    std::atomic<std::size_t> unsentFrames_{0};  // queued, in flight, or posted to the strand
    std::atomic<std::size_t> unsentBytes_{0};
    std::atomic<bool> open_{false};
    // Strand-only state.
    bool accepted_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool peerClosed_ = false;  // the peer's close frame was read
    bool deadlineArmed_ = false;
};

}  // namespace

void startWebSocketSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Request request,
                           std::shared_ptr<const WebSocketHandlers> handlers, ConnectionSlot slot,
                           bhttp::request<bhttp::string_body>&& upgrade) {
    std::make_shared<WsSession>(std::move(core), std::move(stream), std::move(request), std::move(handlers),
                                std::move(slot))
        ->start(std::move(upgrade));
}

}  // namespace platform::http::detail
