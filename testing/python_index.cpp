#include "testing/python_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace fs = std::filesystem;

namespace {

// Builds the kit's stand-in wheels into the folder argv[1], one per (project, version, files,
// console scripts): uvicorn, whose package names its version, and the OpenTelemetry ones a
// development run installs into a Python service's environment. The distro's initialize() posts
// one export (its body names the service) to the configured endpoint with the configured
// headers; its opentelemetry-bootstrap lists one pinned instrumentation among lines that are not
// requirements to install (a comment, a blank, an unpinned name, a marker, text after a space).
constexpr const char* kBuildWheels = R"py(
import base64, hashlib, os, sys, zipfile
INITIALIZE = """import os, urllib.request
def initialize():
    headers = {"content-type": "application/x-protobuf"}
    for pair in os.environ.get("OTEL_EXPORTER_OTLP_HEADERS", "").split(","):
        name, _, value = pair.partition("=")
        if name and value:
            headers[name] = value
    body = ("spans of " + os.environ.get("OTEL_SERVICE_NAME", "")).encode()
    url = os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] + "/v1/traces"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(url, data=body, headers=headers, method="POST"), timeout=60).read()
"""
BOOTSTRAP = """def run():
    print("# instrumentations for the installed libraries")
    print("")
    print("opentelemetry-instrumentation-urllib==0.66b2")
    print("requests>=2")
    print("opentelemetry-instrumentation-flask==0.66b2; python_version > '3'")
    print("opentelemetry-instrumentation-django==0.66b2 # web")
"""
WHEELS = [
    ("uvicorn", "0.30.6", {"uvicorn/__init__.py": "__version__ = '0.30.6'\n"}, {}),
    ("opentelemetry-distro", "0.66b2", {
        "opentelemetry/instrumentation/auto_instrumentation/__init__.py": INITIALIZE,
        "opentelemetry/instrumentation/bootstrap.py": BOOTSTRAP,
    }, {"opentelemetry-bootstrap": "opentelemetry.instrumentation.bootstrap:run"}),
    ("opentelemetry-exporter-otlp-proto-http", "1.45.2",
     {"opentelemetry/exporter/otlp/proto/http/__init__.py": ""}, {}),
    ("opentelemetry-instrumentation-urllib", "0.66b2",
     {"opentelemetry/instrumentation/urllib/__init__.py": ""}, {}),
]
for project, version, files, scripts in WHEELS:
    stem = "%s-%s" % (project.replace("-", "_"), version)
    info = stem + ".dist-info/"
    files = dict(files)
    files[info + "METADATA"] = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (project, version)
    files[info + "WHEEL"] = "Wheel-Version: 1.0\nGenerator: tavrel-kit\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if scripts:
        files[info + "entry_points.txt"] = "[console_scripts]\n" + "".join("%s = %s\n" % s for s in scripts.items())
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(text.encode())))
    record.append(info + "RECORD,,")
    with zipfile.ZipFile(os.path.join(sys.argv[1], stem + "-py3-none-any.whl"), "w") as z:
        for name, text in files.items():
            z.writestr(name, text)
        z.writestr(info + "RECORD", "\n".join(record) + "\n")
)py";

// Creates missing parent folders first, as opening a stream does not; an existing file is
// replaced.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The link is relative, so from /simple/uvicorn/ it leads to the wheel copied beside the page. The
// page is written anew on each call and names one wheel, so a second wheel for the same project
// would take the first one's place in the listing.
void add_project(const fs::path& simple, const std::string& project, const fs::path& wheel) {
  fs::create_directories(simple / project);
  fs::copy_file(wheel, simple / project / wheel.filename(), fs::copy_options::overwrite_existing);
  write(simple / project / "index.html", "<!DOCTYPE html><html><body><a href=\"" + wheel.filename().string() + "\">" +
                                             wheel.filename().string() + "</a></body></html>\n");
}

