/*
 * Checks how editor run and debug files are derived from app manifests and written into a
 * checkout. Most tests start from the same in-memory shop catalogue; the plain tests call the pure
 * builders and escapers, while the fixture's tests run the writer against a real Git repository in
 * a temporary folder. The fixture's write helper returns the reported step as JSON, so a test can
 * compare what was announced with what is on disk. Expected file contents come from golden files
 * in the source tree, and the shell and XML tests feed generated text to a real reader instead of
 * comparing strings alone.
 */
#include "cli/src/services/editor_files/editor_files.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/escape.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::editor_files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps line endings as they are, so comparisons are byte for byte. A file that cannot
// be opened reads as an empty string rather than raising an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run text matters as much as the flags: the expectations below give "next dev" and "node
// b.js" different debug ports with otherwise equal settings. An unset debug stays distinct from an
// explicit false, and a missing route leaves the route list empty.
devkit::Service service(std::uint16_t port, std::string run, std::optional<std::string> dir = std::nullopt,
                        std::optional<std::string> route = std::nullopt, bool python = false,
                        std::optional<bool> debug = std::nullopt) {
  devkit::Service s;
  s.port = port;
  s.run = std::move(run);
  s.dir = std::move(dir);
  if (route) s.routes.push_back(devkit::RoutePath{*route});
  s.python = python;
  s.debug = debug;
  return s;
}

// Product and repository are fixed so that tests can look the catalogue up by either one. The
// services sit in a map, so they come in name order whatever order a test lists them in.
devkit::AppManifest manifest(std::string app, std::map<std::string, devkit::Service> services) {
  devkit::AppManifest m;
  m.app = app;
  m.product = "shop";
  m.repository = "lab/shop/shop";
  devkit::DevFile dev;
  dev.services = std::move(services);
  m.dev = dev;
  return m;
}

// The shop: a Python API, a Next.js front and a Node worker without a route.
std::vector<devkit::AppManifest> shop_catalogue() {
  // The name "api" appears twice on purpose, at port 8000 in the first manifest and at 9000 in the
  // second. The expected rows hold just the 8000 one, which pins that the earlier manifest wins.
  return {manifest("shop-api", {{"api", service(8000, "python -m api", "api", "/shop/api/", true)}}),
          manifest("shop-web", {{"web", service(3000, "PORT=3000 next dev", std::nullopt, "/shop/", false, true)},
                                {"worker", service(4000, "node worker.js", "worker", std::nullopt, false, true)},
                                {"api", service(9000, "node other.js")}})};
}

TEST(ToolingInputTest, DescribesEachServiceOnceWithItsDebugger) {
  const auto input = build_tooling_input(shop_catalogue(), "shop");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->product, "shop");
  // The api service comes first with the route /shop/api/, yet the site URL ends in web's /shop/,
  // so taking the first route found would fail here.
  EXPECT_EQ(input->site_url, "https://site.tavrel.internal/shop/");
  struct Row {
    std::string name, dir;
    Debugger debugger;
    std::uint16_t inspect, attach, port;
  };
  // The inspect port is the service port plus 10000, so 8000 gives 18000. The editor attaches to
  // that same port except for Next.js, where it is one higher: 3000 gives 13000 and 13001. A
  // service without a folder gets ".".
  const std::vector<Row> expected = {{"api", "api", Debugger::kDebugpy, 18000, 18000, 8000},
                                     {"web", ".", Debugger::kNode, 13000, 13001, 3000},
                                     {"worker", "worker", Debugger::kNode, 14000, 14000, 4000}};
  ASSERT_EQ(input->services.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const ToolingService& s = input->services[i];
    EXPECT_EQ(s.name, expected[i].name);
    EXPECT_EQ(s.dir, expected[i].dir);
    EXPECT_EQ(s.debugger, expected[i].debugger);
    EXPECT_EQ(s.inspect_port, expected[i].inspect);
    EXPECT_EQ(s.attach_port, expected[i].attach);
    EXPECT_EQ(s.port, expected[i].port);
  }
  // No debug port above 65535: a Next.js server at 55535 has none, a Node one at 55535 has one.
  const auto edge = build_tooling_input(
      std::vector{manifest("edge", {{"a", service(55535, "next dev", std::nullopt, "/", false, true)},
                                    {"b", service(55535, "node b.js", std::nullopt, "/b/", false, true)}})},
      "shop");
  ASSERT_TRUE(edge);
  // 55535 + 10000 is 65535, the highest port there is. The Next.js server also needs the port
  // after it, 65536, and so loses its debugger; the plain Node service fits exactly.
  EXPECT_EQ(edge->services[0].debugger, Debugger::kNone);
  EXPECT_EQ(edge->services[1].debugger, Debugger::kNode);
  EXPECT_EQ(edge->site_url, "https://site.tavrel.internal/");
  EXPECT_FALSE(build_tooling_input(shop_catalogue(), "elsewhere"));
}

