#pragma once
// Where setup takes the lab from: the get URL, the facts document at its /cli/setup.json, the
// fall-back to the facts of the last setup, and the "facts" step that keeps them in setup.json.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class HttpClientFactory;
class Output;
struct SetupRun;

/// The get URL: `--from`, else the stored facts' "from", else config.json's get_url, else
/// TAVREL_GET normalised; none when nothing names one.
std::optional<std::string> resolve_get_url(const Env& env, const std::filesystem::path& config_dir,
                                           const std::optional<std::string>& from,
                                           const std::optional<Facts>& stored);

/// A fetched document made ready to store: addresses trimmed and completed, the fingerprint as
/// 64 lower-case digits. Fails for a format other than 1 (exit 1), missing fields (exit 7) or
/// values `check_lab_facts` refuses (exit 7).
std::expected<Facts, CommandError> normalize_lab_facts(Facts facts);

/// The facts of a run and the stored facts of the last setup.
struct LoadedFacts {
  Facts facts;
  std::optional<Facts> stored;
};

/// Fetches the facts from the get URL, falling back on the stored ones with a warning; none only
/// inside a workspace. Fails without a get URL (exit 2), for one that is not https (whoever
/// answers the facts chooses the authority that setup trusts), and as the fetch fails when
/// nothing is stored.
std::expected<std::optional<LoadedFacts>, CommandError> load_lab_facts(Output& out, const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        HttpClientFactory& http,
                                                                        const std::optional<std::string>& from,
                                                                        bool in_workspace);

/// `setup.json` as it was before a run stored the facts it fetched, put back whole (or removed
/// when there was none) where the run stops on the lab it named: the facts of the lab the
/// computer is joined to stay until a lab is accepted.
class FactsFileBefore {
 public:
  /// The file's bytes now; a file that cannot be read is left as the run leaves it.
  static FactsFileBefore take(const std::filesystem::path& config_dir);
  /// Writes the bytes back, or removes the file there was none of. Fails as the write fails.
  std::expected<void, CommandError> put_back() const;
  /// Writes `facts` into the file again, as `store_lab_facts` wrote them, after a `put_back`
  /// that held the old ones while the person was asked. Fails as the write fails.
  std::expected<void, CommandError> store_again(const Facts& facts) const;

 private:
  std::filesystem::path path_;
  bool known_ = false;
  std::optional<std::string> bytes_;
};

/// The "facts" step: skip when equal to the stored facts (the file is left alone), else
/// written to setup.json and done. Fails as the write fails.
std::expected<void, CommandError> store_lab_facts(Output& out, SetupRun& run, const std::filesystem::path& config_dir,
                                                  const Facts& facts, const std::optional<Facts>& stored);

}  // namespace tavrel
