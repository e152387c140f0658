/*
 * Searches a container image index for apps and lists the tags of a repository, with a cache in
 * front of each. On a miss the hub fetches one JSON page under a deadline, maps it to its own
 * types and stores the result before returning a copy. A failed fetch is not reported as an error:
 * it becomes an empty app list or the single tag "latest" and is stored like any other result. An
 * empty query yields the popular list, kept in the search cache under the empty key.
 */
#include "handlers/sites/container_hub.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/endpoint.h"
#include "base/text.h"
#include "cache/cache.h"
#include "handlers/common/answer.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "services/net/http_fetch.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Fresh while less than 30 minutes old; the cache counts the instant of
// expiry as valid, so the entry ends one tick earlier.
constexpr auto kHubTTL = std::chrono::steady_clock::duration(30min) - std::chrono::nanoseconds(1);
// Limits the fetch on a cache miss; a deadline already set on the caller's context is the starting
// point.
constexpr auto kFetchDeadline = 6s;
constexpr size_t kMaxQuery = 60;
constexpr size_t kMaxRepo = 120;
// 2 * 2^20 bytes, that is 2 MiB, for one answer of the index.
constexpr size_t kMaxBody = 2u << 20;
// Applied after sorting, to the up to 100 entries the index is asked for.
constexpr size_t kPopularKept = 40;

constexpr Answer kInvalidRepo{400, "invalid repo", ""};

struct PortHint {
  std::string_view name;
  int64_t port;
};
// Names are compared whole. An entry with a slash therefore matches only that repository, while
// one without also serves as the fallback for the last part of a longer name.
constexpr PortHint kPortHints[] = {
    {"nginx", 80},         {"httpd", 80},          {"caddy", 80},
    {"traefik", 80},       {"haproxy", 80},        {"wordpress", 80},
    {"ghost", 2368},       {"nextcloud", 80},      {"drupal", 80},
    {"joomla", 80},        {"postgres", 5432},     {"mariadb", 3306},
    {"mysql", 3306},       {"mongo", 27017},       {"redis", 6379},
    {"memcached", 11211},  {"rabbitmq", 5672},     {"phpmyadmin", 80},
    {"adminer", 8080},     {"node", 3000},         {"httpd:2.4", 80},
    {"gitea/gitea", 3000}, {"n8nio/n8n", 5678},    {"quellorn/uptime-kuma", 3001},
    {"vaultwarden/server", 80}, {"grafana/grafana", 3000},
};

std::optional<int64_t> portOf(std::string_view name) {
  for (const auto& h : kPortHints)
    if (h.name == name) return h.port;
  return std::nullopt;
}

