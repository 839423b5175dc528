/*
 * Counts held bytes and large holdings, overall and per address, under one mutex. take grows a
 * Hold, or names the bound that stopped it and leaves the Hold and the counts unchanged; give
 * returns the whole Hold. Both need the same address for one Hold, or the per-address counts
 * drift.
 */
#include "platform/http/HttpServerParts.hpp"

#include <algorithm>

namespace platform::http::detail {

Bound SharedBudget::take(const std::string& address, std::size_t bytes, Hold& hold) {
    std::lock_guard lock(mutex_);
    Usage& usage = byAddress_[address];
    // What the holding would be, judged without its present self.
    const std::size_t wanted = hold.charged + bytes;
    Hold next{wanted, wanted >= kSmallAnswer};
    const std::size_t othersLarge = large_ - (hold.large ? 1 : 0);
    // A holding above perConnection_ is let in when no other is large, without the total and
    // address checks.
    if (next.large && wanted > perConnection_) {
        if (othersLarge > 0) return refuse(address, usage, Bound::OneLarge);
        if (capAtShare_) next.charged = perConnection_;
    } else if (next.large) {
        // The present charge is replaced, not added to: with held_ 1000, a charge of 100 and 50
        // more asked, 1050 is compared with total_.
        if (held_ - hold.charged + next.charged > total_) return refuse(address, usage, Bound::Total);
        if (usage.bytes - hold.charged + next.charged > perAddress_) return refuse(address, usage, Bound::Address);
    }
    held_ += next.charged - hold.charged;
    usage.bytes += next.charged - hold.charged;
    large_ += (next.large ? 1 : 0) - (hold.large ? 1 : 0);
    usage.large += (next.large ? 1 : 0) - (hold.large ? 1 : 0);
    hold = next;
    return Bound::None;
}

void SharedBudget::give(const std::string& address, Hold& hold) {
    if (hold.charged == 0 && !hold.large) return;
    std::lock_guard lock(mutex_);
    held_ -= hold.charged;
    if (hold.large) --large_;
    const auto it = byAddress_.find(address);
    if (it != byAddress_.end()) {
        it->second.bytes -= hold.charged;
        if (hold.large) --it->second.large;
        if (it->second.bytes == 0 && it->second.large == 0) byAddress_.erase(it);
    }
    // Clearing the Hold makes a second give do nothing.
    hold = {};
}

Bound SharedBudget::refuse(const std::string& address, const Usage& usage, Bound bound) {
    // Drops the empty entry that take's operator[] may have just made.
    if (usage.bytes == 0 && usage.large == 0) byAddress_.erase(address);
    return bound;
}

}  // namespace platform::http::detail
