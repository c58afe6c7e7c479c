/*
 * Declares the `components` command line, turns its matches into `ComponentsArgs` and runs the
 * listing, the notes or the update. Listing and update share one path: the user's Path is
 * repaired, the registry is asked on request, then `collect_components` gives the rows and fills
 * the CLI look-up beside them. The notes branch off earlier and fetch the CLI's release alone.
 * Listing and notes each emit a JSON object together with text rendered from the same values.
 */
#include "cli/src/components/components.hpp"

#include <algorithm>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/components/components_probe.hpp"
#include "cli/src/components/components_update.hpp"
#include "cli/src/services/checks/netbird_status_once.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/release/user_path.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using grammar::Arg;
using grammar::Command;
using nlohmann::json;

// A client that can't be built becomes a null pointer and its error is dropped, so callers pass
// `client.get()` on as null instead of stopping here. The pinned CA is handed over as a view into
// `pem`, which therefore has to live until the build returns.
std::shared_ptr<HttpClient> release_client(RunContext& ctx) {
  const auto pem = read_pinned_ca(ctx.config_dir);
  auto built = build_stream_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  return built ? *built : nullptr;
}

// What looking up the stable channel gave: the listing's own look-up when the machine is on it,
// else a look at the stable base beside the beta one.
StableLookup stable_lookup(const ComponentsHost& h, const Component& cli, const CliLookup& lookup, HttpClient* client) {
  using Kind = StableLookup::Kind;
  // On the stable channel no second request is made. An empty look-up text counts as nothing
  // published, so a failure reported from this branch carries a text.
  if (cli.channel == "stable") {
    if (cli.available || lookup.kind == CliLookup::Kind::kPublished) return {Kind::kFound, {}};
    if (lookup.nothing_published || lookup.text.empty()) return {Kind::kNothingPublished, {}};
    return {Kind::kFailed, lookup.text};
  }
  // Without a base there is nothing to derive the stable address from, so the listing's own error
  // becomes the answer.
  if (!lookup.base) return {Kind::kFailed, lookup.text};
  const ChannelRelease stable = check_channel_release(client, stable_channel_base(false, *lookup.base), h.config_dir);
  if (stable.kind == ChannelRelease::Kind::kVerified) return {Kind::kFound, {}};
  if (stable.nothing_published) return {Kind::kNothingPublished, {}};
  return {Kind::kFailed, stable.message};
}

// The summary gives the message first and the flag second; `channel_status_json` takes them the
// other way round.
json stable_status(const ComponentsHost& h, const Component& cli, const CliLookup& lookup, HttpClient* client) {
  const auto [message, found] = stable_channel_summary(stable_lookup(h, cli, lookup, client));
  return channel_status_json(found, message);
}

// Sorting comes first because `std::unique` drops only adjacent repeats: b, a, b becomes a, b. No
// live run gives an empty array, not null.
json dev_running(const fs::path& config_dir) {
  std::vector<std::string> products = live_run_products(config_dir, std::nullopt);
  std::sort(products.begin(), products.end());
  products.erase(std::unique(products.begin(), products.end()), products.end());
  return products;
}

// Every listing and update begins by repairing the user's Path on Windows.
void repair_user_path(RunContext& ctx, const SetupHost& host) {
  for (const std::string& text : add_cli_to_user_path(ctx.env, host.runner, host.windows)) ctx.out.emit_warning(text);
}

// `collect_components` has to run before `stable_status`, which reads the `lookup` it fills.
// `rows.front()` is used as the CLI's row, so the collected list must not be empty and must begin
// with it.
Outcome list_components(RunContext& ctx, const ComponentsHost& h, const ImageChecks* registry) {
  auto client = release_client(ctx);
  CliLookup lookup;
  const std::vector<Component> rows = collect_components(h, client.get(), lookup, registry);
  // Made an array at once: a default `json` would stay null if no row were added.
  json list = json::array();
  for (const Component& row : rows) list.push_back(component_json(row));
  json data{{"components", std::move(list)},
            {"channels", {{"stable", stable_status(h, rows.front(), lookup, client.get())}}},
            {"dev_running", dev_running(ctx.config_dir)}};
  return ctx.out.emit_result(data, render_components_table(rows));
}

// An unknown commit is written as null, not as an empty string.
json version_and_commit(std::string_view version, std::string_view sha) {
  return {{"version", version}, {"source_sha", sha.empty() ? json(nullptr) : json(sha)}};
}

Outcome show_notes(RunContext& ctx, const ComponentsHost& h) {
  auto client = release_client(ctx);
  const CliLookup lookup = fetch_cli_release(h, client.get());
  if (lookup.kind != CliLookup::Kind::kPublished) {
    // A refused release and one that could not be had end with different exit codes, so a script
    // can tell them apart.
    const int code = lookup.kind == CliLookup::Kind::kRefused ? exit_code::kPathUnreachable : exit_code::kUnavailable;
    return std::unexpected(CommandError{lookup.text, std::nullopt, std::nullopt, code});
  }
  const BuildIdentity& build = build_identity();
  std::optional<std::string> commit;
  if (!build.source_sha.empty()) commit = std::string(build.source_sha);
  const std::optional<ReleaseManifest>& manifest = lookup.release->manifest;
  std::optional<std::vector<ChangeLine>> lines;
  // Notes count only when they were made for the very commit the manifest names; otherwise `lines`
  // stays empty and the release is shown as having none.
  if (manifest && lookup.notes && lookup.notes->source_sha == manifest->source_sha) {
    lines = notes_up_to_commit(*lookup.notes, *manifest, commit);
  }
  // Null says there are no usable notes, while an empty array says the notes hold no line for this
  // build.
  json notes = nullptr;
  if (lines) {
    notes = json::array();
    for (const ChangeLine& line : *lines) notes.push_back(change_line_json(line));
  }
  json data{{"release", manifest ? version_and_commit(manifest->version, manifest->source_sha) : json(nullptr)},
            {"installed", version_and_commit(build.version, build.source_sha)},
            {"notes", std::move(notes)}};
  return ctx.out.emit_result(data, render_notes_text(lines, lines ? lines->size() : 0));
}

}  // namespace

