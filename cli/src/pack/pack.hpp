#pragma once
// `pack`: the converters of the Try data pack's builders. `pack edmx` turns the storage model of
// an Entity Framework model into a SQL Server script of guarded CREATE TABLE and foreign-key
// statements; `pack complete` writes the tables and columns a data file inserts into that a
// schema lacks. Files in, text out; no service is asked.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel::pack {

/// `pack edmx`'s arguments.
struct EdmxArgs {
  std::string edmx;
  std::string dialect = "edmx";
  std::string only;
  std::string skip;
  std::vector<std::string> computed;
};

/// `pack complete`'s arguments.
struct CompleteArgs {
  std::string data;
  std::string out;
};

/// The parsed `pack` subcommand.
using PackCommand = std::variant<EdmxArgs, CompleteArgs>;

/// `edmx` and `complete` with their arguments.
void add_pack_grammar(grammar::Command& pack);
/// The chosen subcommand; a missing word or value is a usage error (exit 2).
std::expected<PackCommand, CommandError> parse_pack_command(const grammar::Matches& matches);

/// `name` between square brackets, each "]" in it doubled.
std::string bracketed(std::string_view name);
/// `text` with each "'" doubled, for the inside of an N'...' literal.
std::string literal_text(std::string_view text);
/// `bracketed` and `literal_text` written at the end of `out`.
void append_bracketed(std::string& out, std::string_view name);
void append_literal_text(std::string& out, std::string_view text);

/// The script of the model's tables, keys and foreign keys (`source_label` names the model in
/// its header), or a one-line message: a model that is not well-formed XML, has a document type
/// declaration, or lacks what a table needs.
std::expected<std::string, std::string> read_ssdl_model(std::string_view text, std::string_view source_label,
                                                        const EdmxArgs& args);

/// The script that adds the tables and columns that the data file's "INSERT INTO dbo.<table>
/// (<columns>)" statements name; never fails.
std::string write_sql_script(std::string_view data);

/// The handler of both subcommands: the script of `edmx` on standard output, or the file of
/// `complete`; exit code 0, or a failure with exit code 1 (2 for an OUT that is the data file).
Outcome pack_edmx(Output& output, const Env& env, const PackCommand& command);
/// `pack` from the parser's matches: the parse, then `pack_edmx`.
Outcome run_pack_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::pack
