/*
 * Checks the exact bytes of the two model-list bodies, the OpenAI one and the Anthropic one, by
 * comparing whole strings rather than parsed JSON. The first test feeds hand-made model lists to
 * both body functions. The second takes its list from a resolver built from a config, so it also
 * fixes which models are listed and in what order. Because bytes are compared, a change of key
 * order, escaping or the final newline fails here.
 */
#include "handlers/model_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zg::handlers {
namespace {

using models::ModelInfo;

// One input list with the full body expected in each dialect; the name serves only to tell the
// cases apart in a failure message.
struct BodyCase {
  const char* name;
  std::vector<ModelInfo> models;
  std::string openai;
  std::string anthropic;
};

TEST(ModelList, BodiesInBothDialects) {
  const BodyCase cases[] = {
      {"empty list",
       {},
       R"({"data":[],"object":"list"})"
       "\n",
       R"({"data":[],"has_more":false,"first_id":null,"last_id":null})"
       "\n"},
      {"one model without description: the id is its display name",
       {{"zelto.sonnet-45-v1", ""}},
       R"({"data":[{"id":"zelto.sonnet-45-v1","object":"model","created":1700000000,)"
       R"("owned_by":"zelto"}],"object":"list"})"
       "\n",
       R"({"data":[{"type":"model","id":"zelto.sonnet-45-v1","display_name":"zelto.sonnet-45-v1",)"
       R"("created_at":"2023-11-14T22:13:20Z"}],"has_more":false,)"
       R"("first_id":"zelto.sonnet-45-v1","last_id":"zelto.sonnet-45-v1"})"
       "\n"},
      {"order kept, description as display name, first and last ids",
       {{"b.model", ""}, {"a.model", "Preview A"}, {"c.model", ""}},
       R"({"data":[)"
       R"({"id":"b.model","object":"model","created":1700000000,"owned_by":"zelto"},)"
       R"({"id":"a.model","object":"model","created":1700000000,"owned_by":"zelto"},)"
       R"({"id":"c.model","object":"model","created":1700000000,"owned_by":"zelto"})"
       R"(],"object":"list"})"
       "\n",
       R"({"data":[)"
       R"({"type":"model","id":"b.model","display_name":"b.model",)"
       R"("created_at":"2023-11-14T22:13:20Z"},)"
       R"({"type":"model","id":"a.model","display_name":"Preview A",)"
       R"("created_at":"2023-11-14T22:13:20Z"},)"
       R"({"type":"model","id":"c.model","display_name":"c.model",)"
       R"("created_at":"2023-11-14T22:13:20Z"})"
       R"(],"has_more":false,"first_id":"b.model","last_id":"c.model"})"
       "\n"},
      {"ids and descriptions are escaped",
       {{"a\"<b", "line\nbreak & \xff"}},
       R"({"data":[{"id":"a\"\u003cb","object":"model","created":1700000000,)"
       R"("owned_by":"zelto"}],"object":"list"})"
       "\n",
       R"({"data":[{"type":"model","id":"a\"\u003cb","display_name":"line\nbreak \u0026 \ufffd",)"
       R"("created_at":"2023-11-14T22:13:20Z"}],"has_more":false,)"
       R"("first_id":"a\"\u003cb","last_id":"a\"\u003cb"})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenAIModelListBody(c.models), c.openai) << c.name;
    EXPECT_EQ(AnthropicModelListBody(c.models), c.anthropic) << c.name;
  }
}

TEST(ModelList, TakesTheConfiguredResolversList) {
  config::ModelsConfig cfg;
  // The alias contributes its target id, not the name "sonnet", and has no description, so the id
  // is shown. The hidden model follows it with its own description.
  cfg.Aliases = {{"sonnet", "zelto.sonnet-45-v1"}};
  cfg.Hidden = {{"zelto.preview", "Preview"}};
  auto resolver = models::NewResolver(cfg);
  EXPECT_EQ(AnthropicModelListBody(resolver->ListModelInfo()),
            R"({"data":[)"
            R"({"type":"model","id":"zelto.sonnet-45-v1","display_name":"zelto.sonnet-45-v1",)"
            R"("created_at":"2023-11-14T22:13:20Z"},)"
            R"({"type":"model","id":"zelto.preview","display_name":"Preview",)"
            R"("created_at":"2023-11-14T22:13:20Z"})"
            R"(],"has_more":false,"first_id":"zelto.sonnet-45-v1","last_id":"zelto.preview"})"
            "\n");
}

}  // namespace
}  // namespace zg::handlers
