#pragma once
// The container image hub: search and popular images of the public
// registry's repository index with ready references and port hints, and the
// tags of a repository. Answers are kept 30 minutes so that typing in the
// search field does not reach the index on every request; failures of the
// index are kept the same way, as an empty list or ["latest"].

#include <boost/describe.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "services/dns/public_dns.h"

namespace zorvik::cache {
class Cache;
}

namespace zorvik::handlers {

struct hubApp {
  std::string name;
  std::string image;
  std::string description;
  int64_t stars = 0;
  bool official = false;
  int64_t internal_port = 0;  // 0: none known
};
BOOST_DESCRIBE_STRUCT(hubApp, (), (name, image, description, stars, official, internal_port))

// registry + "/library/" + name + ":latest" for an official name without
// a namespace, else registry + "/" + name + ":latest".
std::string hubImageRef(std::string_view registry, std::string_view name, bool official);
// The port of the whole name, else of the part after its last "/", else 0.
int64_t hubPortHint(std::string_view name);
// 1 to 120 bytes of lower-case name with at most one namespace in front.
bool validHubRepo(std::string_view repo);

struct ContainerHubOptions {
  services::OutboundEndpoint index;  // the repository index: scheme and host
  std::string registry;              // the default registry of the references
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Per cache: every distinct search text would otherwise stay until restart.
  size_t max_entries = 1000;
};

class ContainerHub {
 public:
  explicit ContainerHub(ContainerHubOptions options);

  // The search for the text (trimmed, cut to 60 bytes), the popular list
  // for an empty one.
  std::vector<hubApp> search(const CallContext& ctx, std::string_view q);
  // The tags of a repository that passed validHubRepo, newest first.
  std::vector<std::string> tags(const CallContext& ctx, std::string_view repo);

  size_t search_entries() const;
  size_t tag_entries() const;

 private:
  std::vector<hubApp> fetchSearch(const CallContext& ctx, std::string_view q) const;
  std::vector<hubApp> fetchPopular(const CallContext& ctx) const;
  std::vector<std::string> fetchTags(const CallContext& ctx, std::string_view repo) const;

  const ContainerHubOptions options_;
  std::shared_ptr<cache::Cache> search_;
  std::shared_ptr<cache::Cache> tags_;
};

}  // namespace zorvik::handlers
