#pragma once
// Posts JSON texts to peer instances over libcurl. Only plain http is spoken,
// and every call is bounded in time, so a peer that never answers cannot hold
// the calling task. libcurl stays out of this header.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A transport failure: refused or unreachable address, unresolved name, broken
// connection, time-out, a scheme other than http, or an answer over the limit.
struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{3'000};
        std::chrono::milliseconds totalTimeout{10'000};  // the whole exchange, connect included
        std::size_t answerLimit = 16u << 20;             // a larger body is a failure, not a memory sink
    };

    HttpClient();
    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One POST with "Content-Type: application/json"; returns the answer's body
    // whatever its status, as UTF-8 text decoded from the charset its
    // Content-Type names (UTF-8 when it names none or one that is unknown;
    // bytes that do not decode become U+FFFD). Redirects are not followed: a
    // 3xx answer is returned like any other. Throws HttpClientError on a
    // transport failure; nothing is retried. Safe to call from several threads at once.
    std::string post(std::string_view url, std::string_view jsonText);

private:
    struct Pool;
    Options options_;
    std::unique_ptr<Pool> pool_;  // idle easy handles, kept for their open connections
};

}  // namespace platform