// What the index answers; other keys are ignored.
struct popularResult {
  std::string name;
  int64_t star_count = 0;
  std::string short_description;
};
BOOST_DESCRIBE_STRUCT(popularResult, (), (name, star_count, short_description))
struct popularPage {
  std::vector<popularResult> results;
};
BOOST_DESCRIBE_STRUCT(popularPage, (), (results))
struct searchResult {
  // Member names are the JSON keys: the search answer says repo_name where the popular list says
  // name, which is why the two have separate types.
  std::string repo_name;
  std::string short_description;
  int64_t star_count = 0;
  bool is_official = false;
};
BOOST_DESCRIBE_STRUCT(searchResult, (), (repo_name, short_description, star_count, is_official))
struct searchPage {
  std::vector<searchResult> results;
};
BOOST_DESCRIBE_STRUCT(searchPage, (), (results))
struct tagResult {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(tagResult, (), (name))
struct tagPage {
  std::vector<tagResult> results;
};
BOOST_DESCRIBE_STRUCT(tagPage, (), (results))

// A GET of the index under the caller's deadline: only a 200 that decodes
// counts; every failure is no data.
template <class T>
std::optional<T> hubGET(const CallContext& ctx, const services::OutboundEndpoint& index,
                        const std::string& path) {
  auto got = services::FetchDocument(index.base_url + path, ctx,
                                     {.ca_file = index.ca_file, .max_body = kMaxBody});
  if (!got || got->status != 200) return std::nullopt;
  auto decoded = json::bind<T>(got->body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

using AppList = std::shared_ptr<const std::vector<hubApp>>;
using TagList = std::shared_ptr<const std::vector<std::string>>;

}  // namespace

// With registry "reg", the official "nginx" gives "reg/library/nginx:latest", while
// "grafana/grafana" gives "reg/grafana/grafana:latest". The library part is added only to official
// names without a namespace.
std::string hubImageRef(std::string_view registry, std::string_view name, bool official) {
  std::string out(registry);
  out += official && name.find('/') == std::string_view::npos ? "/library/" : "/";
  out.append(name).append(":latest");
  return out;
}

// The full name is tried first, then the part after the last slash: "gitea/gitea" hits its own
// entry with 3000, "someone/redis" falls back to "redis" with 6379, and "someone/gitea" finds
// neither and gives 0, meaning no hint.
int64_t hubPortHint(std::string_view name) {
  if (auto p = portOf(name)) return *p;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    return portOf(name.substr(slash + 1)).value_or(0);
  return 0;
}

// The length is checked before the pattern, so the pattern sees at most 120 bytes.
bool validHubRepo(std::string_view repo) {
  return !repo.empty() && repo.size() <= kMaxRepo && Matches(Pattern::ContainerImage, repo);
}

// Two caches, because both use bare text as key: the query "nginx" and the repository "nginx"
// would otherwise share an entry. The entry limit applies to each of them separately.
ContainerHub::ContainerHub(ContainerHubOptions options)
    : options_(std::move(options)),
      search_(cache::New({.clock = options_.clock, .max_entries = options_.max_entries})),
      tags_(cache::New({.clock = options_.clock, .max_entries = options_.max_entries})) {}

size_t ContainerHub::search_entries() const { return search_->size(); }
size_t ContainerHub::tag_entries() const { return tags_->size(); }

std::vector<hubApp> ContainerHub::search(const CallContext& ctx, std::string_view q) {
  q = text::trim_space(q);
  // Cut by bytes, as the index is asked; the key need not be whole UTF-8.
  const std::string key(q.substr(0, kMaxQuery));
  if (auto hit = search_->GetAs<AppList>(key)) return **hit;
  auto limited = ctx.limited(kFetchDeadline);
  auto list = std::make_shared<const std::vector<hubApp>>(
      key.empty() ? fetchPopular(limited) : fetchSearch(limited, key));
  // AppList is the type the lookup above asks for, so the two must change together. The list is
  // const, so the entry cannot be altered through it, and callers get copies.
  search_->Set(key, AppList(list), kHubTTL);
  return *list;
}

// Expects a repo that passed validHubRepo, as the route ensures, because fetchTags puts it into
// the path as it stands.
std::vector<std::string> ContainerHub::tags(const CallContext& ctx, std::string_view repo) {
  if (auto hit = tags_->GetAs<TagList>(repo)) return **hit;
  auto names = fetchTags(ctx.limited(kFetchDeadline), repo);
  // Covers a failed fetch as well as a repository without tags, so the caller gets at least one
  // tag to offer.
  if (names.empty()) names.emplace_back("latest");
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  tags_->Set(repo, TagList(list), kHubTTL);
  return *list;
}

std::vector<hubApp> ContainerHub::fetchSearch(const CallContext& ctx, std::string_view q) const {
  auto page = hubGET<searchPage>(ctx, options_.index,
                                 "/v2/search/repositories/?page_size=30&query=" +
                                     agent::escapeQuery(q));
  std::vector<hubApp> out;
  if (!page) return out;
  for (const auto& r : page->results)
    out.push_back({.name = r.repo_name,
                   .image = hubImageRef(options_.registry, r.repo_name, r.is_official),
                   .description = r.short_description,
                   .stars = r.star_count,
                   .official = r.is_official,
                   .internal_port = hubPortHint(r.repo_name)});
  // Official images come first whatever their stars: an official one with 10 precedes another with
  // 500. Ties keep the order of the index.
  std::stable_sort(out.begin(), out.end(), [](const hubApp& a, const hubApp& b) {
    if (a.official != b.official) return a.official;
    return a.stars > b.stars;
  });
  return out;
}

std::vector<hubApp> ContainerHub::fetchPopular(const CallContext& ctx) const {
  auto page =
      hubGET<popularPage>(ctx, options_.index, "/v2/repositories/library/?page_size=100");
  std::vector<hubApp> out;
  if (!page) return out;
  // This listing covers the library namespace alone, so each entry counts as official and a bare
  // name gets the library part in its image reference.
  for (const auto& r : page->results)
    out.push_back({.name = r.name,
                   .image = hubImageRef(options_.registry, r.name, true),
                   .description = r.short_description,
                   .stars = r.star_count,
                   .official = true,
                   .internal_port = hubPortHint(r.name)});
  std::stable_sort(out.begin(), out.end(),
                   [](const hubApp& a, const hubApp& b) { return a.stars > b.stars; });
  if (out.size() > kPopularKept) out.resize(kPopularKept);
  return out;
}

std::vector<std::string> ContainerHub::fetchTags(const CallContext& ctx,
                                                 std::string_view repo) const {
  // A bare "nginx" is looked up as library/nginx. Otherwise the first slash splits, so "a/b" gives
  // namespace "a" and name "b".
  std::string_view ns = "library", name = repo;
  if (const size_t slash = repo.find('/'); slash != std::string_view::npos) {
    ns = repo.substr(0, slash);
    name = repo.substr(slash + 1);
  }
  auto page = hubGET<tagPage>(ctx, options_.index,
                              "/v2/repositories/" + std::string(ns) + "/" + std::string(name) +
                                  "/tags/?page_size=50&ordering=last_updated");
  std::vector<std::string> out;
  if (!page) return out;
  for (const auto& t : page->results) out.push_back(t.name);
  return out;
}

// --- routes -------------------------------------------------------------------------------

void SiteHandler::ContainerHubSearch(http::Context& c) {
  c.ok(hub_->search(c.call_context(), c.query("q")));
}

void SiteHandler::ContainerHubTags(http::Context& c) {
  // Trimmed before the check and the lookup, so " nginx " and "nginx" share a cache entry.
  const std::string_view repo = text::trim_space(c.query("repo"));
  if (!validHubRepo(repo)) return answer(c, kInvalidRepo);
  c.ok(hub_->tags(c.call_context(), repo));
}

}  // namespace zorvik::handlers
