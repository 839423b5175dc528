#include "platform/TypeName.hpp"
#include "platform/http/HttpServerParts.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <optional>

namespace platform::http::detail {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 120s;              // waiting for the next request on a kept-alive connection
constexpr auto kCrowdedIdleTimeout = 10s;        // the same, once connections pass 3/4 of their bound
constexpr auto kBodyChunkTimeout = 60s;          // silence allowed while a body arrives, at most
constexpr std::size_t kBodyHoldStep = 1u << 20;  // a chunked body's holding grows by this much
constexpr auto kLingerTimeout = 2s;              // draining an unread body before closing
constexpr std::uint32_t kHeaderLimit = 64u << 10;
constexpr std::size_t kBodyReadSize = 64u << 10;

Method toMethod(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get: return Method::GET;
        case bhttp::verb::post: return Method::POST;
        case bhttp::verb::put: return Method::PUT;
        case bhttp::verb::delete_: return Method::DELETE_;
        case bhttp::verb::head: return Method::HEAD;
        case bhttp::verb::options: return Method::OPTIONS;
        default: return Method::OTHER;
    }
}

constexpr std::size_t kMethodCount = 7;
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {"GET",  "POST",    "PUT", "DELETE",
                                                                     "HEAD", "OPTIONS", ""};

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// An answer on its way out, with the unsent bytes it holds until it is gone. The body is
// either its own or bytes that outlive the server.
struct Outgoing {
    explicit Outgoing(BudgetHold h) : held(std::move(h)) {}

    BudgetHold held;
    std::string body;
    bhttp::response<bhttp::span_body<const char>> message;
    std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer;
};

class HttpSession final : public Registered, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, ConnectionSlot slot)
        : Registered(std::move(core)),
          slot_(std::move(slot)),
          remote_(slot_.state().address),
          ends_(endsOf(socket)),
          stream_(std::move(socket)) {}
    ~HttpSession() override { core_->unmarkIdle(idleKey_); }

    // `overShare`: its address holds more connections than its share and none of the others
    // could make room, so it is answered 503 and closed.
    void start(bool overShare) {
        if (!core_->add(shared_from_this())) return;
        core_->attach(slot_.state(), weak_from_this());
        if (!overShare) {
            net::dispatch(stream_.get_executor(),
                          beast::bind_front_handler(&HttpSession::readHeader, shared_from_this()));
            return;
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->writeBusy("one address may hold " + std::to_string(self->core_->addressLimit) +
                            " connections, and those of " + self->remote_ + " are all being answered");
        });
    }

    void shutdown() override {
        net::post(stream_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->answering_ || !self->stream_.socket().is_open()) return self->closeSocket();
            // Let the answer being written go out; the write then closes the connection. A long
            // handler still making its answer has the same grace to return (its answer then
            // gets a grace of its own): past it, nobody would get the answer, so the handler is
            // asked to give it up (an encoding of hundreds of MB, say) and the connection shut.
            self->stopTimer_.expires_after(kStopGrace);
            self->stopTimer_.async_wait([self](beast::error_code ec) {
                if (ec) return;
                if (self->awaitingHandler_) self->answerAbandoned_.request_stop();
                self->closeSocket();
            });
        });
    }

    void closeForRoom() override {
        net::post(stream_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->answering_) return self->closeSocket();
            if (self->slot_.valid()) self->slot_.state().leaving = false;
            self->core_->evictNext();  // its request is being answered meanwhile
        });
    }

    void closeIfIdle(std::uint64_t key) override {
        net::post(stream_.get_executor(), [weak = weak_from_this(), key] {
            auto self = weak.lock();
            if (!self) return;
            if (self->idleKey_ == key) return self->closeSocket();
            self->core_->evictNext();  // its request came meanwhile
        });
    }

