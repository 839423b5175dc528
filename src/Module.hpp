#pragma once
#include "platform/http/HttpServer.hpp"

// The server application's set-up: runs once, on the main thread, before the
// server accepts connections.
void module(platform::http::Server& server);
