/*
 * Answers the agent's DNS zone calls from zones held in memory. The constructor installs one
 * handler on the StandInAgent, which picks an action by path and method, reads or changes the
 * zones, and replies with a "data" object or an error status. Tests seed and inspect the same
 * zones through the other methods, and one mutex in the shared state guards both sides. The
 * handler looks zones up by name with a final dot, while the test-side methods take the name
 * exactly as given, so tests should pass "a.example.".
 */
#include "support/dns_agent.h"

#include <boost/json.hpp>
#include <string_view>

namespace zorvik::testing {

namespace {

constexpr std::string_view kZonesPath = "/api/v1/dns/zones";

AgentReply notFound() { return {.status = 404, .body = R"({"error":"Not Found"})"}; }
AgentReply ok(const boost::json::value& data) {
  return {.body = boost::json::serialize(boost::json::object{{"data", data}})};
}

// The zone list passes false for with_sets and gets the summary fields only; reading or creating a
// single zone adds the record sets.
boost::json::object zoneJSON(const std::string& name, const StandInZone& z, bool with_sets) {
  boost::json::object o{{"id", name}, {"name", name}, {"kind", z.kind}, {"serial", z.serial}};
  if (!with_sets) return o;
  boost::json::array sets;
  for (const auto& [key, set] : z.rrsets) {
    boost::json::array records;
    for (const auto& c : set.contents) records.push_back({{"content", c}, {"disabled", false}});
    sets.push_back({{"name", key.first},
                    {"type", key.second},
                    {"ttl", set.ttl},
                    {"records", std::move(records)}});
  }
  o["rrsets"] = std::move(sets);
  return o;
}

// An absent key and a value that is not a string both give an empty string, so callers need no
// check of their own.
std::string text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

}  // namespace

StandInDNS::StandInDNS(StandInAgent& agent) : state_(std::make_shared<State>()) {
  // The handler is stored in the agent and may outlive this object. A weak pointer lets the state
  // go, and later calls then get 404.
  std::weak_ptr<State> weak = state_;
  agent.handle([weak](const AgentCall& call) -> AgentReply {
    auto st = weak.lock();
    if (!st || !call.path.starts_with(kZonesPath)) return {.status = 404, .body = "{}"};
    // Held for the whole request, so a test never sees a zone halfway through a change.
    std::lock_guard lock(st->mu);
    std::string_view rest = std::string_view(call.path).substr(kZonesPath.size());
    if (rest.empty()) {
      if (call.method == "GET") {
        boost::json::array list;
        for (const auto& [name, z] : st->zones) list.push_back(zoneJSON(name, z, false));
        return ok(list);
      }
      if (call.method != "POST") return {.status = 405, .body = "{}"};
      auto body = boost::json::parse(call.body).as_object();
      // PowerDNS keeps a zone under its name with the final dot.
      std::string name = text(body, "name");
      if (!name.ends_with('.')) name.push_back('.');
      // Checked after the dot is added, so "a.example" conflicts with an existing "a.example.".
      if (st->zones.contains(name)) return {.status = 409, .body = R"({"error":"Conflict"})"};
      StandInZone z;
      z.kind = text(body, "kind");
      if (auto m = body.find("masters"); m != body.end() && m->value().is_array())
        for (const auto& v : m->value().as_array()) z.masters.emplace_back(v.as_string());
      st->zones[name] = z;
      return ok(zoneJSON(name, z, true));
    }
    rest.remove_prefix(1);  // "/"
    // For "a.example/records" the name is "a.example" and the tail "/records"; without a slash the
    // whole rest is the name and the tail is empty.
    const size_t slash = rest.find('/');
    // PowerDNS takes a zone id with or without its final dot.
    std::string name(rest.substr(0, slash));
    if (!name.ends_with('.')) name.push_back('.');
    const std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
    auto it = st->zones.find(name);
    if (it == st->zones.end()) return notFound();
    if (tail.empty() && call.method == "GET") return ok(zoneJSON(name, it->second, true));
    if (tail.empty() && call.method == "DELETE") {
      st->zones.erase(it);
      return ok(nullptr);
    }
    if (tail == "/records" && call.method == "PATCH") {
      auto body = boost::json::parse(call.body).as_object();
      auto sets = it->second.rrsets;  // applied whole or not at all
      if (const auto& list = body.at("rrsets"); list.is_array()) {
        for (const auto& v : list.as_array()) {
          const auto& o = v.as_object();
          const std::pair key{text(o, "name"), text(o, "type")};
          if (!key.first.ends_with('.'))
            return {.status = 422,
                    .body = R"({"error":"RRset )" + key.first + R"(: Name is not canonical"})"};
          // Any other changetype, or none, replaces the whole set under this name and type;
          // records are not merged with the old ones.
          if (text(o, "changetype") == "DELETE") {
            sets.erase(key);
            continue;
          }
          // The at call throws when ttl is missing, so a replacement must carry one; a deletion
          // has already moved on.
          StandInRRset set{.ttl = o.at("ttl").to_number<int64_t>()};
          if (auto r = o.find("records"); r != o.end() && r->value().is_array())
            for (const auto& rec : r->value().as_array())
              set.contents.push_back(text(rec.as_object(), "content"));
          sets[key] = std::move(set);
        }
      }
      // Checked on the outcome of the whole patch, so one request may delete the A set of a name
      // and add a CNAME there, in either order. Adding the CNAME while the A set remains gives
      // 422.
      for (const auto& [key, set] : sets) {
        if (key.second != "CNAME") continue;
        for (const auto& [other, unused] : sets)
          if (other.first == key.first && other.second != "CNAME")
            return {.status = 422,
                    .body = R"({"error":"RRset )" + key.first +
                            R"( IN CNAME: Conflicts with pre-existing RRset"})"};
      }
      // The only write to the zone in this branch; the 422 returns above leave it as it was.
      it->second.rrsets = std::move(sets);
      return ok(nullptr);
    }
    if (tail == "/transfer" && call.method == "PUT") {
      // Kept as raw text and pasted unparsed into the GET reply, so the body has to be valid JSON
      // for that reply to be. Before the first PUT, GET gives an empty object.
      it->second.transfer = call.body;
      return ok(nullptr);
    }
    if (tail == "/transfer" && call.method == "GET")
      return {.body =
                  "{\"data\":" + (it->second.transfer.empty() ? "{}" : it->second.transfer) + "}"};
    if (tail == "/dnssec" && call.method == "PUT") {
      it->second.dnssec = boost::json::parse(call.body).as_object().at("enabled").as_bool();
      return ok(nullptr);
    }
    if (tail == "/dnssec" && call.method == "GET") {
      boost::json::array ds;
      // A fixed record after the zone name, as in "a.example. IN DS 1 13 2 ABCDEF"; with DNSSEC
      // off the list is empty.
      if (it->second.dnssec) ds.push_back(boost::json::string(name + " IN DS 1 13 2 ABCDEF"));
      return ok(boost::json::object{{"enabled", it->second.dnssec}, {"ds_records", ds}});
    }
    return {.status = 404, .body = "{}"};
  });
}

// Replaces a zone already held under that name, without the conflict answer that a POST gets.
void StandInDNS::add_zone(const std::string& name, StandInZone zone) {
  std::lock_guard lock(state_->mu);
  state_->zones[name] = std::move(zone);
}

// Returns a copy, which the test can examine without the lock while further calls change the zone.
std::optional<StandInZone> StandInDNS::zone(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->zones.find(name);
  if (it == state_->zones.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> StandInDNS::zone_names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [name, z] : state_->zones) out.push_back(name);
  return out;
}

std::vector<std::string> StandInDNS::contents(const std::string& zone, const std::string& owner,
                                              const std::string& type) const {
  std::lock_guard lock(state_->mu);
  auto z = state_->zones.find(zone);
  if (z == state_->zones.end()) return {};
  auto s = z->second.rrsets.find({owner, type});
  return s == z->second.rrsets.end() ? std::vector<std::string>{} : s->second.contents;
}

}  // namespace zorvik::testing
