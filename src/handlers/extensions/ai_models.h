#pragma once
// The chat models an AI provider offers for a key, for the settings form
// of the assistant extension: one call to the provider's model list,
// nothing kept. Provider addresses come from the environment:
//   OPENAI_API_URL, MISTRAL_API_URL, ANTHROPIC_API_URL   (HTTPS bases)
//   AI_PROVIDER_CA_FILE   a PEM bundle trusted instead of the system store,
//                         for these and for a custom endpoint

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "config/config.h"
#include "services/net/url_guard.h"

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

struct AIProviderURLs {
  std::string openai = "https://api.openai.com";
  std::string mistral = "https://api.mistral.ai";
  std::string anthropic = "https://api.anthropic.com";
  std::string ca_file;
};

AIProviderURLs aiProviderURLs(const config::Getenv& getenv);

// The model-list URL of an OpenAI-compatible service from what the
// administrator gave: its base, its "/v1" or any endpoint below "/v1/".
std::string customModelsURL(std::string_view endpoint);
// The identifiers of a model list ("data", else "models"), in order.
Result<std::vector<std::string>> parseModelsResponse(std::string_view body);
// Those that suit a chat assistant; provider trimmed and lower-cased.
std::vector<std::string> filterChatModels(std::string_view provider,
                                          const std::vector<std::string>& ids);

// A custom endpoint is an address the administrator typed: it is asked
// through the outbound guard, which keeps it off the panel host and
// internal networks at every connection.
class AIModelsHandler {
 public:
  explicit AIModelsHandler(AIProviderURLs urls, services::URLGuard guard = {});
  ~AIModelsHandler();

  void ListModels(http::Context& c);

  Result<std::vector<std::string>> fetchProviderModels(const CallContext& ctx,
                                                       std::string_view provider,
                                                       std::string_view api_key,
                                                       std::string_view custom_endpoint) const;

 private:
  AIProviderURLs urls_;
  std::unique_ptr<services::SafeExternalClient> custom_;
};

}  // namespace zorvik::handlers
