#include "api/Uploads.hpp"

namespace api {

void makeSpecialRoutes(platform::http::Server&) {}

}  // namespace api
