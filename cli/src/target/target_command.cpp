// The targets directory and the active target, loading a target, and the `target` subcommands
// with their own failure printing.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/target/target.hpp"

namespace tavrel::target {

using grammar::Arg;
using grammar::Command;
namespace fs = std::filesystem;

namespace {

// Gives the refusals built here the kUnexpected exit code; find_target_paths picks kUsage itself
// when no targets folder exists.
CommandError failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// The separator is added once out holds text, so {"a", "b"} with ", " gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// On failure the system's text for the error number lands in error and nothing is returned; on
// success error is left untouched.
std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  auto content = read_file_text(path);
  if (!content) {
    error = std::strerror(content.error().error);
    return std::nullopt;
  }
  return std::move(*content);
}

// The document for writing as YAML: tags dropped, tagged keys as their text.
Value untagged_document(const Value& value) {
  // Tags can be nested, so they are peeled until a plain value is left; the type tests below would
  // otherwise see the tag's wrapper instead of the array or mapping inside.
  const Value* v = &value;
  while (auto tagged = records::yaml_tagged(*v)) v = &tagged->value;
  if (v->is_array()) {
    Value out = Value::array();
    for (const auto& item : *v) out.push_back(untagged_document(item));
    return out;
  }
  if (v->is_object()) {
    Value out = Value::object();
    // Entries are appended to the underlying sequence rather than set by key. File order is kept,
    // and two keys that read the same once their tags are gone (a tagged 1 and the string "1")
    // both stay in the output instead of one replacing the other.
    auto& entries = out.get_ref<Value::object_t&>();
    for (const auto& [key, item] : v->items()) {
      auto tagged = records::yaml_tagged_key(key);
      entries.emplace_back(tagged ? std::string(tagged->value) : key, untagged_document(item));
    }
    return out;
  }
  return *v;
}

// A missing key and an empty string look the same to the caller. Where a missing value must be
// refused, that has to be checked first, as target_environment does with its key list.
std::string text_or_empty(const Value& document, std::string_view key) {
  const Value* v = lookup_dotted(document, key);
  return v ? value_text(*v) : std::string();
}

std::string strip_https(std::string text) {
  while (text.starts_with("https://")) text.erase(0, 8);
  return text;
}

// A leading digit passes because run_env puts "TF_VAR_" in front: "2nd" becomes TF_VAR_2nd, which
// is a valid name. Used on a bare name, this test would be too loose.
bool is_shell_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// With neither variable set, the path keeps a literal "~", which the filesystem does not expand.
// It still gives run_setup_json a readable path to name when it reports that the CA file was not
// found.
fs::path default_lab_ca_path(const Env& env) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return fs::path("~/.local/state/tavrel/pki/ca.crt");
  return fs::path(std::string(*home)) / ".local/state/tavrel/pki/ca.crt";
}

// Feeds the PEM text to openssl on standard input and returns its raw standard output. The
// arguments name no input file, so separate calls judge the same bytes even if the file on disk
// changes between them; shown serves the messages only.
std::expected<std::string, CommandError> run_openssl(RunContext& ctx, const std::string& shown, std::string_view pem,
                                                     const std::vector<std::string>& args) {
  if (!ctx.services.runner.has_program("openssl")) {
    return fail(failure("setup-json: openssl is required to check that the file is a CA certificate"));
  }
  RunRequest request;
  request.program = "openssl";
  request.args = args;
  request.stdin_bytes = std::string(pem);
  request.raw_stdout = true;  // the DER form is bytes, not text
  const StartReason why;
  auto run = ctx.services.runner.run(request);
  if (!run) return fail(failure("setup-json: " + shown + ": " + why.text()));
  if (!run->success) {
    // What openssl wrote to stderr may not be UTF-8, so it is converted before trimming; if
    // nothing is left, the message ends without a dangling colon.
    const std::string said(trim_unicode_space(utf8_lossy(run->stderr_text)));
    if (said.empty()) return fail(failure("setup-json: " + shown + " is not a valid certificate"));
    return fail(failure("setup-json: " + shown + " is not a valid certificate: " + said));
  }
  return run->stdout_text;
}

Outcome print_text_result(Output& out, const nlohmann::json& data, std::string_view text) {
  return out.emit_result(data, text);
}

