/*
 * Checks the names, URLs and paths that staging copies are made from, and reads the agent's answer
 * about a new copy. stagingHostFor ties most of it together: it cuts the host out of the target
 * URL, checks both texts, asks the database through stagingHostFree and returns the folded name.
 * It answers its own refusals, whereas stagingHostFree and productionDatabase pass a failed read
 * back to their caller. Nothing here keeps state between calls.
 */
#include "handlers/cms/staging.h"

#include <boost/json.hpp>
#include <vector>

#include "db/conn.h"
#include "handlers/cms/toolkit.h"
#include "handlers/cms/toolkit_flows.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"
#include "services/dns/domain_names.h"

namespace zorvik::handlers {

namespace {

// The owner of the most specific domain above the host (NULL when none),
// and whether the host itself is held already.
constexpr db::Sql kStagingHostSql =
    "SELECT (SELECT customer_id FROM domains WHERE lower(rtrim(name, '.')) = ANY($1) "
    "ORDER BY length(rtrim(name, '.')) DESC, id LIMIT 1), "
    "EXISTS (SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $2) "
    "OR EXISTS (SELECT 1 FROM domain_aliases WHERE lower(rtrim(name, '.')) = $2) "
    "OR EXISTS (SELECT 1 FROM subdomains WHERE lower(rtrim(full_name, '.')) = $2) "
    "OR EXISTS (SELECT 1 FROM sites WHERE lower(rtrim(domain, '.')) = $2) "
    "OR EXISTS (SELECT 1 FROM wordpress_installations "
    "WHERE lower(rtrim(staging_domain, '.')) = $2) "
    "OR EXISTS (SELECT 1 FROM joomla_installations WHERE lower(rtrim(staging_domain, '.')) = $2)";

constexpr size_t kMaxURL = 2048;

// A list of what is allowed, so quotes, blanks, "$", ";", brackets and non-ASCII bytes fail by not
// being on it. A "%" passes as a character; the digits after it are not checked.
bool urlChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("-._~:/?#@!&+,=%").find(ch) != std::string_view::npos;
}

constexpr json::Field kCloneFields[] = {{"target_url", "", json::kRequired}};

}  // namespace

// The pointer is never read, its type alone selects this overload. The span stays valid because
// the table has static storage.
std::span<const json::Field> zorvik_json_fields(const stagingCloneRequest*) { return kCloneFields; }

std::string stagingText(const agent::JSONMap& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return {};
  boost::system::error_code ec;
  // Members are held as JSON text, so parsing also removes the quotes and escapes: "\/srv\/a" in
  // quotes becomes /srv/a, while 5 or null gives "".
  auto v = boost::json::parse(it->second.text, ec);
  if (ec || !v.is_string()) return {};
  return std::string(v.as_string());
}

agent::JSONMap stagingObject(
    std::initializer_list<std::pair<std::string_view, json::Raw>> members) {
  agent::JSONMap out;
  for (const auto& [k, v] : members) out[std::string(k)] = v;
  return out;
}

std::string stagingHostOf(std::string_view target_url) {
  std::string_view host = target_url;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  return std::string(host.substr(0, host.find('/')));
}

bool plainURL(std::string_view url, bool with_scheme) {
  if (url.empty() || url.size() > kMaxURL) return false;
  for (char ch : url)
    if (!urlChar(ch)) return false;
  if (!with_scheme) return true;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/';
}

// Trailing slashes go first, otherwise the last slash would be the final character and the copy
// would land inside its source. "/home/u/site/" at 1700000000 gives "/home/u/staging_1700000000".
std::string stagingTargetPath(std::string_view source_root, Time now) {
  std::string_view root = source_root;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view() : root.substr(0, slash));
  return dir + "/staging_" + std::to_string(now.unix_seconds());
}

Result<bool> stagingHostFree(db::Executor& db, std::string_view host, uint64_t customer_id) {
  std::vector<std::string> above = services::FoldedNameAndParents(host);
  // A name with nothing above it cannot lie below a customer's domain.
  if (above.size() < 2) return false;
  const std::string folded = above.front();
  // The host itself is taken out so that only names above it can decide the owner; whether the
  // host is held already is asked separately through $2. If both example.com and shop.example.com
  // are registered, the owner of shop.example.com decides for a.shop.example.com.
  above.erase(above.begin());
  auto r = db.exec(kStagingHostSql, {db::Param(above), folded});
  if (!r) return fail(r.error());
  if (r->empty()) return false;
  const auto owner = r->get<std::optional<uint64_t>>(0, 0);
  // With no domain above, owner is empty and matches no customer; customer 0 is refused outright.
  return customer_id != 0 && owner == customer_id && !r->get<bool>(0, 1);
}

std::optional<uint64_t> leadingUnsigned(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. 18446744073709551615
    // still passes; with a final 6 the limit drops to 1844674407370955160, one below v, and the
    // result is nullopt.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The host is checked before the whole URL, so a text that fails both gets the domain message. The
// comma expressions send the answer first and then yield nullopt.
std::optional<std::string> stagingHostFor(http::Context& c, db::Executor& db,
                                          std::string_view target_url, uint64_t customer_id) {
  std::string host = stagingHostOf(target_url);
  if (!isDomainValid(host)) return answer(c, kInvalidDomainName), std::nullopt;
  // The scheme is optional here, so "shop.example.com" alone is accepted.
  if (!plainURL(target_url, false)) return answer(c, kInvalidTargetURL), std::nullopt;
  auto free = stagingHostFree(db, host, customer_id);
  if (!free)
    return answer_error(c, free.error(),
                        {.log = "staging: host check failed",
                         .internal = {500, shown(free.error()), kDatabaseError}}),
           std::nullopt;
  if (!*free) return answer(c, kInvalidStagingHost), std::nullopt;
  // Stored and served as the name it was found free as: letter case and a
  // final dot are not part of a name.
  return services::FoldName(host);
}

// Members the agent left out stay empty, except the URL. staging_id stays 0, as it is not read
// from the agent's answer.
stagingCloneReply stagingCloneReplyOf(const agent::JSONMap& made, std::string_view host) {
  stagingCloneReply reply{.staging_path = stagingText(made, "staging_path"),
                          .staging_url = stagingText(made, "staging_url"),
                          .staging_db_name = stagingText(made, "staging_db_name"),
                          .nginx_config_path = stagingText(made, "nginx_config_path")};
  if (reply.staging_url.empty()) reply.staging_url = "https://" + std::string(host);
  return reply;
}

Result<std::string> productionDatabase(db::Executor& db, const PushParent& parent) {
  // For a copy the recorded name is returned without a database read, even when it is empty.
  if (parent.is_copy) return std::string(parent.staging_db_name);
  auto own = ownDatabaseName(db, parent.customer_id, parent.db_name);
  if (!own) return fail(own.error().wrap("read the production database"));
  return std::move(*own);
}

namespace flows {
namespace {
constexpr json::Field kStagingIDFields[] = {{"staging_id", "", json::kRequired}};
}  // namespace
std::span<const json::Field> zorvik_json_fields(const stagingIDBody*) { return kStagingIDFields; }
}  // namespace flows

}  // namespace zorvik::handlers