// The first text of each argument is the key `parse_components_args` reads it back by, so a key
// has to change in both places.
void add_components_grammar(Command& components) {
  components.with_arg(Arg::flag("check_images", "check-images",
                                "Compare each pulled image with its signed tag in Ruriva (oras, cosign verify; a "
                                "one-day pull login from the portal) instead of the tag the portal reads (the "
                                "default: no login)"));
  Command update("update", "Update the named components, or every one that is not ok (--all)");
  update.with_long_about(
      "Update the named components, or every one that is not ok (--all).\n\nRuns each one's `update.command` (the "
      "CLI's in this process); `tavrel setup` asks for administrator rights itself where it needs them; one failure "
      "does not stop the others.");
  update.with_arg(Arg::positional_arg("ids", "IDS",
                                      "The components to update (ids of `tavrel components`); with --channel alone: cli")
                      .with_append())
      .with_arg(Arg::flag("all", "all", "Every component that is not ok").with_conflicts({"ids"}))
      .with_arg(Arg::option("channel", "channel", "CHANNEL",
                            "Keep this channel for the CLI from now on (config.json `update_channel`) and update from it")
                    .with_values({{"stable", ""},
                                  {"beta", "Until the portal publishes the stable channel (#720), a machine that chose "
                                           "nothing stays on green main"}}))
      .with_arg(Arg::flag("rollback", "rollback", "Go back to the version kept before the last update, where one is kept"));
  components.with_subcommand(std::move(update));
  Command notes("notes", "What the installed CLI and desktop app brought: their signed release notes, newest first");
  notes.with_long_about(
      "What the installed CLI and desktop app brought: their signed release notes, newest first.\n\nThe configured "
      "channel's signed release-notes.json up to this build's commit, each merge with its commit and its line in "
      "en/fr/es when it has one; the others are internal changes.");
  components.with_subcommand(std::move(notes));
}

// Anything but `update` returns early with default update arguments; `subcommand()` is
// dereferenced only once the name has shown that there is one.
ComponentsArgs parse_components_args(const grammar::Matches& matches) {
  ComponentsArgs args;
  args.check_images = matches.flag("check_images");
  const auto& sub = matches.subcommand_name();
  if (sub == "notes") args.command = ComponentsArgs::Command::kNotes;
  if (sub != "update") return args;
  args.command = ComponentsArgs::Command::kUpdate;
  const grammar::Matches& up = *matches.subcommand();
  args.update.ids = up.values("ids");
  args.update.all = up.flag("all");
  args.update.rollback = up.flag("rollback");
  // The grammar lists two values, so what is not stable is beta. Without the option the channel
  // stays unset, and `run_components` then leaves the stored one alone.
  if (auto channel = up.value("channel"))
    args.update.channel = *channel == "stable" ? UpdateChannel::kStable : UpdateChannel::kBeta;
  return args;
}

// `SetupHost` keeps a reference to its runner, so `netbird_once` must be declared before `host`
// and outlive it. The notes are answered before the Path repair and the registry checks, which
// they do not need.
Outcome run_components(const ComponentsArgs& args, RunContext& ctx, const SetupProbes& probes,
                       const UpdateEntry& update) {
  NetbirdStatusOnce netbird_once(ctx.services.runner);
  SetupHost host = make_setup_host(netbird_once);
  const ComponentsHost h{ctx.env, ctx.config_dir, host, PortalHost{ctx.services.clock, ctx.services.http}, probes};
  if (args.command == ComponentsArgs::Command::kNotes) return show_notes(ctx, h);
  repair_user_path(ctx, host);
  // With --check-images the registry itself is asked, before any row is read.
  std::optional<ImageChecks> registry;
  if (args.check_images) registry = TAVREL_TRY(registry_image_checks(h));
  // Points into `registry`, which has to stay in place until the rows are collected; null means
  // the registry was not asked.
  const ImageChecks* checks = registry ? &*registry : nullptr;
  if (args.command == ComponentsArgs::Command::kList) return list_components(ctx, h, checks);
  // The channel is stored before the rows are collected, so it stays chosen even when a later step
  // of the update fails.
  if (args.update.channel) TAVREL_TRY_VOID(set_update_channel(ctx.config_dir, *args.update.channel));
  auto client = release_client(ctx);
  CliLookup lookup;
  const std::vector<Component> rows = collect_components(h, client.get(), lookup, checks);
  return run_components_update(ctx.out, h, client.get(), rows, args.update, update);
}

}  // namespace tavrel
