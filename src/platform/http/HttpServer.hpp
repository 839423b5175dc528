#pragma once

// Embedded HTTP/1.1 + WebSocket server. Beast/Asio stay in the .cpp files.
//
// Routing: see platform/http/Routing.hpp for the pattern rules. A path that matches no route
// for any method gets 404; a path that matches only under other methods gets 405 with Allow.
// A HEAD request with no HEAD route is answered by the GET route without the body.
// A target that is not "/path[?query]" or has a bad percent escape gets 400.
//
// Browser-facing checks run on the header block, before routing and before any body is read,
// for plain requests and WebSocket upgrades alike: an Origin header that differs from
// "http://" + Host, or a Host that is not an IP literal, "localhost" or this machine's name,
// gets 403; so does a request a browser marks as made by a page of another origin (Sec-Fetch-Site
// other than "same-origin" or "none", or a Referer whose origin is not "http://" + Host), since a GET or HEAD from an
// <img> or a link carries no Origin. More than one Host header gets 400. Requests without those
// headers pass, and so does the Host of a POST or WebSocket upgrade without Origin (a peer
// naming this machine). A Transfer-Encoding whose last coding is not chunked gets 400 and the
// connection closes: the length of such a body cannot be known.
//
// Each route takes bodies up to its own limit (BodySize), known from the header block: a
// declared length over it is answered 413 at once, a chunked body once it passes the limit.
// The bytes of bodies being received are bounded across all connections and per peer address
// (ServerOptions): a body of 64 KiB or more that would pass either bound is answered 503 with
// Retry-After before it is read (a chunked one once it grows past it), unless no other such
// body is in flight. A body that brings fewer than a number of bytes in a window of time, the
// first window starting with the header block, is cut: answered 408 with a short text naming the
// rule, and the connection closed.
//
// A client that takes nothing of an answer for a while (ServerOptions) is closed, however large
// the answer. The bytes of answers not yet sent are bounded across all connections and per
// peer address, and one connection counts for at most its share (ServerOptions): an answer of
// 64 KiB or more that would pass a bound is replaced by 503 with Retry-After and a short text
// naming the bound; smaller answers always go. An answer larger than one connection's share
// goes only while no other answer of 64 KiB or more waits (one large answer at a time), and
// counts as that share. A body over bytes that outlive the server (Response::embedded) is sent
// from where they are and counts against nothing.
//
// Connections are bounded by the descriptors the process may open (ServerOptions): start()
// raises the soft RLIMIT_NOFILE to the hard limit and leaves a reserve for the process's own
// files. One peer address holds at most a share of the bound: past it, that address's
// connection that has moved the fewest bytes (not one being answered) is closed to make room,
// or, with none, the new connection is answered 503. At the bound the oldest connection
// waiting for its next request is closed to make room, or, with none waiting, the one that
// has moved the fewest bytes and is not being answered; with none of those either, accepting
// pauses until a connection ends or starts waiting. Past three quarters of the bound, a
// connection waits for its next request a shorter time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class Method { GET, POST, PUT, DELETE_, HEAD, OPTIONS, OTHER };

struct Request {
    Method method = Method::GET;
    std::string target;                                           // raw request target
    std::string path;                                             // percent-decoded path, without query
    std::vector<std::pair<std::string, std::string>> query;       // decoded ('+' -> ' '), in order
    std::vector<std::pair<std::string, std::string>> headers;     // as received
    std::string body;                                             // raw bytes
    std::string remoteHost;                                       // from the socket (IP text), never from headers
    std::vector<std::pair<std::string, std::string>> pathParams;  // "{n}" -> value; "{rest...}" -> rest of path
    std::uint16_t remotePort = 0;                                 // from the socket
    std::string localHost;  // this end of the connection (IP text), from the socket
    std::uint16_t localPort = 0;
    // Asked for when the server stops and a long handler has not returned by the end of the
    // stop's grace: its answer would not be sent, so the handler may give up making it.
    std::stop_token abandoned;
    std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive, first match
    std::optional<std::string_view> queryParam(std::string_view name) const;
    std::string_view pathParam(std::string_view name) const;  // "" when absent
};

