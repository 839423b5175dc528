#pragma once
#include <boost/describe/enum.hpp>

namespace reporters {

// The kind of a cached instrument, carried beside its cache id (cache files
// hold no kind of their own). Written in JSON by entry name.
enum class InstrumentType { STANDARD, ONE_SHOT, SAMPLER };
BOOST_DESCRIBE_ENUM(InstrumentType, STANDARD, ONE_SHOT, SAMPLER)

}  // namespace reporters
