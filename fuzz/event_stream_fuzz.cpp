// The event-stream splitter: the events do not depend on where the network cut the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/text/event_stream.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  if (size == 0) return 0;
  // The first byte chooses the cuts; the rest is the stream.
  const unsigned step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  EventStreamState whole_state;
  const std::vector<StreamEvent> whole = split_event_stream(whole_state, bytes);

  EventStreamState cut_state;
  std::vector<StreamEvent> cut;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    for (auto& event : split_event_stream(cut_state, bytes.substr(at, step))) cut.push_back(event);
  }
  fuzz::check(cut == whole, "events are the same wherever the bytes are cut");

  // Handed over one by one, from memory kept between events, they are still the same.
  EventStreamState handed_state;
  std::vector<StreamEvent> handed;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    split_event_stream(handed_state, bytes.substr(at, step), [&](const StreamEvent& event) { handed.push_back(event); });
  fuzz::check(handed == whole, "events handed to a sink are the ones returned");

  // Handed as views, the usual form read where it lies in the bytes, they are still the same.
  EventStreamState viewed_state;
  std::vector<StreamEvent> viewed;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    split_event_stream_views(viewed_state, bytes.substr(at, step), [&](const StreamEventView& event) {
      viewed.push_back({std::string(event.event), std::string(event.data),
                        event.id ? std::optional<std::string>(*event.id) : std::nullopt});
    });
  fuzz::check(viewed == whole, "events handed as views are the ones returned");
  fuzz::check(viewed_state.last_event_id == whole_state.last_event_id, "the last event id agrees with views");
  fuzz::check(cut_state.last_event_id == whole_state.last_event_id, "the last event id agrees");
  return 0;
}
