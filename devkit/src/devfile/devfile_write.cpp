// The written form of a devfile: declared key order, empty lists and maps, absent texts and false
// flags left out, the rest always written.

#include "cli/src/base/records/yaml_write.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

namespace {

using Json = nlohmann::ordered_json;

// A missing text leaves no key behind, while a present but empty one is still written as "", so
// the two stay distinct in the output.
void put_text(Json& out, const char* key, const std::optional<std::string>& text) {
  if (text) out[key] = *text;
}
// False and unset share one written form, the missing key, so this suits only flags whose default
// is false.
void put_flag(Json& out, const char* key, bool flag) {
  if (flag) out[key] = true;
}
// The element type must be one the JSON library can convert, since the whole vector is assigned at
// once; structs such as routes and deps are built by hand in service_value instead.
template <class T>
void put_list(Json& out, const char* key, const std::vector<T>& list) {
  if (!list.empty()) out[key] = list;
}

// Keeps the scalar's own type, unlike scalar_text: the integer 8080 becomes a number and the
// string "8080" stays a string. Bool is the last alternative left, so the final std::get cannot
// meet another type unless the variant is valueless, in which case it throws.
Json scalar_value(const Scalar& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return std::get<bool>(value);
}

// The key that is written names the source's kind, so each kind yields a different leading key.
// Fields that don't belong to the kind are dropped: for example, `optional` is written for a vault
// source alone.
Json source_value(const KeySource& source) {
  Json out = Json::object();
  switch (source.kind) {
    case KeySource::Kind::kRender: out["render"] = source.text; break;
    case KeySource::Kind::kVault:
      out["vault"] = source.text;
      if (source.optional) out["optional"] = true;
      break;
    case KeySource::Kind::kUrl: out["url"] = source.text; break;
    // A host source has no text to carry, so its key holds true merely to mark the kind.
    case KeySource::Kind::kHost: out["host"] = true; break;
    case KeySource::Kind::kValue: out["value"] = scalar_value(source.value); break;
    case KeySource::Kind::kDb:
      out["db"] = source.text;
      if (source.as) out["as"] = *source.as;
      break;
  }
  return out;
}

// The map is sorted by name, so the keys come out in name order whatever order they were first
// given in.
Json sources_value(const std::map<std::string, KeySource>& sources) {
  Json out = Json::object();
  for (const auto& [key, source] : sources) out[key] = source_value(source);
  return out;
}

// A run given as one string is written as a string and a run given as a list as an array, so the
// two forms are not merged.
Json task_value(const Task& task) {
  Json out = Json::object();
  if (const auto* line = std::get_if<std::string>(&task.run)) {
    out["run"] = *line;
  } else {
    out["run"] = std::get<std::vector<std::string>>(task.run);
  }
  if (!task.params.empty()) {
    Json params = Json::array();
    // Each inner pair starts with a string, which makes the JSON library build an object here
    // rather than an array of arrays. All three fields are written, so required appears even when
    // it is false.
    for (const Param& p : task.params) params.push_back(Json{{"name", p.name}, {"label", p.label}, {"required", p.required}});
    out["params"] = std::move(params);
  }
  out["db"] = std::string(db_access_word(task.db));
  put_text(out, "description", task.description);
  return out;
}

// Insertion order is the written order, because the JSON type is the ordered one. Moving a
// statement here therefore moves a key in the file.
Json service_value(const Service& s) {
  Json out = Json::object();
  put_text(out, "description", s.description);
  if (!s.routes.empty()) {
    Json routes = Json::array();
    for (const RoutePath& r : s.routes) {
      Json route = Json::object();
      route["path"] = r.path;
      put_flag(route, "strip_prefix", r.strip_prefix);
      put_list(route, "except", r.except);
      routes.push_back(std::move(route));
    }
    out["routes"] = std::move(routes);
  }
  out["port"] = s.port;
  put_list(out, "replaces", s.replaces);
  put_text(out, "dir", s.dir);
  out["run"] = s.run;
  put_flag(out, "python", s.python);
  if (!s.deps.empty()) {
    Json deps = Json::array();
    for (const Dependency& d : s.deps) {
      Json dep = Json::object();
      dep["dir"] = d.dir;
      dep["argv"] = d.argv;
      put_flag(dep, "npm_proxy", d.npm_proxy);
      deps.push_back(std::move(dep));
    }
    out["deps"] = std::move(deps);
  }
  put_list(out, "test_users", s.test_users);
  // Once the block is present its errors value is written whatever it holds; only telemetry may be
  // left out.
  if (s.observability) {
    Json obs = Json::object();
    obs["errors"] = s.observability->errors;
    put_text(obs, "telemetry", s.observability->telemetry);
    out["observability"] = std::move(obs);
  }
  if (s.config) {
    Json config = Json::object();
    config["file"] = s.config->file;
    config["format"] = std::string(format_word(s.config->format));
    put_text(config, "render", s.config->render);
    config["keys"] = sources_value(s.config->keys);
    out["config"] = std::move(config);
  }
  if (!s.process_env.empty()) out["process_env"] = sources_value(s.process_env);
  // The test is for presence, not for the value held: whatever debug contains is written, unlike
  // the flags that go through put_flag.
  if (s.debug) out["debug"] = *s.debug;
  put_flag(out, "in_site", s.in_site);
  if (!s.tasks.empty()) {
    Json tasks = Json::object();
    for (const auto& [name, task] : s.tasks) tasks[name] = task_value(task);
    out["tasks"] = std::move(tasks);
  }
  if (!s.task_files.empty()) {
    Json files = Json::array();
    for (const TaskFile& f : s.task_files) {
      Json file = Json::object();
      file["path"] = f.path;
      file["copy"] = f.copy;
      // An empty set leaves out its key, while path and copy are written for every task file.
      if (!f.set.empty()) {
        Json set = Json::object();
        for (const auto& [key, value] : f.set) set[key] = value;
        file["set"] = std::move(set);
      }
      files.push_back(std::move(file));
    }
    out["task_files"] = std::move(files);
  }
  return out;
}

}  // namespace

// The services key is written even when there are none, as an empty object, and so are version and
// environment; only profile and clone can be missing.
nlohmann::ordered_json devfile_to_value(const DevFile& devfile) {
  Json out = Json::object();
  out["version"] = devfile.version;
  out["environment"] = devfile.environment;
  put_text(out, "profile", devfile.profile);
  put_text(out, "clone", devfile.clone);
  Json services = Json::object();
  for (const auto& [name, service] : devfile.services) services[name] = service_value(service);
  out["services"] = std::move(services);
  return out;
}

std::string write_devfile_yaml(const DevFile& devfile) { return records::write_yaml(devfile_to_value(devfile)); }

}  // namespace tavrel::devkit
