/*
 * Checks how a `.tavrel/dev.yaml` text becomes a `Devfile` and goes back to YAML, with the exact
 * error texts compared as whole strings. Most inputs are a shared three-line head plus one or more
 * services, so each case shows just the part it is about. Refusals and round trips go through
 * `parse_devfile_text`, while the source test runs the strict YAML parse and `read_devfile_value`
 * as two separate steps. The writer is checked by parsing its output again and by comparing short
 * outputs literally. Service lookup and connection form names are covered last.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/src/base/records/yaml_parse.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::devkit {
namespace {

const std::string kHead = "version: 1\nenvironment: lab\nservices:\n";

TEST(DevfileRead, RefusesWhatTheRecordsDoNotAllow) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"no services", "version: 1\nenvironment: lab\n", ".tavrel/dev.yaml: missing field `services`"},
      {"no port", kHead + "  web: {run: x}\n", ".tavrel/dev.yaml: services.web: missing field `port`"},
      {"port too high", kHead + "  web: {port: 70000, run: x}\n",
       ".tavrel/dev.yaml: services.web.port: invalid value: integer, expected u16"},
      {"negative port", kHead + "  web: {port: -1, run: x}\n",
       ".tavrel/dev.yaml: services.web.port: invalid value: integer, expected u16"},
      {"run as a list", kHead + "  web: {port: 8080, run: [npm, start]}\n",
       ".tavrel/dev.yaml: services.web.run: invalid type: sequence, expected a string"},
      {"misspelt key", kHead + "  web: {port: 8080, run: x, replace: [a]}\n",
       ".tavrel/dev.yaml: services.web: unknown field `replace`, expected one of `description`, `routes`, `port`, "
       "`replaces`, `dir`, `run`, `python`, `deps`, `test_users`, `observability`, `config`, `process_env`, "
       "`debug`, `in_site`, `tasks`, `task_files`"},
      {"fraction value", kHead + "  web: {port: 8080, run: x, process_env: {A: {value: 1.5}}}\n",
       ".tavrel/dev.yaml: services.web.process_env.A.value: data did not match any variant of untagged enum Scalar"},
      {"two kinds", kHead + "  web: {port: 8080, run: x, process_env: {A: {host: true, value: x}}}\n",
       ".tavrel/dev.yaml: services.web.process_env.A: exactly one of render, vault, url, host, value or db"},
      {"no kind", kHead + "  web: {port: 8080, run: x, process_env: {A: {}}}\n",
       ".tavrel/dev.yaml: services.web.process_env.A: exactly one of render, vault, url, host, value or db"},
      {"host false", kHead + "  web: {port: 8080, run: x, process_env: {A: {host: false}}}\n",
       ".tavrel/dev.yaml: services.web.process_env.A: host: true (or another source)"},
      {"optional render", kHead + "  web: {port: 8080, run: x, process_env: {A: {render: a, optional: true}}}\n",
       ".tavrel/dev.yaml: services.web.process_env.A: optional only with vault"},
      {"unknown format", kHead + "  web: {port: 8080, run: x, config: {file: a, format: yaml, keys: {}}}\n",
       ".tavrel/dev.yaml: services.web.config.format: unknown variant `yaml`, expected one of `dotenv`, `json`, `ini`, `py`"},
      {"task run number", kHead + "  web: {port: 8080, run: x, tasks: {t: {run: 5}}}\n",
       ".tavrel/dev.yaml: services.web.tasks.t.run: data did not match any variant of untagged enum Run"},
      {"null service", kHead + "  web:\n", ".tavrel/dev.yaml: services.web: missing field `port`"},
      {"duplicate service", kHead + "  web: {port: 8080, run: x}\n  web: {port: 8081, run: y}\n",
       ".tavrel/dev.yaml: duplicate field `web` at line 5 column 3"},
      {"plain number as text", "version: 1\nenvironment: 21\nservices: {}\n",
       ".tavrel/dev.yaml: environment: invalid type: integer, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_devfile_text(c.yaml);
    // The assertion ends the whole test when a text is wrongly accepted, so `error()` is not read
    // from a result that holds a value. The cases after it are then not run.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Covers the values that take their type from the YAML notation, and the defaults a reader fills
// in for a key source and a task.
TEST(DevfileRead, ReadsSourcesAndTheirDefaults) {
  auto value = records::parse_yaml_strict(
      kHead + "  web:\n    port: 8080\n    run: x\n    process_env:\n      A: {value: 8080}\n      B: {value: \"1.5\"}\n"
              "      C: {value: true}\n      D: {as: odbc}\n    tasks:\n      t: {run: [npm, start]}\n");
  ASSERT_TRUE(value.has_value());
  auto devfile = read_devfile_value(*value);
  ASSERT_TRUE(devfile.has_value()) << devfile.error().placed();
  const Service& web = devfile->services.at("web");
  // The notation decides the type: unquoted 8080 is an integer, quoted "1.5" is text and unquoted
  // true is a boolean. An unquoted 1.5 is refused, as the "fraction value" case above shows.
  EXPECT_EQ(web.process_env.at("A").value, Scalar(std::int64_t{8080}));
  EXPECT_EQ(web.process_env.at("B").value, Scalar(std::string("1.5")));
  EXPECT_EQ(web.process_env.at("C").value, Scalar(true));
  // `D` names no source, just `as`, and is read as a database source without text. An entry with
  // nothing in it at all is refused instead, as in the "no kind" case.
  EXPECT_EQ(web.process_env.at("D").kind, KeySource::Kind::kDb);
  EXPECT_EQ(web.process_env.at("D").text, "");
  // A `run` given as a list stays a list of words and is not joined into one command line, so its
  // word boundaries survive.
  EXPECT_EQ(web.tasks.at("t").run, devkit::Run(std::vector<std::string>{"npm", "start"}));
  EXPECT_EQ(web.tasks.at("t").db, DbAccess::kNone);
}

// Protects the agreement between reader and writer: a written devfile must parse to an equal
// value, even though its text may differ from the source because settings at their defaults can be
// left out.
TEST(DevfileRead, WrittenFormReadsBackEqualAndDropsDefaults) {
  std::ifstream in(::tavrel::testing::source_dir() + "/devkit/src/devfile/testdata/valid.yaml");
  std::ostringstream text;
  text << in.rdbuf();
  auto devfile = parse_devfile_text(text.str());
  ASSERT_TRUE(devfile.has_value()) << devfile.error();
  const std::string yaml = write_devfile_yaml(*devfile);
  auto back = parse_devfile_text(yaml);
  ASSERT_TRUE(back.has_value()) << back.error() << "\n" << yaml;
  // The parsed values are compared, not the texts, since the source may spell out defaults or use
  // another layout.
  EXPECT_EQ(*back, *devfile);
  // The number must be written without quotes; in quotes it would read back as text and no longer
  // equal the integer.
  EXPECT_NE(yaml.find("LEVEL:\n          value: 3\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("format: dotenv"), std::string::npos);

  // `python: false` and `routes: []` are spelled out in the input but equal the defaults, so the
  // written form has neither and ends after `run`.
  auto minimal = parse_devfile_text(kHead + "  web:\n    port: 8080\n    run: x\n    python: false\n    routes: []\n");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(write_devfile_yaml(*minimal), "version: 1\nenvironment: lab\nservices:\n  web:\n    port: 8080\n    run: x\n");

  // A task left to its database default is written with it, in the YAML and the JSON form.
  auto task = parse_devfile_text(kHead + "  web:\n    port: 8080\n    run: x\n    tasks:\n      seed: {run: [seed]}\n");
  ASSERT_TRUE(task.has_value()) << task.error();
  EXPECT_EQ(write_devfile_yaml(*task),
            "version: 1\nenvironment: lab\nservices:\n  web:\n    port: 8080\n    run: x\n    tasks:\n      seed:\n"
            "        run:\n          - seed\n        db: none\n");
  // The value tree from `devfile_to_value` must carry the default access as well, so a consumer of
  // that form finds `db` without knowing the default.
  EXPECT_EQ(devfile_to_value(*task)["services"]["web"]["tasks"]["seed"]["db"], "none");
}

// The services are declared as worker, then api, but the message lists api first: the names come
// out sorted and do not follow the order in the text.
TEST(DevfileRead, ServiceLookupNamesTheServicesThereAre) {
  auto devfile = parse_devfile_text(kHead + "  worker: {port: 8081, run: x}\n  api: {port: 8080, run: x}\n");
  ASSERT_TRUE(devfile.has_value());
  EXPECT_TRUE(devfile_service(*devfile, "api").has_value());
  auto missing = devfile_service(*devfile, "web");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ".tavrel/dev.yaml has no service \"web\" (it has: api, worker)");
  // Form names match case-sensitively, and the index depends on the order of the known forms, so
  // reordering them breaks this expectation.
  EXPECT_EQ(connection_form_index("jdbc"), 3u);
  EXPECT_FALSE(connection_form_index("JDBC").has_value());
}

}  // namespace
}  // namespace tavrel::devkit
