/*
 * Turns a repository's part of the application catalogue into run and debug files for several
 * editors. build_tooling_input condenses the manifests into one ToolingInput, the document and
 * configuration functions render text from it, and write_generated_checkout_file and
 * write_generated_file decide whether the disk may be changed. The outcomes gather in one
 * ToolingReport, which write_editor_files reports as a single step at the end. A refused or failed
 * write becomes kKept instead of an error, so the remaining files still get their turn.
 */
#include "cli/src/services/editor_files/editor_files.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_run/debuggers.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::editor_files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `close` ends the comment where the format needs it, as XML does. read_generated_file searches
// the first line only, so this line must open the file; anything put before it would make the next
// run treat the file as the person's.
std::string marker_line(std::string_view open, std::string_view close = "") {
  return std::string(open) + std::string(kMarker) + std::string(kMarkerTail) + std::string(close) + "\n";
}

// Ending every address in exactly one slash makes "/shop" and "/shop/" the same address, so
// neither looks shorter when build_tooling_input compares lengths.
std::string site_address(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return "https://" + std::string(kLocalSiteHost) + std::string(path) + "/";
}

// A relative path that stays inside its folder: plain parts only, not absolute.
bool safe_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  // A leading or doubled slash shows up as an empty part. Backslash and colon are refused because
  // Windows reads them as a separator and a drive or stream mark.
  for (std::string_view part : split_at(relative, '/'))
    if (part.empty() || part == "." || part == ".." || part.find_first_of("\\:") != std::string_view::npos)
      return false;
  return true;
}

// The value goes in as it is, so callers must pass text from the catalogue through
// xml_attribute_escape first.
std::string attribute(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// The marker comment stands before the root element, which XML allows only as long as no XML
// declaration follows it.
std::string component(std::string_view configuration) {
  return marker_line("<!-- ", " -->") + "<component name=\"ProjectRunConfigurationManager\">\n" +
         std::string(configuration) + "</component>\n";
}

std::string short_configuration(const std::vector<std::string>& attributes) {
  std::string start = "  <configuration";
  for (const std::string& a : attributes) start += " " + a;
  return start + ">\n    <method v=\"2\" />\n  </configuration>\n";
}

}  // namespace

void ToolingReport::record(std::string name, WriteOutcome outcome) {
  if (outcome == WriteOutcome::kWritten) written.push_back(std::move(name));
  else if (outcome == WriteOutcome::kKept) kept.push_back(std::move(name));
}

std::optional<ToolingInput> build_tooling_input(std::span<const devkit::AppManifest> catalogue,
                                                std::string_view repository) {
  const auto manifests = devkit::apps_sharing_repository(catalogue, repository);
  if (manifests.empty()) return std::nullopt;
  ToolingInput input;
  input.product = manifests.front()->product;
  std::set<std::string> seen;
  for (const devkit::AppManifest* manifest : manifests) {
    if (!manifest->dev) continue;
    for (const auto& [name, service] : manifest->dev->services) {
      // The first manifest to name a service wins. A later one of the same name is skipped whole,
      // so its routes have no say in the site address either.
      if (!seen.insert(name).second) continue;
      ToolingService entry{name, service.dir.value_or("."), 0, 0, Debugger::kNone, service.port};
      if (const auto debugger = planned_debugger(service)) {
        // Any runtime other than Python is treated as Node, so a new DebugRuntime value needs its
        // own case here.
        entry.debugger = debugger->runtime == DebugRuntime::kPython ? Debugger::kDebugpy : Debugger::kNode;
        entry.inspect_port = debugger->listen;
        entry.attach_port = debugger->attach;
      }
      if (!service.routes.empty()) {
        const std::string address = site_address(service.routes.front().path);
        // The strict comparison keeps the earlier address on a tie. With first routes
        // "/shop/admin", "/shop" and "/blog", the second replaces the first and the third, being
        // equally long, changes nothing.
        if (!input.site_url || address.size() < input.site_url->size()) input.site_url = address;
      }
      input.services.push_back(std::move(entry));
    }
  }
  if (input.services.empty()) return std::nullopt;
  return input;
}

