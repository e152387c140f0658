/*
 * The API description and its browser page are served from text built into the program. One test
 * requests both through an engine and checks status, content type and key parts of the text; the
 * other compares the embedded YAML with its source file.
 */
#include "handlers/common/docs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "handlers/common/embedded.h"
#include "http/engine.h"

namespace zorvik::handlers {
namespace {

http::Response get(const http::Engine& e, std::string target) {
  http::Request req;
  req.method = "GET";
  req.target = std::move(target);
  return e.dispatch(req);
}

TEST(Docs, ServesEmbeddedDocuments) {
  http::Engine engine;
  RegisterSwaggerRoutes(engine, OpenAPIYAML());
  auto yaml = get(engine, "/api/docs/openapi.yaml");
  EXPECT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.headers.get("Content-Type"), "application/yaml; charset=utf-8");
  EXPECT_EQ(yaml.body, OpenAPIYAML());
  EXPECT_TRUE(yaml.body.starts_with("openapi: 3.0.3\n"));
  EXPECT_NE(yaml.body.find("  - url: /api/v1\n"), std::string::npos);

  auto page = get(engine, "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>zorvik API</title>"), std::string::npos);
  // The page loads the description from the route requested above, so the two paths have to change
  // together.
  EXPECT_NE(page.body.find("url:'/api/docs/openapi.yaml'"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"swagger-ui\""), std::string::npos);
}

TEST(Docs, EmbeddedYamlIsTheSourceFileByteForByte) {
  // Binary mode prevents newline translation, which could hide or create a difference. The macro
  // must be a string literal to join with the path.
  std::ifstream in(ZORVIK_SOURCE_DIR "/src/handlers/common/docs/openapi.yaml", std::ios::binary);
  // Tells an unreadable source file apart from one whose content differs.
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(OpenAPIYAML(), ss.str());
}

}  // namespace
}  // namespace zorvik::handlers
