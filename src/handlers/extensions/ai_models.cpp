/*
 * Asks an AI provider which models a key may use and answers with those that suit a chat.
 * ListModels reads the request and hands it to fetchProviderModels, which picks URL and headers by
 * provider, sends one request, and passes the body through parseModelsResponse and
 * filterChatModels. Fixed providers are fetched directly, while a custom endpoint goes through the
 * guarded client held in custom_. The two paths meet in one document type, so status check,
 * parsing and filtering are shared. Nothing is stored between calls.
 */
#include "handlers/extensions/ai_models.h"

#include <boost/json.hpp>
#include <chrono>

#include "base/text.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/net/http_fetch.h"

namespace zorvik::handlers {

namespace {

struct aiListModelsRequest {
  std::string provider;
  std::string api_key;
  std::string custom_endpoint;
};
BOOST_DESCRIBE_STRUCT(aiListModelsRequest, (), (provider, api_key, custom_endpoint))
std::span<const json::Field> zorvik_json_fields(const aiListModelsRequest*) {
  // custom_endpoint is left out because only the provider "custom" needs it; fetchProviderModels
  // checks it there.
  static constexpr json::Field f[] = {{"provider", {}, json::kRequired},
                                      {"api_key", {}, json::kRequired}};
  return f;
}

struct aiListModelsResponse {
  std::string provider;
  std::vector<std::string> models;
};
BOOST_DESCRIBE_STRUCT(aiListModelsResponse, (), (provider, models))

constexpr std::string_view kFetchFailed =
    "Modelle konnten nicht abgerufen werden — prüfen Sie API-Key oder Provider.";
constexpr auto kProviderTimeout = std::chrono::seconds(15);
// What of a custom endpoint's answer is kept, as much as the other
// providers' answers may hold.
constexpr size_t kModelListLimit = size_t{4} << 20;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// Expects a lower-case id. The exclusions match anywhere in it and are tested first, so
// "gpt-4o-audio-preview" is refused for "audio" although it starts with "gpt-", while "gpt-4o"
// passes.
bool openai_chat_model(std::string_view id) {
  for (std::string_view no : {"embedding", "whisper", "tts", "moderation", "davinci", "babbage",
                              "curie", "ada", "instruct", "image", "audio", "transcribe"})
    if (contains(id, no)) return false;
  if (id.starts_with("dall-e") || id.ends_with("-realtime")) return false;
  // "o1" must stand alone or be followed by a hyphen; "o3" and "o4" are plain prefixes, so "o3",
  // "o3-mini" and "o4-mini" all pass.
  return id.starts_with("gpt-") || id.starts_with("o1-") || id == "o1" || id.starts_with("o3") ||
         id.starts_with("o4");
}

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

}  // namespace

AIProviderURLs aiProviderURLs(const config::Getenv& getenv) {
  // A default-constructed value supplies the fallbacks, which keeps the standard addresses in the
  // struct alone.
  const AIProviderURLs d;
  auto base = [&](std::string_view name, const std::string& fallback) {
    std::string url = config::env_or(getenv, name, fallback);
    while (url.ends_with('/')) url.pop_back();
    return url;
  };
  return {.openai = base("OPENAI_API_URL", d.openai),
          .mistral = base("MISTRAL_API_URL", d.mistral),
          .anthropic = base("ANTHROPIC_API_URL", d.anthropic),
          .ca_file = config::env_or(getenv, "AI_PROVIDER_CA_FILE", "")};
}

std::string customModelsURL(std::string_view endpoint) {
  std::string url(endpoint);
  while (url.ends_with('/')) url.pop_back();
  if (url.find("/v1/") != std::string::npos) url.resize(url.rfind("/v1") + 3);
  return url + "/models";
}

Result<std::vector<std::string>> parseModelsResponse(std::string_view body) {
  // With an error code the parser reports malformed text here instead of throwing.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return fail("invalid JSON response: " + ec.message());
  if (!v.is_object()) return fail("invalid JSON response: not an object");
  // Null both for a missing key and for a value that is not an array, so the caller treats the two
  // alike.
  auto list_of = [&](std::string_view key) -> const boost::json::array* {
    const auto* l = v.as_object().if_contains(key);
    return l && l->is_array() ? &l->as_array() : nullptr;
  };
  const boost::json::array* list = list_of("data");
  // An empty "data" counts as absent. A "data" with entries but no usable id does not fall back to
  // "models"; it ends in the failure for an empty list.
  if (!list || list->empty()) list = list_of("models");
  std::vector<std::string> ids;
  if (list)
    for (const auto& m : *list)
      if (m.is_object())
        if (const auto* id = m.as_object().if_contains("id"); id && id->is_string() && !id->as_string().empty())
          ids.emplace_back(id->as_string());
  if (ids.empty()) return fail("provider returned empty model list");
  return ids;
}

std::vector<std::string> filterChatModels(std::string_view provider,
                                          const std::vector<std::string>& ids) {
  // Other providers' lists pass unchanged. The comparison is exact, so a provider spelled "OpenAI"
  // would get its list unfiltered.
  if (provider != "openai" && provider != "mistral") return ids;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const std::string lower = text::to_lower_ascii(id);
    const bool keep = provider == "openai" ? openai_chat_model(lower)
                                           : !(contains(lower, "embed") || contains(lower, "moderation") ||
                                               contains(lower, "ocr"));
    // The lower-case copy serves only the test; the id goes out as the provider spelled it, since
    // it is what later names the model.
    if (keep) out.push_back(id);
  }
  return out;
}