// Shows the active target with its derived network values filled in. The YAML text has its tags
// dropped, while the JSON data comes from the still tagged document through to_json and is null
// when a mapping key is no text.
Outcome run_show(RunContext& ctx, const TargetPaths& paths) {
  auto [name, source] = TAVREL_TRY(resolve_active_target(ctx.env, paths));
  const Value filled = fill_network_defaults(TAVREL_TRY(load_target(paths.targets_dir, name)));
  const Value* description = lookup_dotted(filled, "description");
  // Readiness is not checked here, so a target that is not ready can still be shown; the
  // description is therefore tested before its text is used below.
  if (!description) return fail(failure("target " + name + ": description: missing"));
  std::string yaml = records::write_yaml(untagged_document(filled));
  // Cuts trailing whitespace from the YAML: "a: 1\n" has its last other character at index 3, so
  // erasing starts at 4. Text of nothing but whitespace is erased from 0.
  const std::size_t end = yaml.find_last_not_of(" \t\r\n\f\v");
  yaml.erase(end == std::string::npos ? 0 : end + 1);
  const std::string text = name + " (" + source + "): " + value_text(*description) + "\n" + yaml;
  auto data = to_json(filled);
  return print_text_result(ctx.out, data ? *data : nlohmann::json(nullptr), text);
}

// The lookup runs on the filled document, so derived values such as lab_ip can be read even when
// the target's file does not spell them out. Readiness is not required.
Outcome run_get(RunContext& ctx, const TargetPaths& paths, const std::string& key) {
  auto [name, source] = TAVREL_TRY(resolve_active_target(ctx.env, paths));
  const Value filled = fill_network_defaults(TAVREL_TRY(load_target(paths.targets_dir, name)));
  const Value* value = lookup_dotted(filled, key);
  if (!value) return fail(failure(name + ": no " + key));
  auto json_value = to_json(*value);
  return print_text_result(ctx.out,
                           {{"key", key}, {"target", name}, {"value", json_value ? *json_value : nlohmann::json(nullptr)}},
                           value_text(*value));
}

// Collects the fixed exports first, then the product name, then the tf_vars. That order matters
// when the lines are evaluated: a tf_vars key "domain" yields a second TF_VAR_domain line, and the
// later one wins in the shell.
Outcome run_env(RunContext& ctx, const TargetPaths& paths) {
  auto [name, source] = TAVREL_TRY(resolve_active_target(ctx.env, paths));
  const Value document = TAVREL_TRY(load_target(paths.targets_dir, name));
  TAVREL_TRY_VOID(require_target_ready(name, document, paths.repo_root));
  std::vector<EnvExport> exports = TAVREL_TRY(target_environment(document, name, paths.repo_root, ctx.env));
  if (const Value* product = lookup_dotted(document, "product_name")) {
    exports.push_back({"TF_VAR_product_name", value_text(*product)});
  }
  // tf_vars is optional; a value that is absent, tagged or no mapping adds no exports and raises
  // no error.
  const Value* tf_vars = lookup_dotted(document, "tf_vars");
  if (tf_vars && tf_vars->is_object() && !records::yaml_tagged(*tf_vars)) {
    for (const auto& [raw, value] : tf_vars->items()) {
      std::string key = raw;
      // A key with a tag of its own is exported under its text, while one with a standard YAML tag
      // is passed over without a warning.
      if (auto tagged = records::yaml_tagged_key(raw)) {
        if (tagged->tag.starts_with("tag:yaml.org,2002:")) continue;  // a number, boolean or null key
        key = std::string(tagged->value);
      }
      // The name goes into the line unquoted: anything but a plain name would run as code.
      if (!is_shell_name(key)) {
        ctx.out.emit_warning("target " + name + ": tf_vars." + key + " is not a shell variable name; not exported");
        continue;
      }
      // Strings go out as they are; other values become compact JSON. A list [1, 2] is exported as
      // '[1,2]', with the quotes added by export_line.
      exports.push_back({"TF_VAR_" + key, value.is_string() ? value.get<std::string>() : json_text_or_null(value)});
    }
  }
  std::vector<std::string> lines;
  for (const auto& e : exports) lines.push_back(export_line(e));
  return print_text_result(ctx.out, {{"exports", lines}, {"target", name}}, joined(lines, "\n"));
}

