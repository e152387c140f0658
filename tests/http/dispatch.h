/*
 * Turns a short description of a request into a Request and returns what Engine::dispatch answers.
 * get is the shorthand for call, leaving everything but the target at the defaults of Call.
 */
#pragma once
// In-process requests through an Engine, without sockets.

#include <string>
#include <utility>
#include <vector>

#include "http/engine.h"

namespace zorvik::http::testing {

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_ip = "192.0.2.10";
};

inline Response call(const Engine& engine, Call c) {
  Request req;
  req.method = std::move(c.method);
  req.target = std::move(c.target);
  // Pairs go in one by one in the listed order, so a name given twice reaches add twice.
  for (auto& [k, v] : c.headers) req.headers.add(k, v);
  req.body = std::move(c.body);
  req.peer_ip = std::move(c.peer_ip);
  req.peer_port = 40000;
  return engine.dispatch(req);
}

inline Response get(const Engine& engine, std::string target) {
  return call(engine, Call{.target = std::move(target)});
}

}  // namespace zorvik::http::testing
