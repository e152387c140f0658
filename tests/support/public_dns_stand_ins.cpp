/*
 * Runs two local servers for tests: one answers DNS-over-HTTPS queries in JSON from a table the
 * test fills, the other keeps DNS records behind a REST API shaped like Cloudflare's. Each
 * constructor registers a handler that forwards calls to its Impl, where a mutex guards the state
 * shared with the test's own methods. A test sets answers, records or failures, points its client
 * at url() with ca_file(), and afterwards inspects the stored state and the calls received.
 */
#include "support/public_dns_stand_ins.h"

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "http/url.h"
#include "support/loopback.h"

namespace zorvik::testing {

namespace bj = boost::json;

namespace {

// The decoded value of key in a query string; empty when absent.
std::string queryValue(const std::string& query, const std::string& key) {
  // The first match wins for a repeated key.
  for (auto& [k, v] : http::parse_query(query))
    if (k == key) return std::move(v);
  return {};
}

}  // namespace

struct StandInDoH::Impl {
  StandInAgent server;
  // Must be declared after server: members are built in this order, and this one reads the
  // server's certificate.
  TrustFile ca{server.certificate_pem()};
  mutable std::mutex mu;
  // Keyed by name and type exactly as the query spells them, so a different case or a numeric type
  // is another key.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> answers;
  std::vector<std::string> queries;
  bool down = false;

  AgentReply answer(const AgentCall& call) {
    if (call.path != "/dns-query") return {.status = 404, .body = "{}"};
    const std::string name = queryValue(call.query, "name");
    const std::string type = queryValue(call.query, "type");
    std::lock_guard lock(mu);
    // Recorded before the down check, so queries made during an outage count as well. An entry
    // reads like "example.com|TXT".
    queries.push_back(name + "|" + type);
    if (down) return {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"};
    // A name without data still gets status 0 and merely lacks "Answer": this is the "no records"
    // reply, not "no such name".
    bj::object out{{"Status", 0}};
    auto it = answers.find({name, type});
    if (it != answers.end() && !it->second.empty()) {
      bj::array list;
      for (const auto& d : it->second) list.push_back(bj::object{{"name", name}, {"type", 1}, {"data", d}});
      out["Answer"] = std::move(list);
    }
    return {.body = bj::serialize(out), .content_type = "application/dns-json"};
  }
};

StandInDoH::StandInDoH() : impl_(std::make_unique<Impl>()) {
  // The handler holds the bare Impl pointer, which stays fixed on the heap; Impl in turn owns the
  // server that keeps the handler.
  impl_->server.handle([impl = impl_.get()](const AgentCall& call) { return impl->answer(call); });
}
StandInDoH::~StandInDoH() = default;
std::string StandInDoH::url() const { return impl_->server.url(); }
const std::string& StandInDoH::ca_file() const { return impl_->ca.path; }
// Replaces any earlier list for this name and type. An empty list gives the same reply as no
// entry.
void StandInDoH::set(const std::string& name, const std::string& type,
                     std::vector<std::string> data) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[{name, type}] = std::move(data);
}
// Forgets the answers only; the recorded queries and the down flag stay.
void StandInDoH::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->answers.clear();
}
void StandInDoH::set_down(bool down) {
  std::lock_guard lock(impl_->mu);
  impl_->down = down;
}
std::vector<std::string> StandInDoH::queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}
// Taken from the server, so unlike queries() it also covers requests to other paths.
std::vector<AgentCall> StandInDoH::calls() const { return impl_->server.calls(); }

struct StandInCloudflare::Impl {
  StandInAgent server;
  TrustFile ca{server.certificate_pem()};
  std::string zone_id;
  std::string token;
  mutable std::mutex mu;
  std::vector<CFStoredRecord> records;
  std::set<std::string> failing;
  // One counter for both kinds of id, so numbers do not repeat: add() on a fresh server gives
  // "old1", and a POST after it "rec2".
  uint64_t next_id = 1;

