/*
 * Turns the portal's JSON for the app catalogue and the development environments into typed
 * records, and writes the queue and environment records back as JSON. The readers nest:
 * `read_dev_list` calls `read_queue_view`, which calls `read_queue_entry` for both of its lists.
 * Each works on the node it is given and ends in none when the record cannot be read.
 */
#include "cli/src/services/portal/portal_records.hpp"

#include <utility>

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Lets an array of values stand for the object. The readers ask for the fields in the order the
// structs declare them, and that order should be kept: ["git","main"] as a `CatalogSource` means
// kind "git" and location "main".
constexpr auto kForm = ObjectReader::Form::object_or_array;

// The states an environment can be in; a queue entry in any other is an answer this program
// does not understand.
enum class QueueState { kQueued, kPreparing, kReady, kStopped, kFailed };
// Serves both ways in `read_queue_entry`: it decides which words are accepted and gives the word
// back for the record. A new state needs an enumerator and a row here.
constexpr records::Variant<QueueState> kQueueStates[] = {
    {"queued", QueueState::kQueued},   {"preparing", QueueState::kPreparing}, {"ready", QueueState::kReady},
    {"stopped", QueueState::kStopped}, {"failed", QueueState::kFailed},
};

}  // namespace

std::optional<CatalogSource> read_catalog_source(const Node& node) {
  ObjectReader r(node, "CatalogSource", kForm);
  CatalogSource source;
  source.kind = r.required<std::string>("kind");
  source.location = r.required<std::string>("location");
  // The fields are filled one after another without a check in between; `finish` decides whether
  // the record or none is returned, so it has to come after the last field.
  return r.finish(std::move(source));
}

std::optional<CatalogApp> read_catalog_app(const Node& node) {
  ObjectReader r(node, "CatalogApp", kForm);
  CatalogApp app;
  app.app = r.required<std::string>("app");
  app.file = r.required<std::string>("file");
  app.yaml = r.required<std::string>("yaml");
  return r.finish(std::move(app));
}

std::optional<CatalogApps> read_catalog_apps(const Node& node) {
  ObjectReader r(node, "CatalogApps", kForm);
  CatalogApps apps;
  apps.source = r.required("source", read_catalog_source);
  apps.apps = r.required("apps", [](const Node& n) { return records::decode_sequence(n, read_catalog_app); });
  return r.finish(std::move(apps));
}

// A record whose fields another family owns: any object, kept as it came.
template <class Record>
std::optional<Record> read_whole_object(const Node& node, const char* name) {
  // Unlike the readers with `kForm`, this one refuses an array, since without known field names
  // its values could not be told apart.
  if (!node.value().is_object()) {
    node.fail_type(std::string("struct ") + name);
    return std::nullopt;
  }
  // `Record` has to be a type whose first member takes the whole JSON value, as
  // `DevEnvironment::fields` does.
  return Record{node.value()};
}

std::optional<DevEnvironment> read_dev_environment(const Node& node) {
  return read_whole_object<DevEnvironment>(node, "DevEnvironment");
}

std::optional<QueueEntry> read_queue_entry(const Node& node) {
  ObjectReader r(node, "QueueEntry", kForm);
  QueueEntry entry;
  entry.id = r.required<std::string>("id");
  entry.owner = r.required<std::string>("owner");
  entry.profile = r.required<std::string>("profile");
  // The word goes through the enum only to be checked: "ready" becomes `kReady` and then "ready"
  // again. The record keeps the text, which `queue_entry_json` writes out unchanged.
  entry.state = std::string(records::variant_word(kQueueStates, r.required("state", records::variants(kQueueStates))));
  entry.since = r.required<std::uint64_t>("since");
  entry.need_bytes = r.required<std::uint64_t>("need_bytes");
  return r.finish(std::move(entry));
}

std::optional<QueueView> read_queue_view(const Node& node) {
  ObjectReader r(node, "QueueView", kForm);
  QueueView queue;
  queue.host = r.required<std::string>("host");
  queue.max_running = r.required<std::uint64_t>("max_running");
  auto entries = [](const Node& n) { return records::decode_sequence(n, read_queue_entry); };
  queue.running = r.required("running", entries);
  queue.waiting = r.required("waiting", entries);
  return r.finish(std::move(queue));
}

std::optional<DevList> read_dev_list(const Node& node) {
  ObjectReader r(node, "DevList", kForm);
  DevList list;
  list.environments =
      r.required("environments", [](const Node& n) { return records::decode_sequence(n, read_dev_environment); });
  // The queue is required, so an answer that lists environments without it fails as a whole.
  list.queue = r.required("queue", read_queue_view);
  return r.finish(std::move(list));
}

nlohmann::json queue_entry_json(const QueueEntry& entry) {
  // The keys are the ones `read_queue_entry` asks for, so a written entry can be read again.
  // nlohmann::json makes an object of these braces because every entry is a pair that starts with
  // a string; an entry of another shape would make the whole an array.
  return nlohmann::json{{"id", entry.id},       {"owner", entry.owner}, {"profile", entry.profile},
                        {"state", entry.state}, {"since", entry.since}, {"need_bytes", entry.need_bytes}};
}

nlohmann::json queue_view_json(const QueueView& queue) {
  auto entries = [](const std::vector<QueueEntry>& list) {
    // Starts as an array, not as the default null, so that an empty list is written as [].
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : list) out.push_back(queue_entry_json(entry));
    return out;
  };
  return nlohmann::json{{"host", queue.host},
                        {"max_running", queue.max_running},
                        {"running", entries(queue.running)},
                        {"waiting", entries(queue.waiting)}};
}

nlohmann::json dev_list_json(const DevList& list) {
  nlohmann::json environments = nlohmann::json::array();
  // Puts each environment out with all the keys it came with, including those this program does
  // not know.
  for (const auto& environment : list.environments) environments.push_back(environment.fields);
  return nlohmann::json{{"environments", std::move(environments)}, {"queue", queue_view_json(list.queue)}};
}

}  // namespace tavrel
