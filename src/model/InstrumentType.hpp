#pragma once
// The kind of a cached instrument. The cache files carry no kind of their own,
// so it travels beside the cache id (voice snapshots, instrument requests),
// written by entry name.
#include <boost/describe/enum.hpp>

namespace model {

BOOST_DEFINE_ENUM_CLASS(InstrumentType, STANDARD, ONE_SHOT, SAMPLER)

}  // namespace model
