#include "platform/HttpClient.hpp"

#include <curl/curl.h>

#include "platform/Charset.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr std::size_t kIdleHandles = 8;

// libcurl's process-wide set-up; it lives until the process ends.
void initCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw HttpClientError(std::string("libcurl set-up failed: ") + curl_easy_strerror(result));
}

struct Answer {
    std::string body;
    std::size_t limit = 0;
    bool overLimit = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& answer = *static_cast<Answer*>(userData);
    const std::size_t bytes = size * count;
    if (bytes > answer.limit - answer.body.size()) {
        answer.overLimit = true;
        return 0;  // makes libcurl abort the transfer
    }
    answer.body.append(data, bytes);
    return bytes;
}

// The answer as text, by the charset its Content-Type names. An unknown charset
// is read as UTF-8 too, so the answer is still returned.
std::string answerText(std::string_view body, std::string_view contentType) {
    const std::string charset = charsetOf(contentType);
    if (auto text = toUtf8(body, charset.empty() ? "UTF-8" : charset)) return std::move(*text);
    return *toUtf8(body, "UTF-8");
}

}  // namespace

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<Easy> idle;
    HeaderList headers;

    Easy acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Easy easy = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(easy.get());  // options go, open connections stay
                return easy;
            }
        }
        Easy easy(curl_easy_init());
        if (!easy) throw HttpClientError("libcurl could not make a handle");
        return easy;
    }

    void release(Easy easy) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleHandles) idle.push_back(std::move(easy));
    }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options), pool_(std::make_unique<Pool>()) {
    initCurlOnce();
    // An empty "Expect:" stops libcurl from waiting for a 100-continue on larger bodies.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list) {
        pool_->headers.reset(list);
        list = curl_slist_append(list, "Expect:");
    }
    if (!list) throw HttpClientError("libcurl could not make the header list");
}

HttpClient::~HttpClient() = default;

std::string HttpClient::post(std::string_view url, std::string_view jsonText) {
    Easy easy = pool_->acquire();
    CURL* const h = easy.get();
    const std::string urlText(url);
    Answer answer;
    answer.limit = options_.answerLimit;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
    // Only plain http, on the first request and on any redirect: a peer address
    // must never reach files or other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Peers are reached directly; a proxy from the environment would reroute them.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Time-outs without signals, which would hit whatever thread the pool runs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, jsonText.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonText.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, pool_->headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(h);
    const char* type = nullptr;
    const std::string contentType =
        result == CURLE_OK && curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type ? type : "";
    // The handle must not point at this frame's buffers once it is back in the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    pool_->release(std::move(easy));

    if (result != CURLE_OK) {
        std::string detail = answer.overLimit ? "answer larger than " + std::to_string(options_.answerLimit) + " bytes"
                             : errorText[0]   ? std::string(errorText)
                                              : std::string(curl_easy_strerror(result));
        throw HttpClientError("POST " + urlText + " failed: " + detail);
    }
    return answerText(answer.body, contentType);
}

}  // namespace platform