// The dash after the prefix ends the project name: "setuptools" matches
// "setuptools-68.0-py3-none-any.whl" but not "setuptools_scm-8.0-py3-none-any.whl". With several
// matches the first in directory order wins, and that order is unspecified.
fs::path debian_wheel(const std::string& prefix, const char* package) {
  for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels"))
    if (entry.path().filename().string().starts_with(prefix + "-")) return entry.path();
  throw std::runtime_error(prefix + " wheel is missing: install the Debian package " + package +
                           " (scripts/install-deps.sh installs it)");
}

}  // namespace

// Throws on the first step that fails; files already laid out stay in `folder`.
PythonIndex::PythonIndex(const fs::path& folder) {
  const fs::path python = require_program("python3");
  const fs::path simple = folder / "simple";
  add_project(simple, "setuptools", debian_wheel("setuptools", "python3-setuptools-whl"));
  add_project(simple, "wheel", debian_wheel("wheel", "python3-wheel-whl"));
  const fs::path built = folder / "built";
  fs::create_directories(built);
  write(folder / "build_wheels.py", kBuildWheels);
  // Through the argument list, as the server below: a folder with a space stays one word.
  const ProgramResult wheels = ProgramDriver(python).run({(folder / "build_wheels.py").string(), built.string()},
                                                         Env({{"PATH", "/usr/bin:/bin"}}, folder.string()),
                                                         {}, std::chrono::seconds(120));
  // Covers a script that failed, was killed or could not be started (-1), as none of them gives 0.
  // The message carries the script's standard error, where Python prints its traceback.
  if (wheels.exit_code != 0)
    throw std::runtime_error("cannot build the kit's stand-in wheels: " + wheels.err);
  for (const auto& entry : fs::directory_iterator(built)) {
    // The index's project name: the wheel's distribution name, "_" back to "-".
    std::string project = entry.path().filename().string();
    // The first dash ends the name because the script wrote the project's own dashes as
    // underscores: "opentelemetry_distro-0.66b2-py3-none-any.whl" is cut to "opentelemetry_distro"
    // and becomes "opentelemetry-distro", the folder name pip asks for.
    project = project.substr(0, project.find('-'));
    std::replace(project.begin(), project.end(), '_', '-');
    add_project(simple, project, entry.path());
  }
  // "-u" is needed because Python buffers output that goes to a pipe: the line with the port could
  // stay in the buffer and the loop below would keep waiting. Port "0" lets the system choose a
  // free one, so several indexes can run at once. Serving `folder` itself puts the projects under
  // the path /simple/.
  ChildSpec launch{python.string(),
                 {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder.string(), "0"},
                 {{"PATH", "/usr/bin:/bin"}},
                 folder};
  std::string error;
  server_ = spawn_supervised_child(launch, error);
  if (!server_) throw std::runtime_error("cannot start the package index: " + error);
  // The server names its port on its first line.
  for (;;) {
    for (const std::string& line : server_->take_lines()) {
      const auto at = line.find(" port ");
      if (line.starts_with("Serving HTTP") && at != std::string::npos) {
        const std::string rest = line.substr(at + 6);
        url_ = "http://127.0.0.1:" + rest.substr(0, rest.find(' ')) + "/simple/";
      } else {
        log_ += line + "\n";
      }
    }
    if (!url_.empty()) break;
    // Asked only after the printed lines were looked at, so what the server said before ending has
    // been read by then. Without this check a server that died before naming its port would keep
    // the loop turning.
    if (server_->poll()) throw std::runtime_error("the package index ended at once");
    std::this_thread::yield();
  }
}

std::string PythonIndex::requests() {
  // Adds what was printed since the last call to the kept log. The result is therefore the whole
  // log from the start, and a test that wants only new requests has to compare with an earlier
  // result.
  for (const std::string& line : server_->take_lines()) log_ += line + "\n";
  return log_;
}

}  // namespace tavrel::testing