Outcome run_check(RunContext& ctx, const TargetPaths& paths, const std::optional<std::string>& given) {
  std::string name;
  // A name given on the command line skips resolve_active_target, so a target can be checked
  // before any has been made active.
  if (given) {
    name = *given;
  } else {
    name = TAVREL_TRY(resolve_active_target(ctx.env, paths)).first;
  }
  const Value document = TAVREL_TRY(load_target(paths.targets_dir, name));
  const auto problems = validate_target(document, paths.repo_root);
  if (problems.empty()) {
    // Dereferencing the description without a test depends on validate_target reporting a missing
    // one as a problem; that rule must stay in place.
    return print_text_result(ctx.out, {{"target", name}, {"valid", true}},
                             "\u2714 target " + name + ": " + value_text(*lookup_dotted(document, "description")));
  }
  // JSON output carries the problems in one error, as joined text and as a list. Otherwise each
  // problem gets its own line on stderr and the exit code is returned as a plain value, since the
  // lines have already been written.
  if (ctx.out.is_json()) {
    return fail(with_error_data(failure(joined(problems, "; ")), {{"problems", problems}, {"target", name}}));
  }
  std::string lines;
  for (const auto& p : problems) lines += "\u2718 " + name + ": " + p + "\n";
  ctx.out.write_human(Output::Stream::err, lines);
  return exit_code::kUnexpected;
}

// Builds the client setup from a ready target and the lab CA file. The target is checked before
// the CA, and the certificate has to pass all its checks before anything is printed, so a failed
// run yields no partial setup.
Outcome run_setup_json(RunContext& ctx, const TargetPaths& paths, const std::optional<std::string>& ca) {
  auto [name, source] = TAVREL_TRY(resolve_active_target(ctx.env, paths));
  const Value document = TAVREL_TRY(load_target(paths.targets_dir, name));
  TAVREL_TRY_VOID(require_target_ready(name, document, paths.repo_root));
  const fs::path ca_path = ca ? fs::path(*ca) : default_lab_ca_path(ctx.env);
  const std::string shown = ca_path.string();
  const std::string domain = text_or_empty(document, "domain");

  std::string netbird_host = "netbird." + domain;
  const Value* enabled = lookup_dotted(document, "tf_vars.public_edge.enabled");
  const Value* edge_host = lookup_dotted(document, "tf_vars.public_edge.netbird_host");
  // The edge host replaces "netbird.<domain>" only if enabled is a real boolean true and the
  // host's text is not empty. A quoted "true" is a string and leaves the default in place.
  if (enabled && enabled->is_boolean() && enabled->get<bool>() && edge_host && !value_text(*edge_host).empty()) {
    netbird_host = value_text(*edge_host);
  }
  // The target's own network comes first, followed by the compute networks in file order; entries
  // without a cidr are left out.
  nlohmann::json networks = nlohmann::json::array({text_or_empty(document, "network.cidr")});
  const Value* compute = lookup_dotted(document, "tf_vars.compute_networks");
  if (compute && compute->is_object() && !records::yaml_tagged(*compute)) {
    for (const auto& [key, entry] : compute->items()) {
      if (const Value* cidr = lookup_dotted(entry, "cidr")) networks.push_back(value_text(*cidr));
    }
  }

  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as no regular file
  // instead of throwing, and is reported as not found.
  if (!fs::is_regular_file(ca_path, ec)) return fail(failure("setup-json: CA file " + shown + " not found"));
  std::string read_error;
  // A failed read and content that is not UTF-8 both end up as empty text, which the count below
  // refuses with zero certificates.
  std::string pem = read_file(ca_path, read_error).value_or("");
  if (!is_valid_utf8(pem)) pem.clear();
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  int certificates = 0;
  // Two begin markers are enough to refuse the file, so the search stops there. Refusing bundles
  // matters because openssl x509 reads just the first certificate of its input, and the rest would
  // go unnoticed.
  for (std::size_t at = pem.find(kBegin); at != std::string::npos && certificates < 2; at = pem.find(kBegin, at + 1)) {
    ++certificates;
  }
  if (certificates != 1) return fail(failure("setup-json: " + shown + " must hold exactly one PEM certificate"));
  // The fingerprint is taken over the DER bytes, so line wrapping or extra text around the PEM
  // block does not change ca_sha256.
  const std::string der = TAVREL_TRY(run_openssl(ctx, shown, pem, {"x509", "-outform", "DER"}));
  // Upper-casing makes the search for CA:TRUE independent of the letter case openssl prints.
  const std::string constraints =
      ascii_upper(utf8_lossy(TAVREL_TRY(run_openssl(ctx, shown, pem, {"x509", "-noout", "-ext", "basicConstraints"}))));
  if (constraints.find("CA:TRUE") == std::string::npos) {
    return fail(failure("setup-json: " + shown + " is not a CA certificate (basicConstraints CA:TRUE)"));
  }
  const nlohmann::json setup = {{"ca_sha256", sha256_hex(der)},
                                {"format", 1},
                                {"gitlab_host", strip_https(text_or_empty(document, "gitlab.url"))},
                                {"lab_networks", networks},
                                {"netbird_management_url", "https://" + netbird_host},
                                {"portal", "https://portal." + domain}};
  return print_text_result(ctx.out, setup, dump_record(setup));
}