// A checkout with its own Git repository and the editor files of the shop.
class EditorFilesTest : public ::testing::Test {
 protected:
  // The folder has to exist before git init runs in it, and the identity has to be set before a
  // test commits. Naming the branch keeps the repository independent of the machine's Git
  // defaults.
  EditorFilesTest() {
    testing::set_git_identity(env_);
    fs::create_directories(checkout_);
    testing::git_in(checkout_, env_.build(), {"init", "-q", "-b", "main"});
  }

  // Writes the files; the "dev.tooling" step's arguments and message (null when none).
  json write(std::vector<devkit::AppManifest> catalogue = shop_catalogue()) {
    const Env env = env_.build();
    LocalRunner runner(env);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    json step;
    // The observer fills step while the writer runs. If no "dev.tooling" step is reported, step
    // stays null, and tests use that to tell "nothing to do" from a step with empty lists.
    out.set_step_observer([&](std::string_view key, const json& args) {
      if (key == "dev.tooling") step = args;
    });
    write_editor_files(out, runner, checkout_, catalogue, "lab/shop/shop", false);
    std::string_view lines = out_text.text();
    // The observer does not receive the message, so it is taken from the printed line for the same
    // step. The min covers a last line without a newline: with "b" left, line.size() + 1 is 2 but
    // just 1 character is removed. Lines without the quoted key are not parsed, so they need not
    // be JSON.
    while (!step.is_null() && !lines.empty()) {
      const std::string_view line = lines.substr(0, lines.find('\n'));
      lines.remove_prefix(std::min(lines.size(), line.size() + 1));
      if (line.find("\"dev.tooling\"") != std::string_view::npos) step["message"] = json::parse(line)["message"];
    }
    return step;
  }

  // Golden files are found by bare file name, without the folder, so two generated files with the
  // same name in different folders could not both have one.
  std::string golden(const std::string& name) {
    return read_text(testing::source_dir() + "/cli/src/services/editor_files/testdata/" + name);
  }

  // Must stay declared before checkout_, whose initialiser asks env_ for the temporary folder;
  // members are initialised in declaration order.
  testing::EnvBuilder env_;
  fs::path checkout_ = env_.temp().file("src/shop");
};

// The order counts, because the reported "written" list is compared with this one as an array.
// Attach configurations exist for the two Node services, web and worker, and not for the Python
// api.
const std::vector<std::string> kShopFiles = {
    ".vscode/tasks.json",
    ".vscode/launch.json",
    ".vscode/extensions.json",
    ".herdr/worktree.toml",
    ".idea/runConfigurations/tavrel_run_shop.xml",
    ".idea/runConfigurations/tavrel_debug_shop.xml",
    ".idea/runConfigurations/tavrel_attach_web.xml",
    ".idea/runConfigurations/tavrel_attach_worker.xml",
    ".idea/runConfigurations/tavrel_open_shop.xml",
};

