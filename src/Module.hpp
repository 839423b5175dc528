#pragma once
#include "platform/http/HttpServer.hpp"

// The server application's set-up: runs once, on the main thread, before the
// server accepts connections.
void module(platform::http::Server& server);

// The orderly exit, in an order where nothing runs after what it uses is
// gone: the server stops taking requests and finishes those under way; the
// swap loop, the sequence players and the preview tasks stop, waiting for
// what runs; the audio streams close and leave their line; pending saves are
// written; the task pools stop. Only the first call acts; a later or
// concurrent one returns once it is done. A set-up that comes after it starts
// nothing. Never call it from a request handler or a pool thread.
void shutdown(platform::http::Server& server);