// Loads and validates the target before touching the disk, so a name that is unknown or not ready
// leaves the previous choice in the state file.
Outcome run_use(RunContext& ctx, const TargetPaths& paths, const std::string& name) {
  const Value document = TAVREL_TRY(load_target(paths.targets_dir, name));
  const auto problems = validate_target(document, paths.repo_root);
  if (!problems.empty()) {
    std::string message = "target " + name + " is not ready:";
    for (const auto& p : problems) message += "\n  " + p;
    return fail(failure(message));
  }
  const fs::path folder = paths.state_file.parent_path();
  if (folder.empty()) return fail(failure("target state has no parent directory"));
  std::error_code ec;
  // Creates missing parent folders; ones that already exist are no error.
  fs::create_directories(folder, ec);
  if (ec) return fail(failure(folder.string() + ": " + ec.message()));
  // Replaced whole, never written in place: a run reading the active target meanwhile finds the
  // old name or the new one, never an empty file. A link there stays a link to the file it names.
  if (auto written = replace_person_file(paths.state_file, name + "\n"); !written) {
    return fail(std::move(written.error()));
  }
  return print_text_result(ctx.out, {{"active", true}, {"target", name}}, "active target: " + name);
}

// Sends the subcommand word to its handler. The words and the argument names "name", "key" and
// "ca" must match those declared in add_target_grammar. sub is dereferenced only after a word is
// known to be present, which is why the test for a missing word comes first.
Outcome run_target(RunContext& ctx, const TargetPaths& paths, const grammar::Matches& matches) {
  const auto& word = matches.subcommand_name();
  const grammar::Matches* sub = matches.subcommand();
  if (!word || *word == "show") return run_show(ctx, paths);
  if (*word == "get") return run_get(ctx, paths, TAVREL_TRY(required_value(*sub, "key")));
  if (*word == "env") return run_env(ctx, paths);
  if (*word == "check") return run_check(ctx, paths, sub->value("name"));
  if (*word == "setup-json") return run_setup_json(ctx, paths, sub->value("ca"));
  if (*word == "use") return run_use(ctx, paths, TAVREL_TRY(required_value(*sub, "name")));
  return fail(unknown_subcommand(*word));
}

}  // namespace

// Finds the repository by its targets folder, then places the state file under the home directory.
// A home is required even when TAVREL_TARGET names the target, because the state path is part of
// the result.
std::expected<TargetPaths, CommandError> find_target_paths(const Env& env) {
  const fs::path start(env.cwd());
  std::optional<fs::path> found;
  // Walks upwards and stops at the nearest match: started in /r/cli/src with a folder /r/targets,
  // it tries /r/cli/src, then /r/cli, and settles on /r. At the root the parent equals the
  // directory itself, which ends the loop. A directory that cannot be examined counts as no match.
  for (fs::path dir = start;;) {
    std::error_code ec;
    if (fs::is_directory(dir / "targets", ec)) {
      found = dir;
      break;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (!found) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "no targets directory here or above " + start.string()),
                               "run it in the Tavrel repository"));
  }
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return fail(failure("no home directory: set HOME or USERPROFILE"));
  return TargetPaths{*found / "targets", *found, fs::path(std::string(*home)) / ".local/state/tavrel/target"};
}