TEST_F(EditorFilesTest, WritesTheGoldenFilesOnceAndKeepsThemOutOfGit) {
  const json step = write();
  ASSERT_FALSE(step.is_null());
  EXPECT_EQ(step["written"], json(kShopFiles));
  EXPECT_EQ(step["kept"], json::array());
  EXPECT_EQ(step["run"], "tavrel dev shop --target site --run");
  EXPECT_EQ(step["debug"], "tavrel dev shop --target site --run --debug");
  EXPECT_EQ(step["site_url"], "https://site.tavrel.internal/shop/");
  EXPECT_EQ(step["message"], "editor run and debug configurations ready");
  for (const std::string& file : kShopFiles) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_text(checkout_ / file), golden(fs::path(file).filename().string()));
  }
  // Each exclude line is anchored with a leading slash, so it matches that path from the
  // repository's top and not a file of the same name deeper down. The empty status that follows
  // proves the lines work, since an untracked file would be listed there.
  const std::string exclude = read_text(checkout_ / ".git/info/exclude");
  for (const std::string& file : kShopFiles) EXPECT_NE(exclude.find("/" + file + "\n"), std::string::npos) << file;
  EXPECT_EQ(testing::git_in(checkout_, env_.build(), {"status", "--porcelain"}), "");

  // The second run must leave the files alone, not rewrite them with equal content; the unchanged
  // modification time shows the difference, which a content comparison would miss.
  const auto before = fs::last_write_time(checkout_ / ".vscode/tasks.json");
  const json again = write();
  EXPECT_EQ(again["written"], json::array());
  EXPECT_EQ(again["kept"], json::array());
  EXPECT_EQ(again["message"], "editor run and debug configurations ready");
  EXPECT_EQ(fs::last_write_time(checkout_ / ".vscode/tasks.json"), before);
}

// Each case turns one generated file into something the writer must treat as the person's own. The
// file is then expected in "kept" and in the message, with its content unchanged.
TEST_F(EditorFilesTest, KeepsThePersonsFilesAndNamesThem) {
  write();
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"marker line removed", ".vscode/launch.json",
       [](const fs::path& p) {
         // The text is read in full before the output stream opens, because opening truncates the
         // file. Cutting after the first newline removes the marker line and leaves the rest
         // intact.
         std::string text = read_text(p);
         std::ofstream(p, std::ios::binary) << text.substr(text.find('\n') + 1);
       }},
      {"over 1 MiB with the marker", ".vscode/tasks.json",
       [](const fs::path& p) {
         // 2 << 20 is 2097152 bytes, or 2 MiB. The marker is present, so it is the size alone that
         // makes the writer keep this file.
         std::ofstream(p, std::ios::binary) << "// " << kMarker << "\n" << std::string(2 << 20, ' ');
       }},
      {"a folder", ".herdr/worktree.toml",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = checkout_ / c.file;
    c.change(path);
    const bool folder = fs::is_directory(path);
    const std::string mine = folder ? "" : read_text(path);
    const json step = write();
    EXPECT_EQ(step["kept"], json::array({c.file}));
    EXPECT_EQ(step["written"], json::array());
    EXPECT_EQ(step["message"], "editor run and debug configurations ready; kept as they are: " + c.file);
    if (!folder) {
      EXPECT_EQ(read_text(path), mine);
    }
    // The changed path may be a file or a folder with content, which remove_all handles alike. The
    // write after it restores the generated file; otherwise the next case would find it in
    // "written" and fail.
    fs::remove_all(path);
    write();
  }
}

TEST_F(EditorFilesTest, ATrackedVscodeFolderGetsTheWorkspaceFileBesideTheCheckout) {
  env_.temp().write("src/shop/.vscode/settings.json", "{}\n");
  testing::git_in(checkout_, env_.build(), {"add", ".vscode/settings.json"});
  testing::git_in(checkout_, env_.build(), {"commit", "-q", "-m", "settings"});
  const json step = write();
  const fs::path workspace = env_.temp().file("src/shop.code-workspace");
  // The workspace file lies outside the checkout, so it is reported by its full path, while files
  // inside are reported relative to the checkout.
  EXPECT_EQ(step["written"].front(), workspace.string());
  EXPECT_FALSE(fs::exists(checkout_ / ".vscode/tasks.json"));
  const std::string text = read_text(workspace);
  EXPECT_TRUE(text.starts_with("// " + std::string(kMarker))) << text;
  // The marker comment on the first line is not valid JSON, so it is cut off before parsing. The
  // tasks must equal those of the golden tasks.json, which ties the two output forms together.
  const json document = json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(document["folders"], json::parse(R"([{"path":"shop"}])"));
  EXPECT_EQ(document["tasks"], json::parse(golden("tasks.json").substr(golden("tasks.json").find('\n') + 1)));
  EXPECT_EQ(code_workspace_path("/"), std::nullopt);
}

