/*
 * Counts the requests in flight for each client address and refuses one that would pass the
 * address's share. admit raises the count under the mutex and hands back a shared Hold, whose
 * destructor lowers it again, so the count lasts as long as the admission's owners keep the Hold.
 */
#include "api/AddressShare.hpp"

#include <algorithm>
#include <utility>

namespace api {

// One request's place in its address's count, given back when the last owner lets go.
class AddressShare::Hold {
public:
    Hold(std::shared_ptr<Counts> counts, std::string address)
        : counts_(std::move(counts)), address_(std::move(address)) {}
    ~Hold() {
        std::lock_guard lock(counts_->mutex);
        const auto at = counts_->inFlight.find(address_);
        if (at != counts_->inFlight.end() && --at->second == 0) counts_->inFlight.erase(at);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::shared_ptr<Counts> counts_;
    std::string address_;
};

// At least 1, so a share of 0 still lets one request through at a time.
AddressShare::AddressShare(std::size_t perAddress, std::string what, std::string of)
    : perAddress_(std::max<std::size_t>(perAddress, 1)), what_(std::move(what)), of_(std::move(of)) {}

platform::http::Admission AddressShare::admit(const platform::http::Request& request) {
    const std::string address = request.remoteHost.empty() ? "unknown" : request.remoteHost;
    {
        std::lock_guard lock(counts_->mutex);
        // A refused address has a count of 1 or more, so an entry that operator[] makes at 0 is
        // raised below.
        std::size_t& inFlight = counts_->inFlight[address];
        if (inFlight >= perAddress_) {
            return {platform::http::Response::busy(std::to_string(inFlight) + " " + what_ + " from " + address +
                                                   " are in flight, one address's share of " + of_),
                    nullptr};
        }
        ++inFlight;
    }
    return {std::nullopt, std::make_shared<Hold>(counts_, address)};
}

AddressShare& pluginSubmissionShare() {
    static AddressShare share(PLUGIN_SUBMISSIONS_PER_ADDRESS, "plugin submissions", "the plugin host");
    return share;
}

}  // namespace api
