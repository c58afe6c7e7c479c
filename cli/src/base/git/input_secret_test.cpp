#include "cli/src/base/git/input_secret.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"

namespace tavrel {
namespace {

// A secret has no text form a script's text or a command's words could take, and a child's input
// is made only as a StandardInput: plain text is no input.
static_assert(!std::is_convertible_v<InputSecret, std::string>);
static_assert(!std::is_convertible_v<InputSecret, std::string_view>);
static_assert(!std::is_constructible_v<std::string, InputSecret>);
template <class T>
concept QuotedIntoAScript = requires(const T& v) { powershell_literal(v); } ||
                            requires(const T& v) { powershell_literal_path(v); } || requires(const T& v) { shell_quote(v); };
static_assert(QuotedIntoAScript<std::string>);
static_assert(!QuotedIntoAScript<InputSecret>);
static_assert(!std::is_convertible_v<std::string, StandardInput>);
static_assert(!std::is_convertible_v<std::string, std::optional<StandardInput>>);

TEST(JsonWithSecrets, PutsEachSecretAsAJsonStringInItsSlot) {
  struct Case {
    std::string name;
    std::string secret;
  };
  const Case cases[] = {
      {"plain", "s3cret"},
      {"quote and backslash", "a\"b\\c"},
      {"line breaks and a control character", "one\ntwo\r\x01"},
      {"UTF-8 and an apostrophe", "mot d\xE2\x80\x99pass\xC3\xA9'"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWithSecrets body;
    nlohmann::ordered_json value;
    value["login"] = "ann";
    value["password"] = body.slot(InputSecret(c.secret));
    value["nested"] = {{"key", body.slot(InputSecret(c.secret + "2"))}};
    value["after"] = c.secret;  // a plain member that holds the same text stays where it is
    const std::string bytes = StandardInput().json(body.dumped(value.dump())).bytes();
    const auto back = nlohmann::ordered_json::parse(bytes);
    EXPECT_EQ(back["login"], "ann");
    EXPECT_EQ(back["password"], c.secret);
    EXPECT_EQ(back["nested"]["key"], c.secret + "2");
    EXPECT_EQ(back["after"], c.secret);
    EXPECT_EQ(back.size(), 4u);
  }
}

TEST(JsonWithSecrets, APlainValueNeverTakesASecretsPlace) {
  // A plain member that writes a slot's look-alike stays text: the slots are the body's own.
  JsonWithSecrets body;
  nlohmann::json value;
  value["a"] = std::string("\x01secret-00000000000000000000000000000000-0");
  value["b"] = body.slot(InputSecret("pw"));
  const auto back = nlohmann::json::parse(StandardInput().json(body.dumped(value.dump())).bytes());
  EXPECT_EQ(back["a"], std::string("\x01secret-00000000000000000000000000000000-0"));
  EXPECT_EQ(back["b"], "pw");
}

TEST(JsonWithSecrets, AnInputInASlotIsOneJsonString) {
  JsonWithSecrets body;
  const StandardInput inner = StandardInput().data("{\"password\":").secret(InputSecret("p\"w")).data("}\n");
  const nlohmann::json value = {{"input", body.slot(inner)}, {"ten", body.slot(InputSecret("x"))}};
  const auto back = nlohmann::json::parse(StandardInput().json(body.dumped(value.dump())).bytes());
  EXPECT_EQ(back["input"], "{\"password\":p\"w}\n");
  EXPECT_EQ(back["ten"], "x");
}

}  // namespace
}  // namespace tavrel
