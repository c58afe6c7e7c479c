#pragma once
// The 2xx answers of a change that do not say it happened: none may be shown as done.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel::testing {

struct WrongShape {
  std::string body;
  /// The whole message the command fails with.
  std::string message;
};

/// `null`, `[]`, `{}`, the portal's error object and the member named first holding `wrong` (a
/// JSON text of another kind) or, for a text, an object or any value, empty, each with its
/// failure: "unexpected answer (no "<name>" <kind>)" after `path` (the names joined with " or "),
/// or the error object's own words.
inline std::vector<WrongShape> wrong_change_shapes(std::string_view path, const std::vector<std::string>& names,
                                                   std::string_view kind, std::string_view wrong) {
  std::string named;
  for (const std::string& name : names) named += (named.empty() ? "\"" : " or \"") + name + "\"";
  const std::string unexpected = std::string(path) + ": unexpected answer (no " + named + " " + std::string(kind) +
                                 "): is the CLI older than the portal?";
  std::vector<WrongShape> shapes = {
      {"null", unexpected},
      {"[]", unexpected},
      {"{}", unexpected},
      {R"({"error":"forbidden: not an admin"})", "forbidden: not an admin"},
      {"{\"" + names.front() + "\":" + std::string(wrong) + "}", unexpected},
  };
  // An empty text says nothing happened, and so does an empty object where an object or any
  // value says it.
  if (kind == "text" || kind == "value") shapes.push_back({"{\"" + names.front() + "\":\"\"}", unexpected});
  if (kind == "object" || kind == "value") shapes.push_back({"{\"" + names.front() + "\":{}}", unexpected});
  return shapes;
}

/// The 2xx answers of a change shown whole at `path` that show no change, each with the failure
/// the command ends with (exit 1): a refusal whatever else it carries, in its words, and an
/// answer that holds nothing.
inline std::vector<WrongShape> wrong_whole_answers(std::string_view path) {
  const std::string unexpected = std::string(path) + ": unexpected answer (";
  const std::string older = "): is the CLI older than the portal?";
  return {
      {R"({"message":"blocked","code":"blocked","blockers":["web1"]})", "blocked"},
      {"[null]", unexpected + "nothing said of the change" + older},
      {R"({"ok":false})", unexpected + "a refusal" + older},
      {R"({"id":null})", unexpected + "nothing said of the change" + older},
      {R"({"errors":["forbidden"]})", "forbidden"},
      {R"({"detail":"Not found."})", "Not found."},
      {R"({"message":"forbidden: not an admin"})", "forbidden: not an admin"},
  };
}

/// The poll answers of a run at `path` that are no run record (an object whose "state" is a text
/// that is not empty), each with the failure a wait on the run ends with: the portal's error
/// object in its words, anything else "unexpected answer (no "state" text)".
inline std::vector<WrongShape> wrong_run_records(std::string_view path) {
  const std::string unexpected =
      std::string(path) + ": unexpected answer (no \"state\" text): is the CLI older than the portal?";
  return {
      {R"({"error":"forbidden: not an admin"})", "forbidden: not an admin"},
      {R"({"error":{"message":"no such run"},"id":"r1"})", "no such run"},
      {"{}", unexpected},
      {"null", unexpected},
      {"[]", unexpected},
      {R"([{"state":"running"}])", unexpected},
      {R"({"id":"r1","steps":[]})", unexpected},
      {R"({"id":"r1","state":7})", unexpected},
      {R"({"id":"r1","state":""})", unexpected},
  };
}

/// The case a change command was sent, with what `wrong_change_shapes` reads.
struct ChangeCase {
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string member;
  std::string kind;
  std::string wrong;
};

/// The command failed with exit 1 and the shape's message.
inline void expect_refused_shape(const Outcome& outcome, const WrongShape& shape) {
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 1);
  EXPECT_EQ(outcome.error().message, shape.message);
}

}  // namespace tavrel::testing