struct Response {
    unsigned status = 200;
    std::string contentType;  // omitted when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    static Response text(std::string body, unsigned status = 200);  // "text/plain; charset=UTF-8"
    static Response bytes(std::string body, std::string contentType);
    static Response empty(unsigned status);
    static Response redirect(std::string location, unsigned status = 302);
    // 503 with Retry-After and "Busy: <why>. Try again later.": a bound was met.
    static Response busy(const std::string& why);
    // Bytes that live as long as the process (the client built into the executable): sent
    // from where they are, never copied, and counted against no bound.
    static Response embedded(std::string_view bytes, std::string contentType);

    // Used instead of `body` when not empty; must outlive the server.
    std::string_view staticBody;
};

// Thrown by a handler to answer `status` with an empty body. Any other exception gives 500.
struct HttpError : std::runtime_error {
    unsigned status;
    explicit HttpError(unsigned status);
};
using Handler = std::function<Response(const Request&)>;

// Thrown by WebSocketSession::sendText when the session's unsent frames would pass the bound
// (ServerOptions): the session is being closed and takes no more frames.
struct SendQueueOverflow : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WebSocketSession {  // shared_ptr-managed, one per connection
public:
    // One encoded text frame, shared by every session it goes to.
    using Frame = std::shared_ptr<const std::string>;

    virtual ~WebSocketSession() = default;
    // Thread-safe, never blocks; frames keep call order. A frame that would take the unsent
    // frames past the bound throws SendQueueOverflow and closes the session: its queue is
    // dropped, the close handshake begun, and the socket shut if that has not ended by the
    // close deadline. On a session no longer open it does nothing.
    virtual void sendText(Frame frame) = 0;
    void sendText(std::string text) { sendText(std::make_shared<const std::string>(std::move(text))); }
    virtual void close() = 0;  // thread-safe; queued frames go out first
    virtual const Request& upgradeRequest() const = 0;
    virtual bool isOpen() const = 0;
};
// Callbacks run on the session's strand, one at a time per session; onClose comes once, after
// onOpen. Binary frames are read and dropped. onError comes just before onClose when the
// connection failed (broken, timed out, protocol breach, message over the limit) rather than
// ending with a close handshake or a close from this side.
struct WebSocketHandlers {
    std::function<void(const std::shared_ptr<WebSocketSession>&)> onOpen;
    std::function<void(const std::shared_ptr<WebSocketSession>&, std::string_view)> onText;  // may be empty
    std::function<void(const std::shared_ptr<WebSocketSession>&)> onClose;
    std::function<void(const std::shared_ptr<WebSocketSession>&, const std::exception&)> onError;  // may be empty
};

// Most routes take small JSON bodies, a few larger structured ones (diagrams), and the few
// that carry samples or mixes large ones.
enum class BodySize { Standard, Medium, Large };

// Quick handlers run on the I/O thread that read the request. Long ones (renders, plugins,
// samples, archives) run on the task runtime's render threads, queued when all are busy, while
// the I/O threads go on serving; their answer is written once they return. A stop gives one
// still running the grace a connection has to finish writing, then asks for its
// Request::abandoned and shuts its connection: the stop waits for the handler only until it
// gives up. Errors, HEAD and keep-alive are the same for both.
enum class Work { Quick, Long };

// What a route's admission decides for a request, on the I/O thread that read it, before its
// handler runs or queues for a render thread: a refusal, answered at once instead, or a hold
// that is kept until the handler has returned (a share of the route's own, such as the
// requests one address may have in flight).
struct Admission {
    std::optional<Response> refusal;
    std::shared_ptr<void> hold;
};
using Admit = std::function<Admission(const Request&)>;

// One route as registered: its method and path pattern.
struct Registration {
    Method method;
    std::string pattern;
    bool operator==(const Registration&) const = default;
};

