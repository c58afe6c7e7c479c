/*
 * Declares the options of `login` on a command and copies the parsed matches into a plain
 * `LoginArgs`. The two functions are tied together by the argument ids: the string given to `Arg`
 * in the first is the one looked up in the second, so an id must change in both. The conflict and
 * the requirement between options are declared on the arguments themselves, so the conversion
 * checks neither again.
 */
#include "cli/src/login/login_grammar.hpp"

#include <cstdint>

namespace tavrel {

using grammar::Arg;

void add_login_grammar(grammar::Command& login) {
  login
      .with_arg(Arg::option("portal", "portal", "PORTAL",
                            "The portal's URL (kept for the next commands); default: the last one, or "
                            "TAVREL_PORTAL"))
      .with_arg(Arg::flag("accept_new_ca", "accept-new-ca",
                          "Accept a CA that differs from the one pinned (after checking its fingerprint "
                          "with corvexa)"))
      .with_arg(Arg::flag("start", "start",
                          "Start the sign-in and exit: the device code's page and a handle for --wait (an "
                          "app shows the page)")
                    .with_conflicts({"wait"}))
      .with_arg(Arg::option("wait", "wait", "HANDLE",
                            "Wait for the sign-in --start began (its handle), then keep the session as "
                            "`tavrel login` does"))
      .with_arg(Arg::option("timeout", "timeout", "SECONDS",
                            "With --wait: give up after this many seconds (exit 3, run it again; default: "
                            "until the code expires)")
                    // The wait never outlasts the code's own deadline, so any number is honoured.
                    .with_unsigned_range(0, UINT64_MAX)
                    .with_requires({"wait"}));
}

LoginArgs login_args_from(const grammar::Matches& matches) {
  LoginArgs args;
  args.portal = matches.value("portal");
  args.accept_new_ca = matches.flag("accept_new_ca");
  args.start = matches.flag("start");
  args.wait = matches.value("wait");
  // Empty when the option is absent, which is not the same as 0: `--timeout 0` is a real limit.
  args.timeout = matches.unsigned_value("timeout");
  return args;
}

}  // namespace tavrel