GeneratedFileState read_generated_file(const fs::path& path) {
  using Kind = GeneratedFileState::Kind;
  std::error_code ec;
  const fs::file_status status = link_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {Kind::kMissing, ""};
  if (status.type() != fs::file_type::regular) return {Kind::kForeign, ""};
  const std::uintmax_t size = fs::file_size(path, ec);
  // The size is checked before anything is read, and the same limit goes to the read itself, since
  // the file may grow in between.
  if (ec || size > kMaxGeneratedFile) return {Kind::kForeign, ""};
  auto text = read_file_text(path, kMaxGeneratedFile);
  // An empty file holds no marker, so it counts as the person's and is not filled in.
  if (!text || text->empty() || !is_valid_utf8(*text)) return {Kind::kForeign, ""};
  // Without a line break find gives npos and the whole text is taken as the first line.
  std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first.find(kMarker) == std::string_view::npos) return {Kind::kForeign, ""};
  return {Kind::kGenerated, std::move(*text)};
}

WriteOutcome write_generated_checkout_file(CommandRunner& runner, const fs::path& checkout, std::string_view relative,
                                           std::string_view text) {
  // This has to come before the path is joined to the checkout, where a ".." part would lead out
  // of it.
  if (!safe_relative_path(relative)) return WriteOutcome::kKept;
  const fs::path rel{std::string(relative)};
  // A linked folder on the way could carry the write to a place outside the checkout even though
  // the path's text looks harmless.
  if (!ancestors_are_real_directories(checkout, rel)) return WriteOutcome::kKept;
  const std::string name(relative);
  // With --error-unmatch, ls-files fails for a path Git does not track, so success means that the
  // file is tracked and belongs to the repository.
  if (auto tracked = git_command(runner, checkout, {"ls-files", "--error-unmatch", "--", name});
      tracked && tracked->success)
    return WriteOutcome::kKept;
  if (read_generated_file(checkout / rel).kind == GeneratedFileState::Kind::kForeign) return WriteOutcome::kKept;
  // Through the one writer of checkouts: no link followed, and a file that appears meanwhile kept.
  const auto file = look_at_checkout_file({}, checkout, rel, text, kMarker);
  if (!file) return WriteOutcome::kKept;
  // Returning here leaves Git's exclude rules untouched when there is nothing to write.
  if (file->state() == CheckoutFileState::kSame) return WriteOutcome::kUnchanged;
  if (!file->writable()) return WriteOutcome::kKept;
  // check-ignore succeeds when an ignore rule already covers the path, and only otherwise is an
  // exclude entry added. This happens before the write, so a file that cannot be excluded is not
  // created and does not turn up as untracked.
  if (!git_succeeds(runner, checkout, {"check-ignore", "-q", "--", name}) &&
      !ensure_git_excluded(runner, checkout, name))
    return WriteOutcome::kKept;
  return write_checkout_file(*file) ? WriteOutcome::kWritten : WriteOutcome::kKept;
}

// A missing file and an outdated generated one both go on to the write. Comparing the text first
// spares the disk a write when nothing changed.
WriteOutcome write_generated_file(const fs::path& path, std::string_view text) {
  const GeneratedFileState state = read_generated_file(path);
  if (state.kind == GeneratedFileState::Kind::kForeign) return WriteOutcome::kKept;
  if (state.kind == GeneratedFileState::Kind::kGenerated && state.text == text) return WriteOutcome::kUnchanged;
  return write_state_file(path, text) ? WriteOutcome::kWritten : WriteOutcome::kKept;
}

// For the product "shop" with `debug` this gives dev shop --target site --run --debug; for "-x" it
// gives dev --target site --run --debug -- -x.
std::vector<std::string> dev_run_args(const ToolingInput& input, bool debug) {
  const bool option_like = input.product.starts_with('-');
  std::vector<std::string> args = {"dev"};
  if (!option_like) args.push_back(input.product);
  args.insert(args.end(), {"--target", "site", "--run"});
  // This must be added before the "--" below, because whatever follows "--" is read as a plain
  // argument and no longer as an option.
  if (debug) args.emplace_back("--debug");
  if (option_like) args.insert(args.end(), {"--", input.product});
  return args;
}

std::string dev_run_command(const ToolingInput& input, bool debug) {
  std::vector<std::string> words = {"tavrel"};
  for (std::string& arg : dev_run_args(input, debug)) words.push_back(std::move(arg));
  return shown_command(words);
}

