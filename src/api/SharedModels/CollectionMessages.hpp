#pragma once
// The collection's operations: keep a diagram as a new standard member, put a
// member's instrument on a voice, remove a member with its cached instrument.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/Descriptions.hpp"

namespace api {

// Entries no operation answers are declared all the same: clients know them.
BOOST_DEFINE_ENUM_CLASS(AddToCollectionError, PROBLEM, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(PlaceCollectionItemError, NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(DeleteCollectionItemError, IO_FAULT_CLIENT)

using AddToCollectionResponse = EmptyResponse<AddToCollectionError, "api.AddToCollectionResponse">;
using PlaceCollectionItemResponse = EmptyResponse<PlaceCollectionItemError, "api.PlaceCollectionItemResponse">;
using DeleteCollectionItemResponse = EmptyResponse<DeleteCollectionItemError, "api.DeleteCollectionItemResponse">;

// The diagram's "id" is required but not used: the member gets a new one.
struct AddToCollectionRequest {
    using ResponseType = AddToCollectionResponse;
    model::DiagramDescription diagram;

    static constexpr std::string_view typeName = "AddToCollectionRequest";
    static constexpr std::string_view serialName = "api.AddToCollectionRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("diagram", &AddToCollectionRequest::diagram)};
    }
    bool operator==(const AddToCollectionRequest&) const = default;
};

struct PlaceCollectionItemRequest {
    using ResponseType = PlaceCollectionItemResponse;
    std::string collectionId;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "PlaceCollectionItemRequest";
    static constexpr std::string_view serialName = "api.PlaceCollectionItemRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("collectionId", &PlaceCollectionItemRequest::collectionId),
                          codec::json::field("voiceIndex", &PlaceCollectionItemRequest::voiceIndex)};
    }
    bool operator==(const PlaceCollectionItemRequest&) const = default;
};

// The cached instrument under the same id goes with the member.
struct DeleteCollectionItemRequest {
    using ResponseType = DeleteCollectionItemResponse;
    std::string id;

    static constexpr std::string_view typeName = "DeleteCollectionItemRequest";
    static constexpr std::string_view serialName = "api.DeleteCollectionItemRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("id", &DeleteCollectionItemRequest::id)}; }
    bool operator==(const DeleteCollectionItemRequest&) const = default;
};

}  // namespace api