std::vector<std::string> list_targets(const fs::path& targets_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read gives an empty list, and an error midway ends the loop with the
  // names found so far. Callers use the list only to fill in their messages.
  for (fs::directory_iterator it(targets_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path().filename();
    // Only the last extension counts, so "a.b.yaml" is listed as "a.b".
    if (file.extension() != ".yaml") continue;
    const std::string stem = file.stem().string();
    if (stem.empty()) continue;
    names.push_back(utf8_lossy(stem));
  }
  // Directory iteration has no fixed order; sorting keeps the messages stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::pair<std::string, std::string>, CommandError> resolve_active_target(const Env& env,
                                                                                       const TargetPaths& paths) {
  // The environment wins over the state file, so after `use b` a shell with TAVREL_TARGET=a still
  // works on a. The name is not checked here; load_target refuses unknown ones.
  if (auto named = env.get_nonempty("TAVREL_TARGET")) return std::pair{std::string(*named), std::string("TAVREL_TARGET")};
  std::error_code ec;
  if (fs::exists(paths.state_file, ec) && !fs::is_directory(paths.state_file, ec)) {
    std::string error;
    auto content = read_file(paths.state_file, error);
    if (!content) return fail(failure(paths.state_file.string() + ": " + error));
    if (!is_valid_utf8(*content)) {
      return fail(failure(paths.state_file.string() + ": stream did not contain valid UTF-8"));
    }
    // A state file that is empty or holds only whitespace counts as no choice and falls through to
    // the refusal below, which lists the available targets.
    const std::string name(trim_unicode_space(*content));
    if (!name.empty()) return std::pair{name, paths.state_file.string()};
  }
  return fail(failure("no active target: TAVREL_TARGET=<name> or `just infra target use <name>` (" +
                      joined(list_targets(paths.targets_dir), ", ") + ")"));
}

std::expected<Value, CommandError> load_target(const fs::path& targets_dir, std::string_view name) {
  // A lambda, so that the targets folder is listed only when a refusal needs the names.
  auto unknown = [&] {
    return fail(failure("unknown target " + std::string(name) + ": " + joined(list_targets(targets_dir), ", ")));
  };
  // The name becomes part of a file path. One with a separator could point outside targets_dir, so
  // it is answered as unknown before any path is built from it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return unknown();
  }
  const fs::path path = targets_dir / (std::string(name) + ".yaml");
  std::error_code ec;
  if (!fs::exists(path, ec) || fs::is_directory(path, ec)) return unknown();
  std::string error;
  auto content = read_file(path, error);
  if (!content) return fail(failure(path.string() + ": " + error));
  // Read as text first, as the state file is: bytes that are not UTF-8 are the file's fault.
  if (!is_valid_utf8(*content)) return fail(failure(path.string() + ": stream did not contain valid UTF-8"));
  // Tags are kept in the result, which is why code working on the document tests for tagged values
  // and keys before treating them as plain ones.
  auto document = records::parse_yaml_strict(*content, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                             records::YamlMode::kLenient);
  if (!document) return fail(failure("target " + std::string(name) + ": invalid YAML: " + document.error().message));
  return std::move(*document);
}

