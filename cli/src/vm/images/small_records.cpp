// The published image tags.

#include "cli/src/vm/images/small_records.hpp"

#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Only `variant` and `found` must be present, so an entry for an image that was not found can
// leave out the rest. Field errors gather in the reader, and finish() turns them into an empty
// result.
std::optional<DevvmImage> read_image(const Node& node) {
  ObjectReader r(node, "DevvmImage");
  DevvmImage image;
  image.variant = r.required<std::string>("variant");
  image.found = r.required<bool>("found");
  image.digest = r.optional<std::string>("digest");
  image.pushed_at = r.optional<std::string>("pushed_at");
  image.inputs = r.optional<std::string>("inputs");
  return r.finish(std::move(image));
}

// `generated_at` is checked for presence and type, then dropped: an answer without it is refused
// even if its images are fine.
std::optional<std::vector<DevvmImage>> read_images(const Node& node) {
  ObjectReader r(node, "DevvmImages");
  auto images = r.required("images", [](const Node& n) { return records::decode_sequence(n, read_image); });
  (void)r.required<std::string>("generated_at");
  return r.finish(std::move(images));
}

}  // namespace

// Asks the portal with a single read and returns its list; nothing is stored here. Each failure
// comes back as text alone, without the error's code.
std::expected<std::vector<DevvmImage>, std::string> sync_vm_image_tags(const std::filesystem::path& config_dir,
                                                                      const Env& env, PortalHost host,
                                                                      const std::vector<std::string>& variants) {
  // With nothing to ask for, no client is made, so this succeeds even without a portal login.
  if (variants.empty()) return std::vector<DevvmImage>{};
  auto client = portal_client(config_dir, env, host);
  if (!client) return std::unexpected(client.error().message);
  // The commas between variants stay literal: "a" and "b" give `variants=a,b`.
  std::string path = "/api/devvm/images?variants=";
  // Encoded one by one: a variant from a hand-edited record must not add a parameter or a variant.
  for (std::size_t i = 0; i < variants.size(); ++i) path += (i ? "," : "") + percent_encode(variants[i]);
  auto answer = send_portal_read(*client, PortalRead::get(path));
  if (!answer) return std::unexpected(answer.error().message);
  // The answer's duplicated members count against it, as everywhere a record is read strictly.
  auto images = records::read_record(*answer, read_images);
  // The path in front tells which request got the unreadable answer.
  if (!images) return std::unexpected(path + ": " + images.error().placed());
  return std::move(*images);
}

}  // namespace tavrel
