#pragma once
// The answer's status line and header, written by hand, and the plain-text
// answers the server gives on its own (400, 413, 500, 503, ...).
//
// Private to the server's own .cpp files (server.cpp and the files it is
// split into); not part of the http library's public face.

#include <cstdint>
#include <string>

#include "http/message.h"

namespace zorvik::http {

// How the body of an answer is delimited.
struct Framing {
  enum Kind { kLength, kChunked, kUntilClose } kind = kLength;
  uint64_t length = 0;
};

// The status line and header of an answer, framing included. Written by
// hand so that no field size can make a container throw.
std::string response_head(const Response& res, Framing framing, int version, bool keep_alive);

// The head of a 101 answer: its fields as they stand (Connection and
// Upgrade included), no framing.
std::string switching_head(const Response& res);

// The head of a whole (not streamed) answer; drops a body that the status
// does not allow.
std::string whole_answer_head(Response& res, bool head, int version, bool keep_alive);

// "<status> <text>" as text/plain, closing the connection.
Response plain_error(int status);

}  // namespace zorvik::http
