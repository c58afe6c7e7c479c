/*
 * Calls each standalone piece of a product's site run directly and compares whole messages, exit
 * codes and JSON records, so a change of wording or of a key fails here. Most tests pass plain
 * values built by `service`. The antivirus hint runs against a fake runner that records its
 * PowerShell calls, while the git exclusion runs real git in a temporary repository. Both of these
 * read the output back as JSON, the exclusion test line by line.
 */
#include "cli/src/dev/product/product_run.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_product {
namespace {

using nlohmann::json;

// Builds a service from a name and route paths alone; the rest of its recipe keeps its defaults,
// and a test that needs a configuration file adds it afterwards. `paths` is taken by value and
// walked by non-const reference so that its strings can be moved out.
ProductService service(std::string name, std::vector<std::string> paths) {
  ProductService s;
  s.name = std::move(name);
  for (auto& p : paths) {
    devkit::RoutePath route;
    route.path = std::move(p);
    s.service.routes.push_back(std::move(route));
  }
  return s;
}

TEST(ProductRun, RefusalsNameTheServicesInOrder) {
  const auto listed = product_service_error("shop", {service("web", {}), service("api", {})});
  EXPECT_EQ(listed.code, exit_code::kUsage);
  EXPECT_EQ(listed.message,
            "shop is a product: --run starts all its services (web, api), --check and --release act on all of them; "
            "name one service to work on it alone");
  // This refusal carries no next command, unlike the `--in-site` one below; its message already
  // tells the person what to type.
  EXPECT_FALSE(listed.next);
  EXPECT_EQ(product_service_error("shop", {}).message, "shop has no service that runs on this PC");

  const auto in_site = in_site_product_error("shop");
  EXPECT_EQ(in_site.code, exit_code::kUsage);
  EXPECT_EQ(in_site.message, "--in-site runs one service, not the product shop");
  EXPECT_EQ(in_site.next, "tavrel dev <service> --target site --in-site --run (a service of shop whose recipe has in_site)");

  auto missing = require_product_checkout("shop", std::nullopt);
  ASSERT_FALSE(missing);
  // A missing checkout is not a usage error: it has its own exit code, and its data carries a
  // state a program can test without reading the message.
  EXPECT_EQ(missing.error().code, exit_code::kIncomplete);
  EXPECT_EQ(missing.error().message, "shop is not cloned here: start it from its repository's folder");
  EXPECT_EQ(missing.error().data, (json{{"state", "checkout_required"}, {"name", "shop"}}));
  // A given folder comes back unchanged. The test does not create it.
  EXPECT_EQ(require_product_checkout("shop", std::filesystem::path("/src/shop")), std::filesystem::path("/src/shop"));
}

TEST(ProductRun, RouteFilesOfTwoServicesMustDiffer) {
  // The names differ, but lower-casing and turning "_" into "-" make both "web-api", hence one
  // file tavrel-dev-web-api.yml. Their route paths differ too, which shows that the file name
  // alone decides.
  const auto shared = route_file_collision("shop", {service("Web_API", {"/api"}), service("web-api", {"/ng/web"})});
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->code, exit_code::kUsage);
  EXPECT_EQ(shared->message, "services Web_API and web-api of shop would share the route file tavrel-dev-web-api.yml");
  EXPECT_FALSE(route_file_collision("shop", {service("api", {"/api"}), service("web", {"/ng"})}));
  // A service without routes writes no route file.
  EXPECT_FALSE(route_file_collision("shop", {service("Web_API", {"/api"}), service("web-api", {})}));
}

