#pragma once
#include "platform/http/HttpServer.hpp"

namespace api {

// POST "/uploadClient" and POST "/updateFirmware", registered right after the page routes.
void makeSpecialRoutes(platform::http::Server& server);

}  // namespace api