private:
    void setAnswering(bool answering) {
        answering_ = answering;
        if (slot_.valid()) slot_.state().answering = answering;  // not once the slot went to a WebSocket
    }

    void readHeader() {
        setAnswering(false);
        route_ = nullptr;
        socket_ = nullptr;
        params_.clear();
        parser_.emplace();
        parser_->body_limit(boost::none);  // the route's own limit is set once the header block names it
        parser_->header_limit(kHeaderLimit);
        idleKey_ = core_->markIdle(weak_from_this());  // accepting that waits for room may take this one
        stream_.expires_after(core_->crowded() ? kCrowdedIdleTimeout : kIdleTimeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t bytes) {
        unmarkIdle();
        slot_.moved(bytes);
        if (ec) return fail(ec);
        const auto& msg = parser_->get();

        // Everything that can refuse the request is decided here, so a refused body is never read.
        if (msg.count(bhttp::field::host) > 1) return refuse(400);
        // A body under a coding other than chunked has no known end: what follows it cannot be
        // told from a next request.
        if (msg.count(bhttp::field::transfer_encoding) > 0 && !msg.chunked()) return writeError(400);
        const auto field = [&](bhttp::field name) -> std::optional<std::string_view> {
            const auto it = msg.find(name);
            if (it == msg.end()) return std::nullopt;
            return it->value();
        };
        const bool originAlwaysSent = msg.method() == bhttp::verb::post || websocket::is_upgrade(msg);
        if (!browserRequestAllowed(field(bhttp::field::origin), field(bhttp::field::host), core_->machineName,
                                   originAlwaysSent))
            return refuse(403);
        if (!sameSiteRequest(field(bhttp::field::sec_fetch_site), field(bhttp::field::referer),
                             field(bhttp::field::host)))
            return refuse(403);
        auto target = parseTarget(msg.target());
        if (!target) return refuse(400);
        target_ = std::move(*target);

        if (websocket::is_upgrade(msg)) socket_ = core_->sockets.match(target_.segments, params_);
        if (!socket_) {
            const Method method = toMethod(msg.method());
            route_ = core_->routes[methodIndex(method)].match(target_.segments, params_);
            if (!route_ && method == Method::HEAD)
                route_ = core_->routes[methodIndex(Method::GET)].match(target_.segments, params_);
        }
        const std::size_t limit = core_->bodyLimit(route_ ? route_->bodySize : BodySize::Standard);
        if (const auto length = parser_->content_length(); length && *length > limit) return refuse(413);
        parser_->body_limit(static_cast<std::uint64_t>(limit));
        // The parser reserves a declared length at once: it is held from here.
        bodyHold_ = BudgetHold(core_->bodies, remote_);
        if (const auto length = parser_->content_length(); length && *length > 0) {
            if (const Bound bound = bodyHold_.add(static_cast<std::size_t>(*length)); bound != Bound::None)
                return refuseBody(bound, static_cast<std::size_t>(*length));
        }

        if (!parser_->is_done() && iequals(msg[bhttp::field::expect], "100-continue")) {
            // Clients such as curl hold a large body back until they see this.
            auto interim =
                std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, msg.version());
            stream_.expires_after(kBodyChunkTimeout);
            bhttp::async_write(stream_, *interim,
                               [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                                   if (ec) return self->closeSocket();
                                   self->startBody();
                               });
            return;
        }
        startBody();
    }

    // The body's first window starts; a timer watches the windows until the body is read.
    void startBody() {
        if (parser_->is_done()) return handle();
        readingBody_ = true;
        bodyCut_ = false;
        startBodyWindow();
        watchBodyWindow();
        readBody();
    }

    void startBodyWindow() {
        windowEnd_ = std::chrono::steady_clock::now() + core_->options.bodyRateWindow;
        windowBytes_ = 0;
    }

    // Wakes at the window's end: one that had its bytes was followed by the next, which is
    // watched in turn; otherwise the read is cancelled and the body answered 408.
    void watchBodyWindow() {
        bodyWindow_.expires_at(windowEnd_);
        bodyWindow_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->readingBody_) return;
            if (std::chrono::steady_clock::now() < self->windowEnd_) return self->watchBodyWindow();
            self->bodyCut_ = true;
            self->stream_.cancel();
        });
    }

    // Chunk by chunk, each window a deadline of its own: a body that takes its time piece by
    // piece is cut as surely as a silent one.
    void readBody() {
        if (parser_->is_done()) return handle();
        // Beast reads only as much as the buffer has room for; a header-sized buffer would cost
        // one round trip through the io_context per kilobyte of upload.
        if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
        stream_.expires_after(kBodyChunkTimeout);
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                   self->slot_.moved(bytes);
                                   if (self->bodyCut_) return self->cutSlowBody();
                                   if (ec) return self->fail(ec);
                                   if (!self->bodyArrived(bytes)) return;
                                   self->readBody();
                               });
    }

    void endBody() {
        readingBody_ = false;
        bodyWindow_.cancel();
    }

    // Counts what came against the window and the budget; false when the body was refused.
    bool bodyArrived(std::size_t bytes) {
        windowBytes_ += bytes;
        if (windowBytes_ >= core_->options.bodyBytesPerWindow) startBodyWindow();
        // A chunked body's length shows only as it comes: its holding grows a step at a time.
        const std::size_t received = parser_->get().body().size();
        if (!parser_->content_length() && received > bodyHold_.charged()) {
            const std::size_t step = std::max(kBodyHoldStep, received - bodyHold_.charged());
            if (const Bound bound = bodyHold_.add(step); bound != Bound::None) {
                refuseBody(bound, received + step);
                return false;
            }
        }
        return true;
    }

    // A body that fell short of its window: 408 naming the rule, then the connection closes.
    void cutSlowBody() {
        endBody();
        bodyHold_.release();
        const auto& options = core_->options;
        const std::string rule = "a request body must bring at least " + std::to_string(options.bodyBytesPerWindow) +
                                 " bytes in every " + std::to_string(options.bodyRateWindow.count()) +
                                 " ms from its header on";
        logError("request body", "fewer bytes from " + remote_ + ": " + rule + "; answered 408 and cut");
        setAnswering(true);
        unreadInput_ = true;
        write(Response::text("Request Timeout: " + rule + ".\n", 408), parser_->get().version(), false, false);
    }

    // A body past a bound of the bytes in flight: refused unread, the connection closed.
    void refuseBody(Bound bound, std::size_t bytes) {
        endBody();
        bodyHold_.release();
        const auto& budget = *core_->bodies;
        std::string why =
            "a body of " + std::to_string(bytes) + " bytes would take the bytes of bodies being received ";
        if (bound == Bound::Total)
            why += "past " + std::to_string(budget.total());
        else
            why += "from " + remote_ + " past " + std::to_string(budget.perAddress()) + ", one address's share";
        writeBusy(why);
    }

    // 503 with Retry-After and why; the request is not read further and the connection closes.
    void writeBusy(const std::string& why) {
        logError("busy", why);
        setAnswering(true);
        unreadInput_ = true;
        write(Response::busy(why), 11, false, false);
    }

    void fail(beast::error_code ec) {
        endBody();
        if (ec == bhttp::error::body_limit) return writeError(413);
        if (ec == bhttp::error::header_limit) return writeError(431);
        // The client went away, timed out, or the socket failed: nobody to answer.
        if (ec == bhttp::error::end_of_stream ||
            ec.category() != beast::error_code(bhttp::error::bad_target).category())
            return closeSocket();
        writeError(400);  // malformed request
    }

    // The request was not read to its end, so the connection cannot be reused.
    void writeError(unsigned status) {
        setAnswering(true);
        unreadInput_ = true;
        write(Response::empty(status), 11, false, false);
    }

    // Refuses a request from its header block. Without a body it was read whole and the
    // connection goes on; otherwise the body stays unread and the connection closes.
    void refuse(unsigned status) {
        if (!parser_->is_done()) return writeError(status);
        setAnswering(true);
        const auto& msg = parser_->get();
        const unsigned version = msg.version();
        const bool keepAlive = msg.keep_alive();
        parser_.reset();
        write(Response::empty(status), version, keepAlive, false);
    }

    void handle() {
        endBody();
        setAnswering(true);
        // The body is held until its handler is done with it.
        BudgetHold body = std::move(bodyHold_);
        stream_.expires_never();  // the handler may take its time
        bhttp::request<bhttp::string_body> msg = parser_->release();
        parser_.reset();

        Request req;
        req.method = toMethod(msg.method());
        req.target = std::string(msg.target());
        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
        req.remoteHost = ends_.remoteHost;
        req.remotePort = ends_.remotePort;
        req.localHost = ends_.localHost;
        req.localPort = ends_.localPort;
        req.body = std::move(msg.body());  // reserved from Content-Length by the parser; never copied

        req.path = std::move(target_.path);
        req.query = std::move(target_.query);
        req.pathParams = std::move(params_);
        answerAbandoned_ = std::stop_source();  // this request's own
        req.abandoned = answerAbandoned_.get_token();

        const unsigned version = msg.version();
        const bool keepAlive = msg.keep_alive();

        if (socket_) {
            body.release();
            startWebSocketSession(core_, std::move(stream_), std::move(req), *socket_, std::move(slot_),
                                  std::move(msg));
            return;  // the connection now belongs to the websocket session
        }

        const bool head = req.method == Method::HEAD;
        if (!route_) return write(noRouteResponse(target_.segments), version, keepAlive, head);
        // Refused before it takes a render thread, or held until its handler returns.
        Admission admission = admit(*route_, req);
        if (admission.refusal) {
            body.release();
            return write(std::move(*admission.refusal), version, keepAlive, head);
        }
        if (route_->work == Work::Long)
            return runLong(std::move(req), std::move(body), std::move(admission.hold), version, keepAlive, head);
        Response response = run(route_->handler, req);
        admission.hold.reset();
        body.release();
        write(std::move(response), version, keepAlive, head);
    }

    static Admission admit(const Route& route, const Request& req) {
        if (!route.admit) return {};
        try {
            return route.admit(req);
        } catch (const std::exception& e) {
            logError(req.target, messageOf(e));
        } catch (...) {
            logError(req.target, "unknown exception");
        }
        return {Response::empty(500), nullptr};
    }

    // The handler runs on a render thread and its answer comes back to this session's strand.
    // Until then the job holds the session, and its work guard keeps the I/O threads running:
    // a stop lets the answer out first, as it does for a handler running on an I/O thread.
    void runLong(Request req, BudgetHold body, std::shared_ptr<void> admitted, unsigned version, bool keepAlive,
                 bool head) {
        awaitingHandler_ = true;
        core_->longWork.launch([self = shared_from_this(), work = net::make_work_guard(core_->ioc), route = route_,
                                req = std::move(req), body = std::make_shared<BudgetHold>(std::move(body)),
                                admitted = std::move(admitted), version, keepAlive, head]() mutable {
            const Core* const outer = std::exchange(currentWorkerCore, self->core_.get());
            Response response = run(route->handler, req);
            admitted.reset();
            req.body = {};
            body->release();
            currentWorkerCore = outer;
            net::post(self->stream_.get_executor(),
                      [self, response = std::move(response), version, keepAlive, head]() mutable {
                          self->awaitingHandler_ = false;
                          self->write(std::move(response), version, keepAlive, head);
                          if (self->core_->stopping) self->shutdown();  // one that came meanwhile left it to us
                      });
            // Let go of the session (and through it the core) before the I/O threads may end:
            // the core must never be destroyed by one of its own long jobs.
            self.reset();
            work.reset();
        });
    }

    Response noRouteResponse(const std::vector<std::string>& segments) const {
        StringPairs unused;
        auto matches = [&](Method m) { return core_->routes[methodIndex(m)].match(segments, unused) != nullptr; };
        std::string allow;
        for (std::size_t i = 0; i < kMethodCount; ++i) {
            const auto method = static_cast<Method>(i);
            if (kMethodNames[i].empty() || !matches(method)) continue;
            if (!allow.empty()) allow += ", ";
            allow += kMethodNames[i];
            if (method == Method::GET && !matches(Method::HEAD)) allow += ", HEAD";  // HEAD falls back to GET
        }
        if (allow.empty()) return Response::empty(404);
        Response res = Response::empty(405);
        res.headers.emplace_back("Allow", std::move(allow));
        return res;
    }

    static Response run(const Handler& handler, const Request& req) {
        try {
            return handler(req);
        } catch (const HttpError& e) {
            return Response::empty(e.status);
        } catch (const std::exception& e) {
            logError(req.target, messageOf(e));
        } catch (...) {
            logError(req.target, "unknown exception");
        }
        return Response::empty(500);
    }

    static bool valid(const Response& r) {
        if (r.status < 100 || r.status > 999 || hasLineBreakOrNul(r.contentType)) return false;
        return std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
            return h.first.empty() || hasLineBreakOrNul(h.first) || hasLineBreakOrNul(h.second) ||
                   h.first.find_first_of(" \t:") != std::string::npos;
        });
    }

    static bool mayHaveBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }
    // What the answer holds of the unsent bytes' bounds: bytes outliving the server hold nothing.
    static std::size_t bytesToHold(const Response& r, bool headOnly) {
        return mayHaveBody(r.status) && !headOnly && r.staticBody.empty() ? r.body.size() : 0;
    }

    std::string busyAnswerReason(Bound bound, std::size_t bytes) const {
        const auto& budget = *core_->answers;
        std::string why = "an answer of " + std::to_string(bytes) + " bytes ";
        switch (bound) {
            case Bound::Address:
                why += "would take the bytes of answers waiting for their readers at " + remote_ + " past " +
                       std::to_string(budget.perAddress()) + ", one address's share";
                break;
            case Bound::OneLarge:
                why += "is over one connection's share (" + std::to_string(budget.perConnection()) +
                       "), and such an answer goes only as the one large answer at a time: another large answer "
                       "waits for its reader";
                break;
            default:
                why +=
                    "would take the bytes of answers waiting for their readers past " + std::to_string(budget.total());
                break;
        }
        return why;
    }

    void write(Response r, unsigned version, bool keepAlive, bool headOnly) {
        if (!valid(r)) {
            logError("response", "invalid status or header from handler");
            r = Response::empty(500);
        }
        auto out = std::make_shared<Outgoing>(BudgetHold(core_->answers, remote_));
        if (const Bound bound = out->held.add(bytesToHold(r, headOnly)); bound != Bound::None) {
            const std::string why = busyAnswerReason(bound, r.body.size());
            logError("response", why);
            r = Response::busy(why);
            out->held.add(bytesToHold(r, headOnly));  // small: always held
        }
        auto* res = &out->message;
        res->version(version);
        res->result(r.status);
        res->set(bhttp::field::server, "Vantro");
        if (!r.contentType.empty()) res->set(bhttp::field::content_type, r.contentType);
        for (auto& [name, value] : r.headers) {
            // Framing is ours to decide.
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
                continue;
            res->insert(name, value);
        }
        if (mayHaveBody(r.status)) {
            const bool fixed = !r.staticBody.empty();
            res->content_length(fixed ? r.staticBody.size() : r.body.size());
            if (!headOnly) {
                if (!fixed) out->body = std::move(r.body);
                const std::string_view bytes = fixed ? r.staticBody : std::string_view(out->body);
                res->body() = {bytes.data(), bytes.size()};
            }
        }
        res->keep_alive(keepAlive && !core_->stopping);
        const bool closeAfter = !res->keep_alive();
        out->serializer.emplace(*res);
        writeSome(std::move(out), closeAfter);
    }

    // Piece by piece, so the deadline measures silence rather than the time a large answer
    // takes a slow reader.
    void writeSome(std::shared_ptr<Outgoing> out, bool closeAfter) {
        stream_.expires_after(core_->options.answerStallTimeout);
        auto& serializer = *out->serializer;
        bhttp::async_write_some(stream_, serializer,
                                [self = shared_from_this(), out = std::move(out), closeAfter](
                                    beast::error_code ec, std::size_t bytes) mutable {
                                    self->slot_.moved(bytes);
                                    if (ec) return self->closeSocket();
                                    if (!out->serializer->is_done()) return self->writeSome(std::move(out), closeAfter);
                                    out.reset();  // sent: its bytes no longer count
                                    if (self->unreadInput_) return self->lingeringClose();
                                    if (closeAfter || self->core_->stopping) return self->closeSocket();
                                    self->readHeader();
                                });
    }

    // Half-close, then read what the client still sends (e.g. a refused body) so the kernel does
    // not answer it with a reset that could destroy our response before the client reads it.
    void lingeringClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTimeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(buffer_.prepare(16u << 10),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->closeSocket();
                                    self->drain();
                                });
    }

    void closeSocket() {
        unmarkIdle();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        stopTimer_.cancel();
        endBody();
        setAnswering(false);
        bodyHold_.release();
    }

    void unmarkIdle() {
        if (idleKey_ == 0) return;
        core_->unmarkIdle(idleKey_);
        idleKey_ = 0;
    }

    ConnectionSlot slot_;        // moves to the WebSocket session on an upgrade
    std::uint64_t idleKey_ = 0;  // listed idle under this key while waiting for a request header
    std::string remote_;
    BudgetHold bodyHold_;                              // the body being received, against the bodies' bounds
    std::chrono::steady_clock::time_point windowEnd_;  // by when the body's window must be met
    std::size_t windowBytes_ = 0;
    Ends ends_;
    beast::tcp_stream stream_;
    net::steady_timer stopTimer_{stream_.get_executor()};
    net::steady_timer bodyWindow_{stream_.get_executor()};
    bool answering_ = false;            // from a complete request until its answer is written
    bool awaitingHandler_ = false;      // a long handler runs for this session
    std::stop_source answerAbandoned_;  // the request's Request::abandoned
    bool unreadInput_ = false;
    bool readingBody_ = false;  // the body's windows are watched
    bool bodyCut_ = false;      // a window passed without its bytes
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    // What the header block decided, for the request being read. Routes are fixed while
    // serving, so the pointers stay valid.
    ParsedTarget target_;
    StringPairs params_;
    const Route* route_ = nullptr;
    const std::shared_ptr<const WebSocketHandlers>* socket_ = nullptr;
};

}  // namespace

void startHttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, ConnectionSlot slot, bool overShare) {
    std::make_shared<HttpSession>(std::move(core), std::move(socket), std::move(slot))->start(overShare);
}

}  // namespace platform::http::detail
