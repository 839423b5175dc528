#pragma once
// The requests of a kind one client address may have in flight, from the
// moment they are read (queued for a render thread or running) until their
// handler returns: past its share, an address's next one is answered 503
// with Retry-After and a text naming the share, before it queues.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/HttpServer.hpp"

namespace api {

class AddressShare {
public:
    // `what` names the requests in the refusal ("plugin submissions"), `of`
    // what they share ("the plugin host").
    AddressShare(std::size_t perAddress, std::string what, std::string of);
    AddressShare(const AddressShare&) = delete;
    AddressShare& operator=(const AddressShare&) = delete;

    std::size_t perAddress() const { return perAddress_; }
    // The route's admission (platform::http::Admit) for the request's address.
    platform::http::Admission admit(const platform::http::Request& request);

private:
    struct Counts {
        std::mutex mutex;
        std::unordered_map<std::string, std::size_t> inFlight;  // only addresses with some
    };
    class Hold;

    const std::size_t perAddress_;
    const std::string what_;
    const std::string of_;
    const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Plugin submissions (effects and transformations together) each evaluate and
// probe their code in the plugin host, up to its time limits; one address may
// have this many in flight.
inline constexpr std::size_t PLUGIN_SUBMISSIONS_PER_ADDRESS = 2;
AddressShare& pluginSubmissionShare();

}  // namespace api