TEST_F(EditorFilesTest, NamesThatAreNoPlainPathPartWriteNothing) {
  auto catalogue = std::vector{manifest("odd", {{"../x", service(3000, "node x.js", std::nullopt, "/", false, true)}})};
  const json step = write(catalogue);
  // The slash in the service name "../x" would split the file name into a folder
  // "tavrel_attach_.." and a file "x.xml". The path is reported as kept although nothing exists
  // there, and no folder may be left behind either.
  EXPECT_EQ(step["kept"], json::array({".idea/runConfigurations/tavrel_attach_../x.xml"}));
  EXPECT_FALSE(fs::exists(checkout_ / ".idea/x.xml"));
  EXPECT_FALSE(fs::exists(checkout_ / ".idea/runConfigurations/tavrel_attach_..")) << "nothing made on the way";
  for (const auto& entry : fs::directory_iterator(env_.temp().file("src")))
    EXPECT_EQ(entry.path(), checkout_) << "nothing outside the checkout";
  EXPECT_TRUE(write({}).is_null()) << "no manifest: no step";

  struct Case {
    std::string relative;
  };
  const Env env = env_.build();
  LocalRunner runner(env);
  // The paths cover a parent step, an empty part, a dot part, an absolute path and an empty one.
  // The absolute one matters because joining it to the checkout with the path operator would
  // discard the checkout and yield /abs.json itself.
  for (const Case& c : std::vector<Case>{{"../outside.json"}, {"a//b.json"}, {"./a.json"}, {"/abs.json"}, {""}}) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(write_generated_checkout_file(runner, checkout_, c.relative, "x"), WriteOutcome::kKept);
  }
  EXPECT_FALSE(fs::exists(env_.temp().file("src/outside.json")));
}

