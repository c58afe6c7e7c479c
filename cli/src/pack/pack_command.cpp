#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {
namespace {

namespace fs = std::filesystem;
using grammar::Arg;
using grammar::Command;

// A model is read whole; past this it is refused rather than held in memory.
constexpr std::size_t kMaxInputBytes = std::size_t{1} << 30;

fs::path resolve(const Env& env, const std::string& path) {
  const fs::path given(path);
  return given.is_absolute() || env.cwd().empty() ? given : fs::path(env.cwd()) / given;
}

// A model and a data file are UTF-8 text: other bytes are a read failure, whatever encoding the
// file itself may declare.
// The data file is handed over for this run, often as a pipe (`<(...)`, /dev/stdin), and is
// read whole whatever it is; the model stays a regular file within the cap.
enum class Input { kModel, kData };

std::expected<std::string, CommandError> read_file(const fs::path& path, Input input) {
  auto text = input == Input::kData ? read_handed_file_whole(path) : read_named_file_text(path, kMaxInputBytes);
  if (!text) return fail(exit_code::kUnexpected, text.error().message);
  if (!is_valid_utf8(*text)) return fail(exit_code::kUnexpected, path.string() + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

void add_pack_grammar(Command& pack) {
  pack.with_subcommand(
      Command("edmx", "The DDL of the tables of an Entity Framework model (.edmx), on stdout (pack)")
          .with_arg(Arg::positional_arg("edmx", "EDMX", "The model (.edmx)").with_required())
          .with_arg(Arg::option("dialect", "dialect", "DIALECT",
                                "`edmx` (valdrix) or `ssdl` (the lexovin models): see the module's comment")
                        .with_values({{"edmx", ""}, {"ssdl", ""}})
                        .with_default("edmx"))
          .with_arg(Arg::option("only", "only", "ONLY", "Only these tables, comma separated (`edmx` dialect)").with_default(""))
          .with_arg(Arg::option("skip", "skip", "SKIP", "Not these tables, comma separated").with_default(""))
          .with_arg(Arg::option("computed", "computed", "COMPUTED",
                                "`Table.Column=expression`: a persisted computed column (`edmx` dialect; repeatable)")
                        .with_append()));
  pack.with_subcommand(
      Command("complete",
              "The tables and columns a repro data file inserts into that the schema lacks, as SQL in a file (pack)")
          .with_arg(Arg::positional_arg("data", "DATA", "The data file (INSERT INTO dbo.<table> (<columns>) ...)").with_required())
          .with_arg(Arg::positional_arg("out", "OUT", "Where to write the SQL").with_required()));
}

std::expected<PackCommand, CommandError> parse_pack_command(const grammar::Matches& matches) {
  const grammar::Matches* sub = matches.subcommand();
  if (!sub || !matches.subcommand_name()) return std::unexpected(usage_error("a subcommand is required but one was not provided"));
  const std::string& word = *matches.subcommand_name();
  if (word == "edmx") {
    auto edmx = TAVREL_TRY(required_value(*sub, "edmx"));
    auto dialect = TAVREL_TRY(required_value(*sub, "dialect"));
    auto only = TAVREL_TRY(required_value(*sub, "only"));
    auto skip = TAVREL_TRY(required_value(*sub, "skip"));
    return EdmxArgs{std::move(edmx), std::move(dialect), std::move(only), std::move(skip), sub->values("computed")};
  }
  if (word == "complete") {
    auto data = TAVREL_TRY(required_value(*sub, "data"));
    auto out = TAVREL_TRY(required_value(*sub, "out"));
    return CompleteArgs{std::move(data), std::move(out)};
  }
  return std::unexpected(unknown_subcommand(word));
}

Outcome pack_edmx(Output& output, const Env& env, const PackCommand& command) {
  if (const auto* edmx = std::get_if<EdmxArgs>(&command)) {
    const std::string text = TAVREL_TRY(read_file(resolve(env, edmx->edmx), Input::kModel));
    auto script = read_ssdl_model(text, utf8_lossy(edmx->edmx), *edmx);
    if (!script) return fail(exit_code::kUnexpected, edmx->edmx + ": " + script.error());
    // The script is the whole output, also under --json: it goes out as it is. A script cut
    // short (a full disk behind a redirection) is a failure, not a finished conversion.
    Writer& stdout_writer = output.stdout_writer();
    errno = 0;
    stdout_writer.write(*script);
    stdout_writer.flush();
    if (stdout_writer.failed()) {
      const int error = errno;
      return fail(exit_code::kUnexpected,
                  std::string("stdout: ") + (error != 0 ? std::strerror(error) : "the script could not be written whole"));
    }
    return 0;
  }
  const auto& complete = std::get<CompleteArgs>(command);
  const fs::path out = resolve(env, complete.out);
  // Written in place, OUT would take the data file's own content away (a link or a second name
  // of it as much as the same path).
  std::error_code same_error;
  if (fs::equivalent(resolve(env, complete.data), out, same_error))
    return fail(with_next_hint(new_command_error(exit_code::kUsage, complete.out + " is the data file itself: nothing written"),
                               "name another file for the SQL"));
  const std::string data = TAVREL_TRY(read_file(resolve(env, complete.data), Input::kData));
  const std::string script = write_sql_script(data);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  if (file) file.write(script.data(), static_cast<std::streamsize>(script.size()));
  if (file) file.close();
  if (!file) return fail(exit_code::kUnexpected, out.string() + ": " + std::strerror(errno));
  return 0;
}

Outcome run_pack_command(const grammar::Matches& matches, RunContext& ctx) {
  return pack_edmx(ctx.out, ctx.env, TAVREL_TRY(parse_pack_command(matches)));
}

}  // namespace tavrel::pack
