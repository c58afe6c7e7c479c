#pragma once
// The SQL Server logins this computer keeps for a VM: the person's own (`vm db connect`) and the
// dev configuration's (`tavrel_dev`). Their passwords are made here, kept in the VM's folder
// through the hypervisor's secret files, and given to the guest only on a script's standard
// input. One guest script makes or refreshes either login and gives it its databases.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel::vm_restore {

/// Which login: its name when nothing is kept, the stem of its kept file, whether it owns every
/// user database.
struct SqlLoginKind {
  std::string login;
  std::string stem;
  bool all = false;
};
SqlLoginKind dev_login_kind();
SqlLoginKind person_login_kind();

/// A kept login.
struct KeptLogin {
  std::string login;
  std::string password;
  std::vector<std::string> databases;
};

/// What one run of the login script is given and what is kept after it. It holds the VM's lock
/// from the read of the kept login to the write of the new one: two runs that both made a password
/// would otherwise keep one and give the guest the other. Only a holder of the lock makes one.
struct SqlLoginPlan {
  VmLock held;
  std::filesystem::path kept_path;
  std::string login;
  std::string password;
  std::vector<std::string> kept_databases;
  std::vector<std::string> databases;
  bool all = false;
};

/// The login script's answer.
struct SqlLoginOutcome {
  bool created = false;
  bool restarted = false;
  std::vector<GuestText> granted;
  std::vector<GuestText> missing;
  std::vector<GuestText> owned;
};

/// "dev_" and the user name lowered, every other character "_", cut at 60, "_" trimmed
/// ("person" when nothing is left).
std::string person_sql_login_name(std::string_view user);

/// `<vm folder>/<stem>.<extension of the hypervisor's users file>` ("json" without one).
std::filesystem::path kept_sql_login_path(const std::filesystem::path& root, const Hypervisor& hypervisor,
                                          std::string_view vm, const SqlLoginKind& kind);
/// The kept login; none when the file is not there; an error when it is no kept login.
std::expected<std::optional<KeptLogin>, CommandError> read_kept_sql_login_file(Hypervisor& hypervisor,
                                                                              const std::filesystem::path& path);
std::expected<std::optional<KeptLogin>, CommandError> read_kept_sql_login(Hypervisor& hypervisor,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view vm, const SqlLoginKind& kind);
/// The plan of one run, under the VM's lock (`held`, shared with the plan); database names must
/// be plain (exit 6). A kept login gives its name and password; else `login` (the kind's when
/// empty) and a new password.
std::expected<SqlLoginPlan, CommandError> prepare_sql_login(const VmLock& held, Hypervisor& hypervisor,
                                                            const std::filesystem::path& root, const SqlLoginKind& kind,
                                                            const std::vector<std::string>& databases,
                                                            std::string_view login = {});
/// The plan that gives the kept login of `kind` a new password and keeps its databases; none when
/// nothing is kept; an error when the kept file is no kept login.
std::expected<std::optional<SqlLoginPlan>, CommandError> prepare_sql_login_renewal(const VmLock& held,
                                                                                   Hypervisor& hypervisor,
                                                                                   const std::filesystem::path& root,
                                                                                   const SqlLoginKind& kind);
/// The script's standard input: {"all","databases","login","password"}.
StandardInput sql_login_input(const SqlLoginPlan& plan);
/// The guest script that makes or refreshes the login and gives it the databases.
std::string sql_login_script();
/// The first "tavrel-sql|" line of the output, or "the VM did not confirm the developer SQL login".
std::expected<SqlLoginOutcome, CommandError> parse_sql_login_answer(const GuestAnswer& output);
/// Keeps the login (written to a ".new" twin, then renamed over the kept file).
std::expected<void, CommandError> keep_sql_login(const SqlLoginPlan& plan, Hypervisor& hypervisor,
                                                 const SqlLoginOutcome& outcome);
/// Runs the script for the plan in the plan's VM and keeps the login.
std::expected<SqlLoginOutcome, CommandError> run_sql_login(Hypervisor& hypervisor, const GuestCredential& credential,
                                                           std::uint32_t minutes, const SqlLoginPlan& plan);

}  // namespace tavrel::vm_restore