// The catalogue names the product: the run scripts an editor hands to a shell keep it the one
// argument it is, and one that begins with "-" comes after "--", never in an option's place.
TEST_F(EditorFilesTest, AProductStaysOneArgumentOfTheRunScripts) {
  env_.temp().write("bin/tavrel", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_FILE\"\n");
  fs::permissions(env_.temp().file("bin/tavrel"), fs::perms::owner_all);
  struct Case {
    std::string product;
    std::vector<std::string> args;  // after "dev"
    std::string powershell;
  };
  // The args column is what the command must receive after a POSIX shell has parsed the script;
  // the last column is the PowerShell text, where a quote inside single quotes is doubled, so it's
  // becomes it''s. For "--help" the product moves behind "--" at the end.
  const std::vector<Case> cases = {
      {"shop", {"shop", "--target", "site", "--run"}, "tavrel dev shop --target site --run"},
      {"shop; touch pwned", {"shop; touch pwned", "--target", "site", "--run"},
       "tavrel dev 'shop; touch pwned' --target site --run"},
      {"$(touch pwned) it's", {"$(touch pwned) it's", "--target", "site", "--run"},
       "tavrel dev '$(touch pwned) it''s' --target site --run"},
      {"--help", {"--target", "site", "--run", "--", "--help"}, "tavrel dev --target site --run '--' --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    auto catalogue = shop_catalogue();
    for (auto& m : catalogue) m.product = c.product;
    const json step = write(catalogue);
    ASSERT_FALSE(step.is_null());
    const std::string run = step["run"].get<std::string>();
    const std::string herdr = read_text(checkout_ / ".herdr/worktree.toml");
    EXPECT_NE(herdr.find("run = " + toml_basic_string(run) + "\n"), std::string::npos) << herdr;

    const fs::path args_file = env_.temp().file("args");
    // Without this, the arguments left by the previous case could satisfy the comparison when the
    // script fails to reach the command.
    fs::remove(args_file);
    const Env env = testing::EnvBuilder(env_.temp())
                        .set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin")
                        .set("ARGS_FILE", args_file.string())
                        .cwd(env_.temp().file("src"))
                        .build();
    LocalRunner runner(env);
    // The script runs in the src folder, so a product text that the shell executed would leave a
    // "pwned" file exactly where the check below looks.
    RunRequest sh{.program = "/bin/sh", .args = {"-c", run}, .cwd = env_.temp().file("src")};
    ASSERT_TRUE(runner.run(sh));
    std::vector<std::string> want = {"dev"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    std::string lines;
    for (const std::string& arg : want) lines += arg + "\n";
    EXPECT_EQ(read_text(args_file), lines);
    EXPECT_FALSE(fs::exists(env_.temp().file("src/pwned")));
    // The product differs per case, so the input is looked up by repository, which stays the same.
    EXPECT_EQ(dev_run_script(*build_tooling_input(catalogue, "lab/shop/shop"), false, true), c.powershell);
  }
}

TEST(EditorTextTest, EscapesForXmlAndToml) {
  EXPECT_EQ(xml_attribute_escape("a&b\"c<d>e'f"), "a&amp;b&quot;c&lt;d&gt;e'f");
  // Text that already looks escaped is escaped again: the ampersand of &lt; becomes &amp;, so a
  // reader gets back the literal characters.
  EXPECT_EQ(xml_attribute_escape("&lt;"), "&amp;lt;");
  // Line breaks and tabs become character references. The bytes 0x1b and 0x01 have no legal form
  // in XML 1.0, so each turns into the replacement character, EF BF BD in UTF-8.
  EXPECT_EQ(xml_attribute_escape("a\nb\r\n\tc\x1b[0m\x01"), "a&#10;b&#13;&#10;&#9;c\xEF\xBF\xBD[0m\xEF\xBF\xBD");
  const std::string windows = shell_run_configuration("n", "x", true);
  EXPECT_NE(windows.find("value=\"powershell.exe\""), std::string::npos);
}

// A JetBrains reader gets the script back line for line: an attribute's raw line breaks and tabs
// would reach it as spaces, and a control character would make the file unreadable.
TEST(EditorTextTest, AScriptSurvivesAnXmlReader) {
  const std::string script = "set -e\n\tcd \"$PROJECT_DIR$\" && make <all>\r\necho done";
  const std::string file = shell_run_configuration("run\x1b web", script, false);
  const std::string xml = file.substr(file.find('\n') + 1);  // past the marker comment line
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "run.xml", "UTF-8", XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr) << xml;
  std::string found;
  std::string name;
  // Whitespace between elements appears as text nodes in libxml2's tree, hence the element checks
  // at both levels.
  for (xmlNodePtr configuration = xmlDocGetRootElement(doc)->children; configuration; configuration = configuration->next) {
    if (configuration->type != XML_ELEMENT_NODE) continue;
    xmlChar* n = xmlGetProp(configuration, BAD_CAST "name");
    name = reinterpret_cast<const char*>(n);
    xmlFree(n);
    for (xmlNodePtr option = configuration->children; option; option = option->next) {
      if (option->type != XML_ELEMENT_NODE) continue;
      xmlChar* key = xmlGetProp(option, BAD_CAST "name");
      xmlChar* value = xmlGetProp(option, BAD_CAST "value");
      // xmlGetProp gives null for a missing attribute, so both are tested before a string is
      // built. The values it returns are copies the caller frees, and found keeps its own copy
      // past that.
      if (key && value && std::string(reinterpret_cast<const char*>(key)) == "SCRIPT_TEXT")
        found = reinterpret_cast<const char*>(value);
      xmlFree(key);
      xmlFree(value);
    }
  }
  xmlFreeDoc(doc);
  EXPECT_EQ(found, script);
  EXPECT_EQ(name, "run\xEF\xBF\xBD web");
}

}  // namespace
}  // namespace tavrel::editor_files
