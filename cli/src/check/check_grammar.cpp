// The grammar of `check` and the records its operations read.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/check/check.hpp"

namespace tavrel::gate {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::PossibleValue;

// Declares the three operations of `check` with their options, and turns a parsed command line
// into one record that is passed to the matching operation. `add_check_grammar` must have set up
// the command before parsing; afterwards `run_check_command` reads the matches into a
// `CheckCommand` and `run_check` picks the operation from the type it holds. The two halves are
// tied together only by the id strings, so an option's id must be the same where it is added and
// where it is read.
const std::vector<std::string>& tool_words() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<std::string> kWords = {
      "cargo-machete", "diff-cover", "docs-sync", "filesize", "gitleaks", "jscpd", "knip", "lizard",
      "megalinter", "osv", "sarif", "semgrep", "shellcheck", "tofu-validate", "trivy-config"};
  return kWords;
}

namespace {

// The second field stays empty, so a value is given by its word alone.
std::vector<PossibleValue> values_of(const std::vector<std::string>& words) {
  std::vector<PossibleValue> values;
  for (const std::string& word : words) values.push_back({word, ""});
  return values;
}

// Takes the id first and the command line name second. They differ in places: `new_from` is the id
// the readers look up, `new-from` is what the user types.
Arg option(const char* id, const char* name, const char* value_name, const char* help = "") {
  return Arg::option(id, name, value_name, help);
}

// The options read by `read_ratchet_args` as required are either marked required here or given a
// default, so leaving out `--root`, `--base` or `--ok-codes` is no error. `--strip-prefix` is read
// back as a list, and the trailing words form the command.
void add_ratchet_options(Command& ratchet) {
  ratchet
      .with_arg(Arg::positional_arg("mode", "MODE", "The operation: normalize, or ratchet for a command run at HEAD and BASE")
                    .with_required()
                    .with_values(values_of({"normalize", "ratchet"})))
      .with_arg(option("tool", "tool", "TOOL").with_required().with_values(values_of(tool_words())))
      .with_arg(option("raw", "raw", "RAW"))
      .with_arg(option("root", "root", "ROOT").with_default("."))
      .with_arg(option("out", "out", "OUT").with_required())
      .with_arg(option("new_from", "new-from", "NEW_FROM"))
      .with_arg(option("base_from", "base-from", "BASE_FROM"))
      .with_arg(option("base_root", "base-root", "BASE_ROOT"))
      .with_arg(option("changed_since", "changed-since", "CHANGED_SINCE"))
      .with_arg(option("strip_prefix", "strip-prefix", "STRIP_PREFIX").with_append())
      .with_arg(option("base", "base", "BASE").with_default(""))
      .with_arg(option("files_from", "files-from", "FILES_FROM"))
      .with_arg(option("ok_codes", "ok-codes", "OK_CODES").with_default("0,1"))
      .with_arg(option("moves", "moves", "REGEX",
                       "Move-aware (lizard): scan the base files that lost lines and match this regex too; a finding "
                       "on code moved unchanged is not new"))
      .with_arg(option("moves_since", "moves-since", "BASE",
                       "filesize: a file carved out of a bigger over-limit file is not a finding"))
      .with_arg(Arg::positional_arg("cmd", "CMD", "").with_trailing());
}

// `--base` defaults to the empty string, which stands for no comparison commit, so the reader can
// treat it as a required value.
void add_report_options(Command& report) {
  report
      .with_arg(option("out", "out", "OUT",
                       "The gate's output directory (`.check`): `status/` and `findings/` in, the reports out")
                    .with_required())
      .with_arg(option("base", "base", "BASE", "The commit the findings were compared with (empty: none)").with_default(""))
      .with_arg(option("mode", "mode", "MODE").with_required().with_values(values_of({"ratchet", "all"})));
}

// Here `--base` names a report file and has no default, unlike in the other two operations: when
// it is left out the record holds no value instead of an empty string.
void add_filter_options(Command& filter) {
  filter.with_arg(option("head", "head", "HEAD", "jscpd's JSON report of the tree being checked").with_required())
      .with_arg(option("base", "base", "BASE", "jscpd's JSON report of the BASE tree: a clone already there is not new"))
      .with_arg(option("moves_since", "moves-since", "MOVES_SINCE",
                       "With `--base`: the commit whose moved or unchanged code is not new"))
      .with_arg(option("files", "files", "FILES", "The changed files, one path per line").with_required())
      .with_arg(option("out", "out", "OUT").with_required());
}

// Turns an option that was not given into `nullopt`, so that the records can tell it from an empty
// string.
std::optional<std::string> optional_value(const Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  return m.value(id);
}

// Fills the record field by field; the first required value that cannot be read ends the function
// with its error, and no partly filled record is returned.
std::expected<RatchetArgs, CommandError> read_ratchet_args(const Matches& m) {
  RatchetArgs args;
  const std::string mode = TAVREL_TRY(required_value(m, "mode"));
  // The line below maps every word other than "ratchet" to normalize, so without this check an
  // unknown mode would run as normalize.
  if (mode != "normalize" && mode != "ratchet")
    return fail(usage_error("invalid value '" + mode + "' for '<MODE>': possible values: normalize, ratchet"));
  args.mode = mode == "ratchet" ? RatchetMode::kRatchet : RatchetMode::kNormalize;
  args.tool = TAVREL_TRY(required_value(m, "tool"));
  args.raw = optional_value(m, "raw");
  // This and `ok_codes` overwrite the defaults written in `RatchetArgs`. The grammar holds the
  // same defaults, and a change to one of them there is what takes effect on the command line.
  args.root = TAVREL_TRY(required_value(m, "root"));
  args.out = TAVREL_TRY(required_value(m, "out"));
  args.new_from = optional_value(m, "new_from");
  args.base_from = optional_value(m, "base_from");
  args.base_root = optional_value(m, "base_root");
  args.changed_since = optional_value(m, "changed_since");
  args.strip_prefix = m.values("strip_prefix");
  args.base = TAVREL_TRY(required_value(m, "base"));
  args.files_from = optional_value(m, "files_from");
  args.ok_codes = TAVREL_TRY(required_value(m, "ok_codes"));
  args.moves = optional_value(m, "moves");
  args.moves_since = optional_value(m, "moves_since");
  args.cmd = m.values("cmd");
  return args;
}

// All three values are read as required; only `base` may be left out by the user, because the
// grammar supplies "".
std::expected<ReportArgs, CommandError> read_report_args(const Matches& m) {
  ReportArgs args;
  args.out = TAVREL_TRY(required_value(m, "out"));
  args.base = TAVREL_TRY(required_value(m, "base"));
  args.mode = TAVREL_TRY(required_value(m, "mode"));
  return args;
}

// Without `--base` or `--moves-since` the record keeps `nullopt` for them, while the head report,
// the file list and the output path must be there.
std::expected<FilterArgs, CommandError> read_filter_args(const Matches& m) {
  FilterArgs args;
  args.head = TAVREL_TRY(required_value(m, "head"));
  args.base = optional_value(m, "base");
  args.moves_since = optional_value(m, "moves_since");
  args.files = TAVREL_TRY(required_value(m, "files"));
  args.out = TAVREL_TRY(required_value(m, "out"));
  return args;
}

}  // namespace