namespace {

// A word PowerShell hands to a program as it stands: letters, digits and "_./:-", never "--".
bool plain_powershell_word(std::string_view word) {
  // "--" needs its own test because its characters would all pass, while words such as "--run" may
  // go through unquoted.
  return !word.empty() && word != "--" && std::ranges::all_of(word, [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == '-';
  });
}

}  // namespace

std::string dev_run_script(const ToolingInput& input, bool debug, bool windows) {
  if (!windows) return dev_run_command(input, debug);
  std::string script = "tavrel";
  // Quoting is decided word by word, so a product with a space stays one argument while the fixed
  // words remain readable.
  for (const std::string& arg : dev_run_args(input, debug))
    script += " " + (plain_powershell_word(arg) ? arg : powershell_literal(arg));
  return script;
}

std::string render_generated_json(const json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
  // The leading "//" line means the result is JSON with comments, which Visual Studio Code accepts
  // in these files but a strict JSON parser refuses.
  return marker_line("// ") + value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// A service without a debugger adds nothing, so the array can come out empty. Both kinds use
// `attach_port`, but debugpy expects host and port inside "connect" whereas Node takes them at the
// top level.
json service_attach_configs(std::span<const ToolingService> services) {
  json configs = json::array();
  for (const ToolingService& service : services) {
    const std::string name = "Attach: " + service.name;
    if (service.debugger == Debugger::kNode) {
      configs.push_back({{"name", name},
                         {"type", "node"},
                         {"request", "attach"},
                         {"address", "127.0.0.1"},
                         {"port", service.attach_port},
                         {"restart", true},
                         {"skipFiles", json::array({"<node_internals>/**"})},
                         {"cwd", "${workspaceFolder}/" + service.dir}});
    } else if (service.debugger == Debugger::kDebugpy) {
      configs.push_back({{"name", name},
                         {"type", "debugpy"},
                         {"request", "attach"},
                         {"connect", {{"host", "127.0.0.1"}, {"port", service.attach_port}}},
                         {"justMyCode", true}});
    }
  }
  return configs;
}

namespace {

// A "process" task starts the program without a shell, so the arguments are passed as a list and
// need no quoting. The background patterns tell the editor when a task that keeps running is
// ready: it counts as busy from the start, and a line with "ready: " ends that phase, which is
// what a launch waiting on this task needs. From "  error: port in use" the problem pattern takes
// "port in use" as the message.
json vscode_task(const std::string& label, const ToolingInput& input, bool debug) {
  return {{"label", label},
          {"type", "process"},
          {"command", "tavrel"},
          {"args", dev_run_args(input, debug)},
          {"options", {{"cwd", "${workspaceFolder}"}}},
          {"isBackground", true},
          {"presentation", {{"panel", "dedicated"}, {"reveal", "always"}}},
          {"problemMatcher",
           {{"owner", "tavrel"},
            {"pattern", {{"regexp", "^\\s*error: (.*)$"}, {"message", 1}}},
            {"background", {{"activeBegin", true}, {"beginsPattern", "toolchain"}, {"endsPattern", "ready: "}}}}}};
}

}  // namespace

json vscode_tasks_document(const ToolingInput& input) {
  // vscode_launch_document refers to the debug task by its label, so both places must spell it
  // alike.
  return {{"version", "2.0.0"},
          {"tasks", json::array({vscode_task("tavrel: run " + input.product, input, false),
                                 vscode_task("tavrel: debug " + input.product, input, true)})}};
}

json vscode_launch_document(const ToolingInput& input) {
  json configurations = service_attach_configs(input.services);
  if (input.site_url)
    configurations.push_back({{"name", "Open " + input.product + " (sign in with the site's test user)"},
                              {"type", "msedge"},
                              {"request", "launch"},
                              {"url", *input.site_url}});
  json compounds = json::array();
  // With neither a debugger nor a site address there is nothing to group, and the compound is left
  // out.
  if (!configurations.empty()) {
    json names = json::array();
    // A compound refers to its members by name, so the names are collected once the browser entry
    // has been added. Attach names stay distinct because build_tooling_input drops repeated
    // service names.
    for (const json& c : configurations) names.push_back(c.at("name"));
    compounds.push_back({{"name", "Debug " + input.product},
                         {"configurations", names},
                         {"preLaunchTask", "tavrel: debug " + input.product},
                         {"stopAll", true}});
  }
  return {{"version", "0.2.0"}, {"configurations", configurations}, {"compounds", compounds}};
}

json vscode_extensions_document(const ToolingInput& input) {
  // One debugpy service is enough, and the search ends there.
  for (const ToolingService& service : input.services)
    if (service.debugger == Debugger::kDebugpy)
      return {{"recommendations", json::array({"ms-python.python", "ms-python.debugpy"})}};
  return {{"recommendations", json::array()}};
}

std::optional<fs::path> code_workspace_path(const fs::path& checkout) {
  fs::path folder = checkout;
  // A path with a trailing slash has an empty last part: "/work/shop/" becomes "/work/shop" here,
  // and the result is "/work/shop.code-workspace".
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path parent = folder.parent_path();
  // A root has no name to build on, and a bare relative name such as "shop" has an empty parent,
  // so both give none.
  if (!folder.has_filename() || parent.empty() || parent == folder) return std::nullopt;
  return parent / (folder.filename().string() + ".code-workspace");
}

void write_vscode_configs(CommandRunner& runner, const fs::path& checkout, const ToolingInput& input,
                          ToolingReport& report) {
  const json tasks = vscode_tasks_document(input);
  const json launch = vscode_launch_document(input);
  const json extensions = vscode_extensions_document(input);
  // Asking about the folder matches any tracked file beneath it, so a single one moves all three
  // documents into the workspace file.
  const auto tracked = git_command(runner, checkout, {"ls-files", "--error-unmatch", "--", ".vscode"});
  if (tracked && tracked->success) {
    const auto path = code_workspace_path(checkout);
    if (!path) return;
    fs::path folder = checkout;
    if (!folder.has_filename()) folder = folder.parent_path();
    // A relative folder path is resolved from the workspace file's own place, which is beside the
    // checkout, so the bare folder name is enough.
    const json workspace = {{"folders", json::array({{{"path", folder.filename().string()}}})},
                            {"tasks", tasks},
                            {"launch", launch},
                            {"extensions", extensions}};
    // This path lies outside the checkout, so the writer without Git checks is the one to use.
    report.record(path->string(), write_generated_file(*path, render_generated_json(workspace)));
    return;
  }
  for (const auto& [relative, document] : {std::pair<std::string, const json&>{".vscode/tasks.json", tasks},
                                           {".vscode/launch.json", launch},
                                           {".vscode/extensions.json", extensions}})
    report.record(relative, write_generated_checkout_file(runner, checkout, relative, render_generated_json(document)));
}

std::string xml_attribute_escape(std::string_view text) {
  std::string out;
  // An XML reader turns a raw line break or tab in an attribute into a space: a script's own
  // lines only survive as character references.
  for (const char c : xml_characters(text)) {
    // Each character is translated once, straight into the output, so the "&" of a finished entity
    // is not escaped again: a"b&c becomes a&quot;b&amp;c.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

// `windows` picks the interpreter here and must match the value given to dev_run_script, because
// the two shells quote words differently.
std::string shell_run_configuration(std::string_view name, std::string_view script, bool windows) {
  // The script travels inside the configuration as text instead of being a file to run.
  // $PROJECT_DIR$ is filled in by the IDE, so no path of this machine ends up in the file.
  const std::pair<std::string_view, std::string> options[] = {
      {"SCRIPT_TEXT", xml_attribute_escape(script)},
      {"INDEPENDENT_SCRIPT_PATH", "true"},
      {"SCRIPT_PATH", ""},
      {"SCRIPT_OPTIONS", ""},
      {"INDEPENDENT_SCRIPT_WORKING_DIRECTORY", "true"},
      {"SCRIPT_WORKING_DIRECTORY", "$PROJECT_DIR$"},
      {"INDEPENDENT_INTERPRETER_PATH", "true"},
      {"INTERPRETER_PATH", windows ? "powershell.exe" : "/bin/sh"},
      {"INTERPRETER_OPTIONS", ""},
      {"EXECUTE_IN_TERMINAL", "true"},
      {"EXECUTE_SCRIPT_FILE", "false"},
  };
  std::string body = "  <configuration " + attribute("default", "false") + " " +
                     attribute("name", xml_attribute_escape(name)) + " " + attribute("type", "ShConfigurationType") +
                     ">\n";
  for (const auto& [option, value] : options)
    body += "    <option " + attribute("name", option) + " " + attribute("value", value) + " />\n";
  body += "    <envs />\n    <method v=\"2\" />\n  </configuration>\n";
  return component(body);
}

void write_jetbrains_run_configs(CommandRunner& runner, const fs::path& checkout, const ToolingInput& input,
                                 ToolingReport& report, bool windows) {
  const std::string folder = ".idea/runConfigurations/";
  auto write = [&](std::string_view prefix, const std::string& name, const std::string& text) {
    const std::string relative = folder + std::string(prefix) + name + ".xml";
    // A name that is not one plain path part names no file of ours.
    report.record(relative, is_plain_path_segment(name) ? write_generated_checkout_file(runner, checkout, relative, text)
                                            : WriteOutcome::kKept);
  };
  const std::string& product = input.product;
  // The prefix keeps the kinds apart, so a service named like the product gets
  // tavrel_attach_shop.xml beside tavrel_run_shop.xml.
  write("tavrel_run_", product,
        shell_run_configuration("tavrel: run " + product, dev_run_script(input, false, windows), windows));
  write("tavrel_debug_", product,
        shell_run_configuration("tavrel: debug " + product, dev_run_script(input, true, windows), windows));
  for (const ToolingService& service : input.services) {
    // Only Node services get an attach file here; those debugged with debugpy are covered by the
    // Visual Studio Code configurations alone.
    if (service.debugger != Debugger::kNode) continue;
    write("tavrel_attach_", service.name,
          component(short_configuration({attribute("default", "false"),
                                         attribute("name", xml_attribute_escape("Attach: " + service.name)),
                                         attribute("type", "ChromiumRemoteDebugType"),
                                         attribute("factoryName", "Chromium Remote"), attribute("host", "127.0.0.1"),
                                         attribute("port", std::to_string(service.attach_port)),
                                         attribute("restartOnDisconnect", "true")})));
  }
  // Without a route in the catalogue there is no address to open, so no browser file is written.
  if (input.site_url)
    write("tavrel_open_", product,
          component(short_configuration({attribute("default", "false"),
                                         attribute("name", xml_attribute_escape("Open " + product)),
                                         attribute("type", "JavascriptDebugType"),
                                         attribute("uri", xml_attribute_escape(*input.site_url))})));
}

void write_herdr_worktree_config(CommandRunner& runner, const fs::path& checkout, const ToolingInput& input,
                                 ToolingReport& report) {
  const std::string relative = ".herdr/worktree.toml";
  // Two layers of quoting apply, and their order matters: the command is quoted for the shell
  // first and then as a TOML string, so that reading the TOML gives back the exact shell command.
  const std::string text = marker_line("# ") + "[scripts]\nrun = " + toml_basic_string(dev_run_command(input, false)) + "\n";
  report.record(relative, write_generated_checkout_file(runner, checkout, relative, text));
}

// The three writers run one after another on the same input and report, so the lists follow the
// order of the calls. `windows` matters to the JetBrains files only.
void write_editor_files(Output& out, CommandRunner& runner, const fs::path& checkout,
                        std::span<const devkit::AppManifest> catalogue, std::string_view repository, bool windows) {
  const auto input = build_tooling_input(catalogue, repository);
  if (!input) return;
  ToolingReport report;
  write_vscode_configs(runner, checkout, *input, report);
  write_herdr_worktree_config(runner, checkout, *input, report);
  write_jetbrains_run_configs(runner, checkout, *input, report, windows);
  std::string message = "editor run and debug configurations ready";
  if (!report.kept.empty()) {
    message += "; kept as they are: ";
    // The separator goes before each name but the first, giving "; kept as they are: a, b".
    for (std::size_t i = 0; i < report.kept.size(); ++i) message += (i ? ", " : "") + report.kept[i];
  }
  // Both commands are given in their POSIX shell form, also on Windows, and a missing site address
  // appears as null so that the key is present either way.
  out.emit_keyed_step("dev.tooling",
                      json{{"written", report.written},
                           {"kept", report.kept},
                           {"run", dev_run_command(*input, false)},
                           {"debug", dev_run_command(*input, true)},
                           {"site_url", input->site_url ? json(*input->site_url) : json(nullptr)}},
                      message);
}

}  // namespace tavrel::editor_files
