#include "testing/python_index.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/external_programs.hpp"

namespace tavrel::testing {
namespace fs = std::filesystem;

namespace {

// Builds uvicorn-0.30.6-py3-none-any.whl: a package whose Config names its version.
constexpr const char* kBuildUvicorn = R"py(
import base64, hashlib, sys, zipfile
out = sys.argv[1]
files = {
    "uvicorn/__init__.py": "__version__ = '0.30.6'\n",
    "uvicorn-0.30.6.dist-info/METADATA": "Metadata-Version: 2.1\nName: uvicorn\nVersion: 0.30.6\n",
    "uvicorn-0.30.6.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: tavrel-kit\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for name, text in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
    record.append("%s,sha256=%s,%d" % (name, digest, len(text.encode())))
record.append("uvicorn-0.30.6.dist-info/RECORD,,")
with zipfile.ZipFile(out, "w") as z:
    for name, text in files.items():
        z.writestr(name, text)
    z.writestr("uvicorn-0.30.6.dist-info/RECORD", "\n".join(record) + "\n")
)py";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void add_project(const fs::path& simple, const std::string& project, const fs::path& wheel) {
  fs::create_directories(simple / project);
  fs::copy_file(wheel, simple / project / wheel.filename(), fs::copy_options::overwrite_existing);
  write(simple / project / "index.html", "<!DOCTYPE html><html><body><a href=\"" + wheel.filename().string() + "\">" +
                                             wheel.filename().string() + "</a></body></html>\n");
}

fs::path debian_wheel(const std::string& prefix, const char* package) {
  for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels"))
    if (entry.path().filename().string().starts_with(prefix + "-")) return entry.path();
  throw std::runtime_error(prefix + " wheel is missing: install the Debian package " + package +
                           " (scripts/install-deps.sh installs it)");
}

}  // namespace

PythonIndex::PythonIndex(const fs::path& folder) {
  const fs::path python = require_program("python3");
  const fs::path simple = folder / "simple";
  add_project(simple, "setuptools", debian_wheel("setuptools", "python3-setuptools-whl"));
  add_project(simple, "wheel", debian_wheel("wheel", "python3-wheel-whl"));
  const fs::path built = folder / "uvicorn-0.30.6-py3-none-any.whl";
  write(folder / "build_uvicorn.py", kBuildUvicorn);
  if (std::system((python.string() + " " + (folder / "build_uvicorn.py").string() + " " + built.string()).c_str()) != 0)
    throw std::runtime_error("cannot build the stand-in uvicorn wheel");
  add_project(simple, "uvicorn", built);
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
    if (server_->poll()) throw std::runtime_error("the package index ended at once");
    std::this_thread::yield();
  }
}

std::string PythonIndex::requests() {
  for (const std::string& line : server_->take_lines()) log_ += line + "\n";
  return log_;
}

}  // namespace tavrel::testing