TEST(ProductRun, BrowseBaseOnlyForTheAngularSite) {
  struct Case {
    const char* name;
    std::vector<ProductService> services;
    bool browses;
  };
  // The first case guards the segment boundary: "/ngx" starts with the letters of "/ng" but is
  // another path. In the second case only the last service matches, so looking at the first
  // service is not enough.
  const Case cases[] = {
      {"/ngx and /api", {service("a", {"/ngx"}), service("b", {"/api"})}, false},
      {"/ng itself", {service("a", {"/api"}), service("b", {"/ng"})}, true},
      {"below /ng", {service("a", {"/ng/web"})}, true},
      {"no routes", {service("a", {})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(product_browse_base("http://127.0.0.1:39751", c.services),
              c.browses ? std::optional<std::string>("http://127.0.0.1:39751") : std::nullopt);
  }
}

TEST(ProductRun, VirtualEnvironmentPrograms) {
  // The platform is an argument, so both layouts are tested on whichever system runs the test.
  EXPECT_EQ(venv_executable("/v", "python", false), std::filesystem::path("/v/bin/python"));
  // The expected path is joined with `/` because a backslash inside a literal would separate
  // folders only on Windows.
  EXPECT_EQ(venv_executable("/v", "python", true), std::filesystem::path("/v") / "Scripts" / "python.exe");
}

TEST(ProductRun, ReleaseEntriesCarryTheReasonOnTheFailedServiceAlone) {
  // Without failures no entry may have a "reason" key, not even an empty one, because the JSON
  // values are compared whole.
  EXPECT_EQ(released_service_records({"api", "web"}, 0, {}),
            (json{{{"restored", true}, {"service", "api"}, {"state", "stopped"}},
                  {{"restored", true}, {"service", "web"}, {"state", "stopped"}}}));
  // The list starts at the product's second service: index 2 is its second entry.
  EXPECT_EQ(released_service_records({"api", "web"}, 1, {{2, "guest timed out"}, {7, "elsewhere"}}),
            (json{{{"restored", true}, {"service", "api"}, {"state", "stopped"}},
                  {{"reason", "guest timed out"}, {"restored", false}, {"service", "web"}, {"state", "stopped"}}}));
}

// The ASCII text of UTF-16LE bytes (every other byte).
std::string ascii_of_utf16le(std::string_view bytes) {
  std::string text;
  // Keeps the low byte of each pair, so the bytes 41 00 give "A". The bound `i + 1 < size` skips a
  // lone last byte and, unlike `size - 1`, does not wrap around on empty input.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
  return text;
}

TEST(ProductRun, DefenderHintOnlyForAScannedCheckout) {
  using testing::FakeAnswer;
  // `checkout` is the folder as the caller passes it and `step_path` the folder the hint must
  // name, which can differ; without a `step_path` nothing may be printed.
  struct Case {
    const char* name;
    std::string checkout;
    std::optional<FakeAnswer> defender;  // none: PowerShell must not be asked
    bool windows = true;
    std::optional<std::string> step_path;
  };
  // Protection is on and the single exclusion covers none of the folders below, so this answer
  // leads to a hint.
  const FakeAnswer scans = FakeAnswer::ok("defender=True\npath=C:\\other");
  // The first two folders are settled without asking PowerShell: one lies below the user's src
  // folder, the other below a recorded folder once case is ignored. "C:\work2" must not count as
  // below "C:\work". The "\\?\" prefix is dropped from the reported path, and an exclusion still
  // matches with another case and a trailing backslash. When the exclusions are hidden, the folder
  // counts as scanned.
  const Case cases[] = {
      {"below setup's source folder", "C:\\Users\\x\\src\\shop", std::nullopt},
      {"below a recorded folder in other case", "C:\\WORK\\shop", std::nullopt},
      {"a name that only begins like a recorded folder", "C:\\work2\\shop", scans, true, "C:\\work2\\shop"},
      {"an extended-length path", "\\\\?\\C:\\proj", scans, true, "C:\\proj"},
      {"real-time protection off", "C:\\proj", FakeAnswer::ok("defender=False"), true, std::nullopt},
      {"already excluded", "C:\\proj", FakeAnswer::ok("defender=True\npath=c:\\proj\\"), true, std::nullopt},
      {"exclusions hidden, none recorded for it", "C:\\proj",
       FakeAnswer::ok("defender=True\npath=N/A: Must be an administrator to view exclusions"), true, "C:\\proj"},
      {"PowerShell cannot start", "C:\\proj", FakeAnswer::not_started(), true, std::nullopt},
      {"not Windows", "/home/x/proj", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir config;
    // The recorded folder that the second and third cases are measured against.
    config.write("defender-dev.txt", "C:\\work\n");
    testing::FakeRunner runner;
    // An answer is registered only where a query is expected.
    if (c.defender) runner.on_any("powershell", *c.defender);
    SetupHost host{runner, "tavrel", c.windows};
    const Env env = testing::EnvBuilder().set("USERPROFILE", "C:\\Users\\x").build();
    StringWriter out, err;
    Output output(out, err, true);
    warn_defender_scans_checkout(output, host, env, config.path(), c.checkout);
    const auto asked = runner.calls_to("powershell");
    // A PowerShell that cannot start still counts as one call, since that case has an answer.
    // ASSERT is needed because the checks below index into this list.
    ASSERT_EQ(asked.size(), c.defender ? 1u : 0u);
    if (!asked.empty()) {
      // One query, in a minimal environment: whether real-time protection runs, then the exclusions.
      EXPECT_EQ(asked[0].op, "run_with_minimal_env");
      ASSERT_EQ(asked[0].args.size(), 6u);
      EXPECT_EQ(asked[0].args[4], "-EncodedCommand");
      // `-EncodedCommand` takes base64 of UTF-16LE text. A value that does not decode becomes an
      // empty script, which then fails the searches below.
      const std::string script = ascii_of_utf16le(base64_decode(asked[0].args[5]).value_or(""));
      for (const char* part : {"MSFT_MpComputerStatus", "AMServiceEnabled", "RealTimeProtectionEnabled",
                               "MSFT_MpPreference", "ExclusionPath"})
        EXPECT_NE(script.find(part), std::string::npos) << part << " in " << script;
      EXPECT_EQ(script.find(c.checkout), std::string::npos) << "the folder is compared here, never put in the script";
    }
    if (!c.step_path) {
      // Silence is the whole expectation here, and the loop must go on before the parse, which
      // would throw on empty text.
      EXPECT_EQ(out.text(), "");
      continue;
    }
    // Parsing the whole text also proves that a single step was printed, because a second JSON
    // line would make it throw.
    const json step = json::parse(out.text());
    EXPECT_EQ(step["key"], "dev.defender");
    EXPECT_EQ(step["args"], (json{{"action", "exclude_checkout"}, {"path", *c.step_path}, {"state", "scanned"}}));
    EXPECT_EQ(step["message"], "Microsoft Defender scans " + *c.step_path +
                                   ": installing dependencies there is much slower; `tavrel setup defender-checkout` "
                                   "leaves this folder out of its scan (one administrator confirmation)");
  }
}

// The configuration files are kept out of git in the services' run order (dependents first),
// not in the order of their names, and a file two services share once.
TEST(ProductRun, ConfigFilesLeaveGitInRunOrder) {
  testing::EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  const Env env = env_builder.build();
  testing::TempDir checkout;
  // A real repository is needed: the expected messages name .git/info/exclude, and one file is
  // ignored through .gitignore.
  testing::git_in(checkout.path(), env, {"init", "-q", "-b", "main"});
  checkout.write("z-web.env", "A=1\n");
  checkout.write("a-api.env", "B=2\n");
  checkout.write("ignored.env", "C=3\n");
  checkout.write(".gitignore", "ignored.env\n");
  auto with_file = [](std::string name, std::string file) {
    ProductService s = service(std::move(name), {});
    s.service.config = devkit::Config{};
    s.service.config->file = std::move(file);
    return s;
  };
  // Six services give two messages: "jobs" repeats the file of "web", "old" names a file git
  // already ignores, "new" names one that does not exist yet, and "plain" has no configuration.
  // Sorting by service or by file would put a-api.env first and fail the test.
  const std::vector<ProductService> services{with_file("web", "z-web.env"), with_file("api", "a-api.env"),
                                             with_file("jobs", "z-web.env"), with_file("old", "ignored.env"),
                                             with_file("new", "not-yet.env"), service("plain", {})};
  LocalRunner runner(env);
  StringWriter out, err;
  Output output(out, err, true);
  exclude_product_config_files(output, runner, checkout.path(), services);
  std::vector<std::string> messages;
  // A line without a message becomes an empty string, so unexpected output also breaks the
  // comparison.
  for (std::string_view line : text_lines(out.text())) messages.push_back(json::parse(line).value("message", ""));
  EXPECT_EQ(messages, (std::vector<std::string>{"z-web.env holds secrets: excluded from git (.git/info/exclude)",
                                                "a-api.env holds secrets: excluded from git (.git/info/exclude)"}));
}

}  // namespace
}  // namespace tavrel::dev_product
