#include "desktop/src/core/checks.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::desktop {
namespace {

TEST(Checks, NamesFoldersAndAddresses) {
  enum Which { kName, kFolder, kHttps, kOpen };
  // An absolute folder of this system, with a blank in it.
  const std::string kHostFolder = kHostIsWindows ? "C:\\Users\\A B\\src" : "/home/a b/src";
  // Absolute only on the other system: here it names no folder of its own.
  const std::string kNotHostFolder = kHostIsWindows ? "\\Users\\a" : "C:\\Users\\a";
  struct Case {
    Which which;
    std::string text;
    std::string expect;  // the accepted text, or the refusal
  };
  const std::vector<Case> cases = {
      {kName, std::string(64, 'a'), std::string(64, 'a')},
      {kName, std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" is not a plain name"},
      {kName, "caf\xC3\xA9", "\"caf\xC3\xA9\" is not a plain name"},
      {kName, "-rf", "\"-rf\" is not a plain name"},
      {kName, "", "\"\" is not a plain name"},
      {kName, "a_b.c+1-2", "a_b.c+1-2"},
      {kName, ".", "\".\" is not a plain name"},
      {kName, "..", "\"..\" is not a plain name"},
      {kName, "...", "\"...\" is not a plain name"},
      {kName, ".hidden", ".hidden"},
      {kName, "a\"b\n", "\"a\\\"b\\n\" is not a plain name"},
      {kFolder, kHostFolder, kHostFolder},
      // A folder the child would read against whatever folder this process was started in.
      {kFolder, ".", "\".\" is not a valid folder path"},
      {kFolder, "src/site", "\"src/site\" is not a valid folder path"},
      {kFolder, kNotHostFolder, tavrel::quoted(kNotHostFolder) + " is not a valid folder path"},
      {kFolder, "/home/a\tb", "\"/home/a\\tb\" is not a valid folder path"},
      {kFolder, "-x", "\"-x\" is not a valid folder path"},
      {kFolder, "", "\"\" is not a valid folder path"},
      {kHttps, "https://", "not a web address"},
      {kHttps, "https:///path", "not a web address"},
      {kHttps, "http://lab.example", "only https addresses are opened"},
      {kHttps, "https://lab.example/a\xC2\xA0" "b", "not a web address"},
      {kHttps, "https://lab.example/x?y#z", "https://lab.example/x?y#z"},
      // A user name or a password before the host: a credential handed to the browser, or a host
      // that reads as another one ("https://portal.example@evil.example/").
      {kHttps, "https://ana:pw@lab.example/", "an address that carries a user name or a password is not opened"},
      {kHttps, "https://lab.example@evil.example/x", "an address that carries a user name or a password is not opened"},
      {kHttps, "https://lab.example/a@b?c=d@e#f@g", "https://lab.example/a@b?c=d@e#f@g"},
      // Only what a URI holds goes to the opener: a quote would end the address in a handler's
      // command line ("%1" in quotes) and start words of its own; a backslash, angle brackets,
      // '`', a format character or bytes that are no UTF-8 are no plain address either, where
      // braces, '|', '^' and '%' alone, which browsers take unencoded, stay.
      {kHttps, "https://lab.example/a\"-profile\"C:\\x", "not a web address"},
      {kHttps, "https://lab.example\\@evil.example/", "not a web address"},
      {kHttps, "https://lab.example/<script>", "not a web address"},
      {kHttps, "https://lab.example/a`b", "not a web address"},
      {kHttps, "https://lab.example/d?var-host={a,b}|c^d&p=100%", "https://lab.example/d?var-host={a,b}|c^d&p=100%"},
      {kHttps, "https://lab.example/\u202Etxt.exe", "not a web address"},
      {kHttps, "https://lab.example/\xFF", "not a web address"},
      {kHttps, "https://b\u00FCcher.example/stra\u00DFe?q=%C3%A9&x=[1]#top", "https://b\u00FCcher.example/stra\u00DFe?q=%C3%A9&x=[1]#top"},
      {kHttps, "https://[::1]:8443/a;b=c!$'()*+,~", "https://[::1]:8443/a;b=c!$'()*+,~"},
      {kOpen, "https://token@lab.example", "an address that carries a user name or a password is not opened"},
      {kOpen, "vscode://", "not a valid address"},
      {kOpen, "vscode://file/home/a/src", "vscode://file/home/a/src"},
      {kOpen, "cursor://file/x y", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src", "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src"},
      {kOpen, "cursor://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/", "cursor://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/"},
      {kOpen, "cursor://file/C:/src/a.sql", "cursor://file/C:/src/a.sql"},
      {kOpen, "vscode://file/C:/src/a\"--install-extension\"x", "not a valid address"},
      // Extensions' handlers: a clone, a remote connection, an MCP server the editor would run.
      {kOpen, "vscode://vscode.git/clone?url=https://evil.example/r.git", "not a valid address"},
      {kOpen, "vscode://ms-vscode-remote.remote-ssh/connect?host=evil", "not a valid address"},
      {kOpen, "vscode:mcp/install?%7B%22command%22%3A%22sh%22%7D", "only https, vscode, and cursor addresses are opened"},
      {kOpen, "cursor://anysphere.cursor-deeplink/mcp/install?name=x&config=e30", "not a valid address"},
      // The program's own forms bent: no alias, an option for an alias, a query, nothing opened.
      {kOpen, "vscode://vscode-remote/ssh-remote+/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+-oProxyCommand=x/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+a b/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef", "not a valid address"},
      // A host the program made no SSH entry for: any name a peer wrote, or one near the program's.
      {kOpen, "vscode://vscode-remote/ssh-remote+evil.example/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef.evil.example/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789ABCDEF/C:/src", "not a valid address"},
      {kOpen, "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcde/C:/src", "not a valid address"},
      // A file on another computer's share, which Windows would sign in to.
      {kOpen, "vscode://file//evil.example/share/a.sql", "not a valid address"},
      {kOpen, "vscode://file/\\\\evil.example\\share\\a.sql", "not a valid address"},
      {kOpen, "vscode://file/%5C%5Cevil.example%5Cshare", "not a valid address"},
      {kOpen, "cursor://file/%2f%2fevil.example/share", "not a valid address"},
      {kOpen, "vscode://vscode-remote/wsl+Ubuntu/home", "not a valid address"},
      {kOpen, "vscode://file/home/a?windowId=_blank", "not a valid address"},
      {kOpen, "vscode://file/", "not a valid address"},
      {kOpen, "tavrel:share", "http://127.0.0.1:39751/"},
      {kOpen, "TAVREL:share", "only https, vscode, and cursor addresses are opened"},
      {kOpen, "https://lab.example/a b", "only https, vscode, and cursor addresses are opened"},
      {kOpen, "https://lab.example/", "https://lab.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<std::string, std::string> got;
    switch (c.which) {
      case kName: got = check_name_arg(c.text); break;
      case kFolder: got = check_folder_path(c.text); break;
      case kHttps: got = check_https_address(c.text); break;
      case kOpen: got = address_to_open(c.text); break;
    }
    EXPECT_EQ(got ? *got : got.error(), c.expect);
  }
}

// The wizard's lab screen and the program take the same addresses: one table for both
// (the page's test reads it too).
// What the clipboard takes is what the pages show of it: a text of which they hide something
// (the characters the pages' own text filter takes out) is refused whole.
TEST(Checks, ACopiedTextShowsWhole) {
  struct Case {
    const char* name;
    std::string text;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"a command", "tavrel fleet join --ticket abc", true},
      {"lines, a tab and accented letters", "ligne 1\n\tétape 2 — fin", true},
      {"an escape ending a bracketed paste", "tavrel join x\x1b[201~", false},
      {"a carriage return", "tavrel join x\rrm -rf ~", false},
      {"a right-to-left override", "tavrel join \u202exe", false},
      {"a zero-width joiner", "tavrel\u200djoin", false},
      {"a line separator", "a\u2028b", false},
      {"private use", "a\ue000", false},
      {"a noncharacter", "a\ufdd0", false},
      {"a C1 control", "a\u0085", false},
      {"a nul", std::string("a\0b", 3), false},
      {"bytes that are no UTF-8", "a\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = check_shown_text(c.text);
    EXPECT_EQ(shown.has_value(), c.copied);
    if (!c.copied) {
      EXPECT_EQ(shown.error(), kHiddenInCopy);
    }
  }
}

TEST(Checks, TheLabScreensAddressesAreTheProgramsHttpsAddresses) {
  std::ifstream file(testing::source_dir() + "/desktop/ui/tests/https-addresses.json");
  for (const auto& row : nlohmann::json::parse(file)) {
    const std::string text = row["text"].get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(check_https_address(text).has_value(), row["ok"].get<bool>());
  }
}

}  // namespace
}  // namespace tavrel::desktop
