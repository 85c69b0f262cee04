// Malformed and hostile bodies must fail with a message, never crash.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/decode.hpp"
#include "models/json_writer.hpp"
#include "models/wire_records.hpp"

namespace kinovel::models {
namespace {

TEST(HostileInput, MalformedBodiesFailWithAMessage) {
  struct Case {
    const char* label;
    std::string body;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"blank", "  \n"},
      {"truncated", R"({"id":"s","user":)"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += R"({"a":)";
         s += "1";
         s += std::string(5000, '}');
         return s;
       }()},
      {"huge integer", R"({"id":"s","user":123456789012345678901234567890})"},
      {"huge exponent", R"({"id":"s","user":1e999999})"},
      {"invalid UTF-8", "{\"id\":\"\xC3\x28\"}"},
      {"lone surrogate escape", R"({"id":"\ud800"})"},
      {"control character in string", "{\"id\":\"a\x01\"}"},
      {"NUL byte", std::string("{\"id\":\"a\0b\"}", 12)},
      {"bare word", "nul"},
      {"single quotes", "{'id':'s'}"},
      {"trailing comma", R"({"id":"s",})"},
      {"wrong root type", R"("just text")"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    auto session = decode<SessionResponse>(body);
    ASSERT_FALSE(session.has_value()) << c.label;
    EXPECT_FALSE(session.error().empty()) << c.label;
  }
}

TEST(HostileInput, GenericValuesAtTheDepthLimit) {
  // Within the reader's depth limit a generic value is built; beyond it the
  // parse fails before any recursion.
  std::string nested = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(decode_text<nlohmann::json>(nested).has_value());
  std::string deeper = std::string(1100, '[') + std::string(1100, ']');
  EXPECT_FALSE(decode_text<nlohmann::json>(deeper).has_value());
}

TEST(HostileInput, HugeStrings) {
  const std::string big(50u << 20, 'x');
  // A long string where text is expected is simply kept.
  std::string body = R"({"url":")" + big + R"("})";
  auto ready = decode<ArchiveReadyResponse>(body);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(ready->url.size(), big.size());

  // Where it is the wrong type, the message quotes only its beginning.
  std::string wrong = R"({"data":")" + big + R"("})";
  auto cameras = decode<CalibratedCamerasResponse>(wrong);
  ASSERT_FALSE(cameras.has_value());
  EXPECT_LT(cameras.error().size(), 200u);
  EXPECT_EQ(cameras.error().rfind("invalid type: string \"xxx", 0), 0u) << cameras.error();
}

TEST(HostileInput, QuotedStringsAreCutOnCharacterBoundaries) {
  std::string text = "a";  // puts the cut inside a character
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9";  // é, two bytes each
  auto result = decode_text<CalibratedCamerasResponse>(R"({"data":")" + text + R"("})");
  ASSERT_FALSE(result.has_value());
  // The message itself must stay valid UTF-8.
  EXPECT_TRUE(write_json(nlohmann::json(result.error())).has_value()) << result.error();
  EXPECT_NE(result.error().find("\xC3\xA9...\""), std::string::npos) << result.error();
}

}  // namespace
}  // namespace kinovel::models