// Options are added to each subcommand before it is moved into `check`; the local objects must not
// be used after the move.
void add_check_operations(Command& check) {
  Command ratchet("ratchet", "Normalize a tool report or compare a tool run with a Git BASE");
  add_ratchet_options(ratchet);
  Command report("report", "Write the gate's reports (Code Quality, JUnit, summary) from the tools' status and findings");
  add_report_options(report);
  Command filter("jscpd-filter",
                 "Keep the jscpd clones that involve a changed file and mark the new ones (the jscpd step's filter)");
  add_filter_options(filter);
  check.with_subcommand(std::move(ratchet)).with_subcommand(std::move(report)).with_subcommand(std::move(filter));
}

// The words compared here must match the names in `add_check_operations`. A subcommand added there
// without a branch here ends as an unknown subcommand.
std::expected<CheckCommand, CommandError> read_check_command(const Matches& matches) {
  const auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word == "ratchet") return CheckCommand(TAVREL_TRY(read_ratchet_args(*sub)));
  if (word == "report") return CheckCommand(TAVREL_TRY(read_report_args(*sub)));
  if (word == "jscpd-filter") return CheckCommand(TAVREL_TRY(read_filter_args(*sub)));
  return fail(unknown_subcommand(word));
}

// The type held by the variant selects the operation. The last line takes whatever is left to be
// `FilterArgs`, so a new alternative needs its own branch above it, or `std::get` throws
// `std::bad_variant_access`.
Outcome run_check(Output& out, const Env& env, CommandRunner& runner, const CheckCommand& command) {
  if (const auto* ratchet = std::get_if<RatchetArgs>(&command)) return run_ratchet_operation(env, runner, *ratchet);
  if (const auto* report = std::get_if<ReportArgs>(&command)) return write_gate_reports(out, *report, env);
  return filter_jscpd_clones(std::get<FilterArgs>(command), env, runner);
}

}  // namespace tavrel::gate

namespace tavrel {

void add_check_grammar(grammar::Command& check) { gate::add_check_operations(check); }

// Reads the whole command before anything runs, so a usage error has no side effects from an
// operation.
Outcome run_check_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = gate::read_check_command(matches);
  // The error is wrapped anew because the result type of the reader differs from `Outcome`.
  if (!command) return std::unexpected(command.error());
  return gate::run_check(ctx.out, ctx.env, ctx.services.runner, *command);
}

}  // namespace tavrel