  static bj::object toJSON(const CFStoredRecord& r) {
    bj::object o{{"id", r.id}, {"type", r.type}, {"name", r.name}, {"content", r.content},
                 {"ttl", r.ttl}, {"proxied", false}, {"zone_id", "z"}};
    if (r.priority) o["priority"] = *r.priority;
    return o;
  }
  static AgentReply refusal(int status, std::string message) {
    bj::object o{{"success", false},
                 {"errors", bj::array{bj::object{{"code", 10000}, {"message", message}}}},
                 {"result", nullptr}};
    return {.status = status, .body = bj::serialize(o)};
  }
  // Leaves id empty for the caller to fill. The four fields read with at() must be present,
  // otherwise it throws; priority is optional.
  static CFStoredRecord fromBody(const std::string& body) {
    auto o = bj::parse(body).as_object();
    CFStoredRecord r{.type = std::string(o.at("type").as_string()),
                     .name = std::string(o.at("name").as_string()),
                     .content = std::string(o.at("content").as_string()),
                     .ttl = o.at("ttl").to_number<int64_t>()};
    if (auto* p = o.if_contains("priority")) r.priority = p->to_number<int64_t>();
    return r;
  }

  AgentReply answer(const AgentCall& call) {
    // Checked first, so a wrong token gets 403 whatever the path or method.
    if (call.header("Authorization") != "Bearer " + token) return refusal(403, "Invalid access token");
    const std::string base = "/client/v4/zones/" + zone_id + "/dns_records";
    if (!call.path.starts_with(base)) return refusal(404, "Could not route to " + call.path);
    std::lock_guard lock(mu);
    // Comes before any change, so a scripted failure leaves the records as they were.
    if (failing.contains(call.method)) return refusal(500, "scripted failure");
    // Lists every record in one reply; the query string is not looked at.
    if (call.method == "GET" && call.path == base) {
      bj::array list;
      for (const auto& r : records) list.push_back(toJSON(r));
      return {.body = bj::serialize(bj::object{{"success", true}, {"errors", bj::array{}}, {"result", list}})};
    }
    if (call.method == "POST" && call.path == base) {
      auto r = fromBody(call.body);
      r.id = "rec" + std::to_string(next_id++);
      records.push_back(r);
      return {.body = bj::serialize(bj::object{{"success", true}, {"result", toJSON(r)}})};
    }
    // The +1 skips the slash: base followed by "/rec2" gives "rec2". For a path equal to base, min
    // keeps substr within range and the id is empty, which matches no record and ends in the 404.
    const std::string id = call.path.substr(std::min(call.path.size(), base.size() + 1));
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->id != id) continue;
      if (call.method == "DELETE") {
        records.erase(it);
        return {.body = R"({"success":true,"result":{"id":")" + id + "\"}}"};
      }
      // The body replaces the whole record, so a priority it omits is cleared; only the id is
      // carried over from the path.
      if (call.method == "PATCH") {
        auto r = fromBody(call.body);
        r.id = id;
        *it = r;
        return {.body = bj::serialize(bj::object{{"success", true}, {"result", toJSON(r)}})};
      }
    }
    // Also reached for a known id when the method is neither DELETE nor PATCH.
    return refusal(404, "Record not found");
  }
};

StandInCloudflare::StandInCloudflare(std::string zone_id, std::string token)
    : impl_(std::make_unique<Impl>()) {
  impl_->zone_id = std::move(zone_id);
  impl_->token = std::move(token);
  impl_->server.handle([impl = impl_.get()](const AgentCall& call) { return impl->answer(call); });
}
StandInCloudflare::~StandInCloudflare() = default;
std::string StandInCloudflare::url() const { return impl_->server.url(); }
const std::string& StandInCloudflare::ca_file() const { return impl_->ca.path; }
// Seeds a record without going through the API, so calls() does not show it. An id given by the
// test is kept.
std::string StandInCloudflare::add(CFStoredRecord r) {
  std::lock_guard lock(impl_->mu);
  if (r.id.empty()) r.id = "old" + std::to_string(impl_->next_id++);
  impl_->records.push_back(r);
  return r.id;
}
std::vector<CFStoredRecord> StandInCloudflare::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}
// Stays in force for the life of the object; call it once for each method that should fail.
void StandInCloudflare::fail_method(const std::string& method) {
  std::lock_guard lock(impl_->mu);
  impl_->failing.insert(method);
}
std::vector<AgentCall> StandInCloudflare::calls() const { return impl_->server.calls(); }
std::vector<AgentCall> StandInCloudflare::calls_of(const std::string& method) const {
  std::vector<AgentCall> out;
  for (auto& c : impl_->server.calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

}  // namespace zorvik::testing
