/*
 * Answers questions about the local site and its CA by starting curl or certutil and reading the
 * exit code or the printed headers. The curl probes share one address pin, and the certutil checks
 * share one argument builder and differ in the runner that starts the program. A tool that does
 * not start is mostly kept apart from a "no" by the unknown value. No state is kept between calls.
 */
#include "cli/src/services/hypervisor/site_probes.hpp"

#include <charconv>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// In curl's "host:port:address" form: the connection goes to the fixed address without a name
// lookup, while the URL and the TLS handshake still carry the site's name.
std::string resolve_pin() {
  return std::string(kLocalSiteHost) + ":443:172.31.250.10";
}

// `insecure` separates the two uses: whether the site answers at all, and whether its certificate
// verifies, which needs curl's own check left on.
std::vector<std::string> head_args(bool insecure) {
  std::vector<std::string> args{"--silent"};
  if (insecure) args.emplace_back("--insecure");
  args.insert(args.end(), {"--head", "--max-time", "8", "--resolve", resolve_pin(),
                           "https://" + std::string(kLocalSiteHost) + "/"});
  return args;
}

// certutil's question whether a Root store holds the thumbprint: the user's or the machine's.
std::vector<std::string> verify_root_args(bool user_store, std::string_view thumbprint) {
  std::vector<std::string> args;
  if (user_store) args.emplace_back("-user");
  args.insert(args.end(), {"-verifystore", "Root", std::string(thumbprint)});
  return args;
}

// The user's Root store first, where this program adds its CAs; the machine's store counts too.
// Each caller starts certutil its own way (its own runner and time limit).
template <class Certutil>
Tristate trusted_by_certutil(std::string_view pem, Certutil&& certutil) {
  auto thumbprint = certificate_thumbprint(pem);
  if (!thumbprint) return Tristate::kUnknown;
  auto user = certutil(verify_root_args(true, *thumbprint));
  if (!user) return Tristate::kUnknown;
  // A hit in the user's store settles the matter; certutil starts a second time only after a miss.
  if (user->success) return Tristate::kYes;
  auto machine = certutil(verify_root_args(false, *thumbprint));
  return machine && machine->success ? Tristate::kYes : Tristate::kNo;
}

}  // namespace

std::optional<std::uint16_t> read_http_status(std::string_view headers) {
  while (!headers.empty()) {
    const auto nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    // The last line may lack its "\n": it is then taken whole, and the emptied view ends the loop.
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("HTTP/")) continue;
    const auto words = split_blank_fields(line);
    if (words.size() < 2) continue;
    const std::string_view word = words[1];
    std::uint16_t status = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
    const bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
    // A word that does not read moves the search to the next line instead of ending it. "+200"
    // fails the digit test, "65536" overflows 16 bits and sets `ec`, and "000" parses to 0.
    if (!digits || ec != std::errc() || end != word.data() + word.size() || status == 0) continue;
    return status;
  }
  return std::nullopt;
}

// Without curl's --fail option an HTTP error status still exits with 0, so a site that answers 500
// counts as responding.
Tristate site_responds_with(VmRunner& runner, std::string_view curl) {
  auto run = runner.run(curl, head_args(true), std::nullopt);
  if (!run) return Tristate::kUnknown;
  return run->success ? Tristate::kYes : Tristate::kNo;
}

// "--dump-header -" puts the headers on standard output and "--output" takes the body away, so
// text in the body cannot be read as a status line.
std::vector<std::string> curl_probe_arguments(std::string_view path, std::string_view null_device) {
  return {"--silent",      "--insecure", "--max-time",
          "4",             "--output",   std::string(null_device),
          "--dump-header", "-",          "--resolve",
          resolve_pin(),   "https://" + std::string(kLocalSiteHost) + std::string(path)};
}

std::optional<int> site_path_status_with(VmRunner& runner, std::string_view curl,
                                         std::string_view path, std::string_view null_device) {
  const std::vector<std::string> args = curl_probe_arguments(path, null_device);
  constexpr auto kPause = 1500ms;
  constexpr auto kBudget = 8000ms;
  const auto start = runner.steady_now();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // The budget limits when a try may start, not when it ends. A first try of 4000 ms gives
      // 4000 + 1500 = 5500, so a second starts; that one ends near 9500 and no third follows.
      if (runner.steady_now() - start + kPause >= kBudget) break;
      runner.sleep(kPause);
    }
    auto run = runner.run(curl, args, std::nullopt);
    if (!run) continue;
    // The exit code is not consulted: headers that arrived before curl failed still give a status.
    if (auto status = read_http_status(run->stdout_text)) return *status;
  }
  return std::nullopt;
}

Tristate site_trusted_by_ca_with(VmRunner& runner, std::string_view curl,
                                 const std::filesystem::path& ca_file) {
  auto args = head_args(false);
  // Certificate checking stays on here, with `ca_file` as the CA to verify against. Revocation
  // checks are off, so an unreachable revocation list does not decide the result.
  args.insert(args.begin(), {"--ssl-no-revoke", "--cacert", ca_file.string()});
  auto run = runner.run(curl, args, std::nullopt);
  if (!run) return Tristate::kUnknown;
  if (run->success) return Tristate::kYes;
  // Other failures, such as a timeout (28), say nothing about the certificate and stay unknown.
  if (run->exit_code == 35 || run->exit_code == 60) return Tristate::kNo;
  return Tristate::kUnknown;
}

std::optional<std::string> certificate_thumbprint(std::string_view pem) {
  const auto certificate = first_pem_certificate(pem);
  if (!certificate) return std::nullopt;
  const auto digest = sha1(*certificate);
  // The 20 digest bytes become 40 hex digits, the form handed to certutil as the thumbprint.
  return ascii_upper(hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

Tristate ca_trusted_by_certutil(VmRunner& runner, const std::filesystem::path& ca_file) {
  auto pem = runner.read_file(ca_file);
  if (!pem) return Tristate::kUnknown;
  return trusted_by_certutil(*pem, [&](const std::vector<std::string>& args) {
    return runner.run("certutil", args, std::nullopt);
  });
}

Tristate pem_trusted_by_certutil(CommandRunner& runner, std::string_view pem) {
  return trusted_by_certutil(pem, [&](const std::vector<std::string>& args) {
    return runner.run_program("certutil", args);
  });
}

Tristate user_store_holds_by_certutil(CommandRunner& runner, std::string_view thumbprint) {
  auto run = runner.run_program("certutil", verify_root_args(true, thumbprint));
  if (!run) return Tristate::kUnknown;
  return run->success ? Tristate::kYes : Tristate::kNo;
}

}  // namespace tavrel
