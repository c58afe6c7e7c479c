// The debugger step of a run: what it says, in the services' order, and when it says nothing.
#include "cli/src/services/dev_run/debuggers.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Collects both the text an Output writes and the keyed steps it reports, so a test can check the
// two apart. The writers stand before `out` because members are built in that order and `out`
// takes them. The observer holds `this`, so an object has to stay where it was built.
struct Said {
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  std::vector<std::pair<std::string, json>> steps;
  Said() {
    out.set_step_observer([this](std::string_view key, const json& args) { steps.emplace_back(key, args); });
  }
};

devkit::Service on_port(std::uint16_t port) {
  devkit::Service service;
  service.port = port;
  return service;
}

TEST(Debuggers, OneStepInTheServicesOrderAndNoneWithoutDebuggers) {
  const std::vector<devkit::Service> services{on_port(3000), on_port(8000), on_port(8080)};
  {
    Said said;
    // Three unset debuggers match the three services, so the silence checked below comes from
    // their being unset and not from a short list.
    const std::vector<std::optional<ServiceDebugger>> none(3);
    announce_debuggers(said.out, services, none);
    EXPECT_TRUE(said.steps.empty());
    EXPECT_EQ(said.out_text.text(), "");
  }
  Said said;
  // The middle service runs plain; the setting past the last service is ignored.
  const std::vector<std::optional<ServiceDebugger>> debuggers{ServiceDebugger{DebugRuntime::kNode, 13000, 9229},
                                                              std::nullopt,
                                                              ServiceDebugger{DebugRuntime::kPython, 18080, 5678},
                                                              ServiceDebugger{DebugRuntime::kNode, 1, 2}};
  // The attach ports 9229 and 5678 differ from the listen ports 13000 and 18080, so the checks
  // below would notice if the sentence or the entries took one for the other.
  announce_debuggers(said.out, services, debuggers);
  ASSERT_EQ(said.steps.size(), 1u);
  EXPECT_EQ(said.steps[0].first, "dev.debug");
  EXPECT_EQ(said.steps[0].second["debuggers"],
            json::parse(R"([{"address":"127.0.0.1","attach":9229,"listen":13000,"port":3000,"runtime":"node"},
                            {"address":"127.0.0.1","attach":5678,"listen":18080,"port":8080,"runtime":"python"}])"));
  EXPECT_NE(said.out_text.text().find("debuggers to attach to: port 3000 on 127.0.0.1:9229, port 8080 on 127.0.0.1:5678"),
            std::string::npos)
      << said.out_text.text();
}

}  // namespace
}  // namespace tavrel