std::expected<std::vector<EnvExport>, CommandError> target_environment(const Value& document, std::string_view name,
                                                                       const fs::path& repo_root, const Env& env) {
  // These keys must all be present before anything is built: text_or_empty would turn a missing
  // one into an empty export, and site and site_sql are dereferenced below without a test. The
  // first missing key, in this order, is the one reported.
  for (std::string_view key : {"gitlab.url", "gitlab.project_id", "backup.repository", "domain", "network.mtu",
                               "gitlab.project", "lab.vm_memory", "host.ram_margin_gib", "host.inventory",
                               "host.pool_size", "site", "site_sql", "site_sql.address"}) {
    if (!lookup_dotted(document, key)) {
      return fail(failure("target " + std::string(name) + ": " + std::string(key) + ": missing"));
    }
  }
  auto text = [&](std::string_view key) { return text_or_empty(document, key); };
  const std::string gitlab_host = strip_https(text("gitlab.url"));
  // The scheme is stripped from the host and put back, so the URL comes out the same whether or
  // not gitlab.url has it. Project id 7 gives a URL ending in /api/v4/projects/7/terraform/state.
  const std::string state_base = "https://" + gitlab_host + "/api/v4/projects/" + text("gitlab.project_id") +
                                 "/terraform/state";
  std::string restic = text("backup.repository");
  // The home directory is put in here because export_line single-quotes a value with "~", and the
  // shell does not expand it inside quotes. With HOME=/home/u, "~/backup" becomes /home/u/backup;
  // a form like "~u/backup" is left alone.
  if (restic.starts_with("~/")) {
    std::string home;
    if (auto h = env.get_nonempty("HOME")) {
      home = std::string(*h);
    } else if (auto p = env.get("USERPROFILE")) {
      home = std::string(*p);
    }
    restic = home + "/" + restic.substr(2);
  }
  // These two keys are optional and so are not in the list above; when absent, the defaults at the
  // end of the result apply.
  const Value* remote = lookup_dotted(document, "incus.remote");
  const Value* credentials = lookup_dotted(document, "gitlab.state_credentials");
  return std::vector<EnvExport>{
      {"TAVREL_TARGET", std::string(name)},
      {"TF_VAR_target", std::string(name)},
      {"TFSTATE_BASE", state_base},
      {"TF_VAR_tfstate_base", state_base},
      {"TF_VAR_domain", text("domain")},
      {"TF_VAR_bridge_mtu", text("network.mtu")},
      {"GITLAB_HOST", gitlab_host},
      {"LAB_GITLAB_PROJECT", text("gitlab.project")},
      {"RESTIC_REPOSITORY", restic},
      {"LAB_VM_MEMORY", text("lab.vm_memory")},
      {"RAM_MARGIN_GIB", text("host.ram_margin_gib")},
      {"HOST_INVENTORY", (repo_root / fs::path(text("host.inventory"))).string()},
      {"INCUS_POOL_SIZE", text("host.pool_size")},
      {"TF_VAR_machine", json_text_or_null(*lookup_dotted(document, "site"))},
      {"TF_VAR_site_sql", json_text_or_null(*lookup_dotted(document, "site_sql"))},
      {"PORTAL_SQL_SITE_SERVER", text("site_sql.address")},
      {"TF_VAR_incus_remote", remote ? value_text(*remote) : std::string("local")},
      {"TFSTATE_CREDS", credentials ? value_text(*credentials) : std::string("gitlab-state.json.age")},
  };
}

// Only the value is quoted. The name must already be a plain shell name, either one of the fixed
// ones or one that passed is_shell_name.
std::string export_line(const EnvExport& variable) {
  return "export " + variable.name + "=" + quote_shell_word(variable.value);
}

// The names declared here are looked up as strings in run_target, so a new subcommand or argument
// needs a matching change there. The arguments of `get` and `use` are required; `check` falls back
// to the active target, and `setup-json` to the default CA path.
void add_target_grammar(Command& target) {
  target.with_subcommand(Command("check", "Validate a target (the active one by default)")
                             .with_arg(Arg::positional_arg("name", "NAME", "The target (default: the active one)")));
  target.with_subcommand(Command("show", "Show the active target and where it was chosen"));
  target.with_subcommand(Command("env", "Print shell exports for the active target"));
  target.with_subcommand(Command("get", "Print one dotted value from the active target")
                             .with_arg(Arg::positional_arg("key", "KEY", "A dotted key, e.g. network.cidr").with_required()));
  target.with_subcommand(Command("setup-json", "Print the client setup JSON derived from the active target")
                             .with_arg(Arg::option("ca", "ca", "CA", "PEM file containing the lab CA")));
  target.with_subcommand(Command("use", "Make a target active in the local state file")
                             .with_arg(Arg::positional_arg("name", "NAME", "The target to make active").with_required()));
}

Outcome run_target_command(const grammar::Matches& matches, RunContext& ctx) {
  // Only the search goes back to the common failure handling; the rest prints its own.
  const TargetPaths paths = TAVREL_TRY(find_target_paths(ctx.env));
  return report_target_outcome(ctx.out, run_target(ctx, paths, matches));
}

}  // namespace tavrel::target
