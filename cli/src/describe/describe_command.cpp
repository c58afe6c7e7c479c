/*
 * Answers `tavrel describe` from texts prepared at build time instead of building the catalogue on
 * each run. The handler passes the run's output to run_describe, which sends the listing through
 * emit_result or, under `--json`, writes the result record itself around the ready document text.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/describe/describe.hpp"
#include "cli/src/describe/describe_snapshot.hpp"

namespace tavrel::describe {

int run_describe(Output& out) {
  // The human form has no data, so a null JSON value goes with the listing, and emit_result
  // supplies the return value.
  if (!out.is_json()) return out.emit_result(nlohmann::json(), snapshot_listing());
  // The record emit_result would write, with the document's text put in as the build made it.
  const std::string_view document = snapshot_document_json();
  // The dump is compact and keeps non-ASCII text as it is. The `replace` handler puts U+FFFD in
  // place of invalid UTF-8; the default handler would throw, and the command would end without its
  // result.
  const std::string warnings = nlohmann::json(out.warnings()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string line;
  // The fixed pieces take 17, 38 and 2 bytes, 57 in all, so the extra 64 lets the line be built
  // with one allocation.
  line.reserve(document.size() + warnings.size() + 64);
  // The keys stand in alphabetical order, as nlohmann::json writes an object. The document is
  // appended unparsed, so it has to be valid JSON on a single line, or the JSON-lines output
  // breaks.
  line.append(R"({"code":0,"data":)").append(document).append(R"(,"ok":true,"type":"result","warnings":)");
  line.append(warnings).append("}\n");
  out.stdout_writer().write(line);
  out.stdout_writer().flush();
  return 0;
}

Outcome describe_command(const CommandCall&, RunContext& ctx) { return run_describe(ctx.out); }

}  // namespace tavrel::describe