struct ServerOptions {
    std::size_t bodyLimit = 1u << 20;  // BodySize::Standard; over it: 413, handler not run
    // BodySize::Medium. A diagram of 4,096 nodes (the most one may have) in the random
    // generator's form, every node sliding (about 1.1 KB a node), takes about 4.5 MB; hand-built
    // nodes may carry more effects and longer value lists, hence four times that and more.
    std::size_t mediumBodyLimit = 16u << 20;
    std::size_t largeBodyLimit = 256u << 20;  // BodySize::Large
    std::size_t webSocketMessageLimit = 64u << 10;
    // A WebSocket session that falls this far behind (unsent frames, or their bytes) is closed,
    // its socket shut if the close handshake has not ended within the deadline. The byte bound is
    // at least four times the newest frame's size, so one frame, however large, is never refused.
    std::size_t webSocketUnsentFrames = 64;
    std::size_t webSocketUnsentBytes = 64u << 20;
    std::chrono::milliseconds webSocketCloseDeadline{5000};
    // An HTTP client that takes nothing of an answer for this long is closed.
    std::chrono::milliseconds answerStallTimeout{60000};
    // Bytes of HTTP answers handed to the server but not yet sent, over all connections, over
    // the connections of one peer address, and for one connection (each share is at most the
    // one above it). An answer over the connection's share counts as that share.
    std::size_t unsentAnswerBytes = 256u << 20;
    std::size_t unsentAnswerBytesPerAddress = 128u << 20;
    std::size_t unsentAnswerBytesPerConnection = 64u << 20;
    // Bytes of request bodies being received (and waiting for their handler), over all
    // connections and over those of one peer address (at most the former).
    std::size_t bodyBytesInFlight = 512u << 20;
    std::size_t bodyBytesInFlightPerAddress = 256u << 20;
    // A body must bring at least bodyBytesPerWindow bytes in each bodyRateWindow, the first
    // window starting with the header block and each next one when the last had its bytes; one
    // that falls short is answered 408 and cut.
    std::size_t bodyBytesPerWindow = 16u << 10;
    std::chrono::milliseconds bodyRateWindow{10000};
    // Descriptors left for the process's own files (stores, logs, audio, plugins): connections
    // take at most the soft descriptor limit less this many, and at most maxConnections (0: no cap).
    std::size_t descriptorReserve = 256;
    std::size_t maxConnections = 0;
    // Connections one peer address may hold (0: half of what the descriptor limit allows, less
    // the reserve, maxConnections aside; at least 1).
    std::size_t connectionsPerAddress = 0;
    unsigned threads = 0;  // 0 -> max(2, hardware_concurrency)
};

class Server {
public:
    using Module = std::function<void(Server&)>;
    Server(std::string host, uint16_t port, Module module, ServerOptions options = {});
    ~Server();  // stops and joins; not from a handler
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Register before start() (normally from the module); not safe while serving.
    // Throws std::invalid_argument on a malformed pattern.
    void route(Method method, std::string pattern, Handler handler, BodySize bodySize = BodySize::Standard,
               Work work = Work::Quick, Admit admit = {});
    void webSocket(std::string pattern, WebSocketHandlers handlers);
    // The routes registered so far, in registration order (WebSocket channels not included).
    const std::vector<Registration>& registrations() const;

    // Runs the module on the calling thread first, then binds and starts accepting.
    // wait=true blocks until stop(); wait=false returns once accepting.
    // A bind failure throws std::system_error before accepting anything. Call once.
    void start(bool wait);
    // Thread-safe; closes the acceptor, ends sessions, joins the worker threads. A connection
    // has 2 s to finish what it is writing (an answer, a frame, the close handshake), whatever
    // its client reads; then its socket is shut. A quick handler still running is waited for,
    // and its answer has the same 2 s once it returns; a long one has the 2 s to return, then
    // its Request::abandoned is asked for and its socket shut, and it is waited for until it
    // gives up. When called from a handler, it only signals; the destructor joins.
    void stop();
    uint16_t port() const;  // the bound port

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
