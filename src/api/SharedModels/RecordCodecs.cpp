// The codec of the records this layer declares that many source files read or
// write, compiled once here (their headers declare them extern).
#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"

template struct codec::json::RecordCodec<api::ServerTree>;
template struct codec::json::RecordCodec<api::ServerTreeResponse>;