AIModelsHandler::AIModelsHandler(AIProviderURLs urls, services::URLGuard guard)
    : urls_(std::move(urls)),
      custom_(std::make_unique<services::SafeExternalClient>(
          std::chrono::duration_cast<std::chrono::seconds>(kProviderTimeout), std::move(guard))) {}

AIModelsHandler::~AIModelsHandler() = default;

Result<std::vector<std::string>> AIModelsHandler::fetchProviderModels(
    const CallContext& ctx, std::string_view provider_given, std::string_view key_given,
    std::string_view custom_endpoint) const {
  // The normalised name drives every comparison below, including those in filterChatModels.
  const std::string provider = text::to_lower_ascii(text::trim_space(provider_given));
  const std::string key = trimmed(key_given);
  // Comes before the choice of provider, so "perplexity" needs a key too, although its fixed list
  // is answered without a request.
  if (key.empty()) return fail("api key missing");
  std::string url;
  std::vector<std::string> headers;
  if (provider == "perplexity")
    return std::vector<std::string>{"sonar", "sonar-pro", "sonar-reasoning", "sonar-deep-research"};
  if (provider == "openai" || provider == "mistral") {
    url = (provider == "openai" ? urls_.openai : urls_.mistral) + "/v1/models";
    headers = {"Authorization: Bearer " + key};
  } else if (provider == "anthropic") {
    url = urls_.anthropic + "/v1/models";
    headers = {"x-api-key: " + key, "anthropic-version: 2023-06-01"};
  } else if (provider == "custom") {
    if (custom_endpoint.empty()) return fail("custom endpoint URL required");
    url = customModelsURL(custom_endpoint);
    headers = {"Authorization: Bearer " + key};
  } else {
    return fail("unknown provider: " + provider);
  }
  // A key that would end its header line early never goes out.
  if (text::has_control(key)) return fail("api key contains control characters");
  // No redirects: the key is for this service alone.
  Result<services::FetchedDocument> doc = fail("no request");
  if (provider == "custom") {
    services::ProbeRequest req{.body_limit = kModelListLimit,
                               .follow_redirects = false,
                               .ca_file = urls_.ca_file};
    for (const auto& h : headers) {
      // Splits at the first colon, so a colon inside the key stays in the value: "Authorization:
      // Bearer a:b" becomes the name "Authorization" and the value "Bearer a:b".
      const size_t colon = h.find(':');
      req.headers.emplace_back(h.substr(0, colon), std::string(text::trim_space(h.substr(colon + 1))));
    }
    auto r = custom_->Probe(ctx.limited(kProviderTimeout), url, req);
    // A refused address is answered as it stands; nothing was sent.
    if (!r && r.error().kind() == ErrorKind::kForbidden) return fail(r.error());
    // Brought into the form FetchDocument returns, so that the code below need not know which way
    // the answer came.
    if (r) doc = services::FetchedDocument{.status = int(r->status), .body = std::move(r->body)};
    else doc = fail(r.error());
  } else {
    doc = services::FetchDocument(url, ctx.limited(kProviderTimeout),
                                  {.ca_file = urls_.ca_file,
                                   .headers = std::move(headers),
                                   .follow_redirects = false});
  }
  if (!doc) return fail(doc.error().wrap("request failed"));
  // As redirects are not followed, a 3xx answer ends here too. At most 200 bytes of the body go
  // into the error text.
  if (doc->status != 200) {
    std::string body = doc->body.size() > 200 ? text::CutUTF8(doc->body, 200) + "…" : doc->body;
    return fail("provider returned " + std::to_string(doc->status) + ": " + body);
  }
  auto ids = parseModelsResponse(doc->body);
  if (!ids) return fail(ids.error());
  return filterChatModels(provider, *ids);
}

void AIModelsHandler::ListModels(http::Context& c) {
  auto req = bodyAs<aiListModelsRequest>(c, {.message = "Ungültige Anfrage"});
  // bodyAs has answered the client already when it yields nothing.
  if (!req) return;
  auto models = fetchProviderModels(c.call_context(), req->provider, req->api_key, req->custom_endpoint);
  if (!models) {
    const std::string text = shown(models.error());
    return answer_error(c, models.error(),
                        {.log = "ai list-models failed", .internal = {502, text, kFetchFailed}},
                        {{"provider", req->provider}});
  }
  // The provider is returned as the client sent it, not in the trimmed lower-case form used for
  // the request.
  c.ok(aiListModelsResponse{req->provider, std::move(*models)});
}

}  // namespace zorvik::handlers
