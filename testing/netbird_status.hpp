#pragma once
// What `netbird status --json` prints, for tests of the code that reads it.

#include <string>
#include <string_view>

namespace tavrel::testing {

/// The lab's Netbird management server the fixtures speak of.
inline constexpr std::string_view kNetbirdLab = "https://nb.lab.example";

/// A status document: the daemon's state, the device's address 10.229.0.7/16 and whether the
/// client is connected to the management server at `url`.
std::string netbird_status_json(std::string_view daemon, bool connected,
                                std::string_view url = kNetbirdLab);

}  // namespace tavrel::testing
