// The VM copy of a Windows project: build inputs, pinned packages, the build script, the source
// snapshot script and the staged copy into the VM.

#include "cli/src/dev/site/vm_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/guest_path.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dev/site/guest_send.hpp"
#include "cli/src/services/editor_files/editor_files.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;
using powershell::quote_powershell;

namespace {

// Two rows of the sibling table use this name, so both apps look for the same sibling folder
// inside their own checkout.
constexpr std::string_view kLoggingSibling = "OVLog";

// Entries are lower case and carry no dot, because is_windows_build_input compares them with the
// lowered text after the last dot. export_script adds the dot itself. Adding an extension here
// therefore widens the copy into the VM, the export script and the check on the returned snapshot
// together.
constexpr std::array<std::string_view, 16> kSourceExtensions = {
    "sln", "csproj", "cs",  "resx", "edmx",   "settings",   "tt",    "asmx",
    "aspx", "asax", "xsd", "svc",  "ascx", "master", "datasource", "cshtml"};

// Only A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched. The results serve comparisons and the lower-case parts of the package URL.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result holds at least one part: empty text gives one empty part, and a separator at the end
// gives an empty last part, so "a,b," becomes "a", "b" and "". parse_missing_packages relies on
// this when it takes the first line without a check. The parts are views into the given text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// These files are needed although is_windows_build_input refuses them: VERSION has no extension,
// and the two DLLs lie below a bin folder. Paths are relative to the app's own repository and are
// matched exactly, including case. Preview-Targets in the IIS script later reads VERSION from the
// copied project.
std::vector<std::string_view> fixed_extra_inputs(std::string_view app) {
  if (app == "lexovin" || app == "quarlen") return {"VERSION"};
  if (app == "valdrix") return {"ValdrixEntity/bin/Release/EntityFramework.dll", "Valdrix/bin/JWT.dll"};
  return {};
}

// Everything that goes wrong at run time shares this exit code. Only preview_iis_dll departs from
// it, with the usage code for arguments it doesn't accept.
CommandError failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// "C:\<name>" as a PowerShell literal.
std::string guest_root(std::string_view name) { return quote_powershell("C:\\" + std::string(name)); }

}  // namespace

// An empty result means the app has no Windows project, and write_nuget_restore_script passes that
// on to its callers. The path is relative to the app's folder and uses backslashes for PowerShell,
// so collect_windows_build_inputs has to turn them into slashes before it compares with git's
// paths.
std::optional<std::string_view> windows_solution(std::string_view app) {
  if (app == "lexovin") return "Back\\Lexovin_dev.sln";
  if (app == "valdrix") return "Valdrix.sln";
  if (app == "quarlen") return "Quarlen.sln";
  return std::nullopt;
}

// One row per pair of app and sibling folder. Where a row names a project folder, the listing
// takes only files below it. With nullopt the whole sibling repository is filtered by file type
// alone. The table is built on first use and then shared, so callers get a reference that stays
// valid.
const std::vector<WindowsSibling>& windows_sibling_table() {
  static const std::vector<WindowsSibling> rows = {
      {"quarlen", "ovantis/tavrel/quarlen", kLoggingSibling, "ovantis/tavrel-ov-log", "OVLog", {}},
      {"quarlen", "ovantis/tavrel/quarlen", "OvCoreDotNet", "ovantis/tavrel-core-dot-net", std::nullopt, {}},
      {"quarlen",
       "ovantis/tavrel/quarlen",
       "pelmor",
       "ovantis/tavrel/pelmor-quillet",
       std::nullopt,
       {"Module/ConfManager/OVConfManager.csproj", "packages/EntityFramework.6.1.3/lib/net40/EntityFramework.dll",
        "packages/EntityFramework.6.1.3/lib/net40/EntityFramework.SqlServer.dll"}},
      {"lexovin", "ovantis/tavrel/lexovin", kLoggingSibling, "ovantis/tavrel-ov-log", "OVLog", {}},
  };
  return rows;
}

// Rows keep their table order, and an app with no rows gets an empty list, which callers treat as
// having no siblings rather than as an error.
std::vector<WindowsSibling> windows_siblings(std::string_view app) {
  std::vector<WindowsSibling> siblings;
  for (const auto& row : windows_sibling_table())
    if (row.app == app) siblings.push_back(row);
  return siblings;
}

// The app comes first, then its siblings. export_script walks exactly these folders in the VM, and
// write_snapshot accepts only paths whose first component is one of them, so both must take the
// list from here.
std::vector<std::string> windows_repository_roots(std::string_view app) {
  std::vector<std::string> roots{std::string(app)};
  for (const auto& sibling : windows_siblings(app)) roots.emplace_back(sibling.folder);
  return roots;
}

// Both directions use this one check: the listing that feeds the copy into the VM and the snapshot
// that comes back from it.
bool is_guest_safe_relative_path(std::string_view path) { return check_guest_relative_path(path); }

// Decides on the path text alone, ignoring ASCII case and expecting forward slashes. For example,
// "packages/X/lib/net40/X.dll" and "Back/Api/Startup.CS" are inputs, while "Api/bin/Startup.cs",
// "packages/X/build/X.targets" and ".config/a.cs" are not.
bool is_windows_build_input(std::string_view path) {
  const std::string lower = ascii_lower(path);
  const auto components = split(lower, '/');
  bool in_packages = false;
  bool has_lib = false;
  // The file name is one of the components too, so a file whose own name starts with a dot is
  // refused just like a file in a dotted folder.
  for (std::string_view component : components) {
    if (component.starts_with('.') || component == "node_modules" || component == "obj" || component == "bin")
      return false;
    in_packages = in_packages || component == "packages";
    has_lib = has_lib || component == "lib";
  }
  // Below a packages folder the list of source extensions no longer counts: a .cs file there is
  // left out, and a DLL is taken only if the path also has a lib component.
  if (in_packages) return lower.ends_with(".dll") && has_lib;
  // The last dot may belong to a folder. "my.cs/readme" yields "cs/readme" as its extension, which
  // equals no entry, so such a file is refused without a separate test for the file name.
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(lower).substr(dot + 1);
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), extension) != kSourceExtensions.end();
}

// Appends to the list the build inputs git tracks in one repository, each prefixed with the
// repository's name: "Back/A.cs" in lexovin becomes "lexovin/Back/A.cs". The first file that fails
// the checks ends the whole listing, since a partial copy would not build. Entries appended before
// an error stay in the list, so callers must drop it when this fails.
std::expected<void, CommandError> list_repository_build_inputs(CommandRunner& runner, const fs::path& parent,
                                                               std::string_view repository, std::string_view app,
                                                               std::vector<std::string>& list) {
  RunRequest request;
  request.program = "git";
  // With -z git ends each name with a NUL and does not quote unusual characters, so the names can
  // be used as they are. With -t each name gets a status letter in front, which the loop below
  // filters on.
  request.args = {"ls-files", "-t", "-z"};
  request.cwd = parent / std::string(repository);
  // A folder that is no repository of its own must not be listed as part of the one around it.
  request.env_set = {{"GIT_CEILING_DIRECTORIES", parent.string()}};
  const auto listed = runner.run(request);
  if (!listed) return fail(failure("cannot list the Windows project's files"));
  if (!listed->success) return fail(failure(fmt::format("cannot list files in {}", repository)));
  // The runner hands over text with bytes that are not UTF-8 replaced by U+FFFD.
  if (listed->stdout_text.find("\xef\xbf\xbd") != std::string::npos) return fail(failure("non-UTF8 project path"));

  // Extras belong only to the app's own repository and a project folder only to a sibling's, so at
  // most one of the two applies in a call.
  const bool own = repository == app;
  const auto extras = own ? fixed_extra_inputs(app) : std::vector<std::string_view>{};
  std::optional<std::string> project_folder;
  // The slash at the end makes the prefix test stop at a folder boundary: "OVLog/" matches
  // "OVLog/Log.cs" but not "OVLogOld/Log.cs".
  for (const auto& sibling : windows_siblings(app))
    if (!own && sibling.folder == repository && sibling.project_folder)
      project_folder = std::string(*sibling.project_folder) + "/";

  for (std::string_view entry : split(listed->stdout_text, '\0')) {
    // H marks an ordinary tracked file. Entries that git tags otherwise, such as skip-worktree or
    // unmerged ones, are passed over, and so is the empty part after the last NUL.
    if (!entry.starts_with("H ")) continue;
    const std::string_view path = entry.substr(2);
    const bool extra = std::find(extras.begin(), extras.end(), path) != extras.end();
    // An extra skips the folder and file type filters only. It still has to pass the path and link
    // checks below.
    if (!extra) {
      if (project_folder && !path.starts_with(*project_folder)) continue;
      if (!is_windows_build_input(path)) continue;
    }
    const std::string relative = std::string(repository) + "/" + std::string(path);
    // The file must be a regular one, and canonicalize_path must give back the same path element
    // by element, which a linked folder on the way would prevent. The parent therefore has to be
    // canonical already, which prepare_vm_checkout sees to. A tracked file deleted from the
    // working tree fails here too, instead of silently missing from the copy.
    const fs::path expected = parent / fs::path(relative);
    std::error_code ec;
    const bool plain = is_guest_safe_relative_path(relative) && link_status(expected, ec).type() == fs::file_type::regular;
    const auto canonical = plain ? canonicalize_path(expected) : std::unexpected(std::error_code{});
    if (!canonical || !std::ranges::equal(*canonical, expected))
      return fail(failure(fmt::format("unsafe or missing Windows build input in {}", repository)));
    list.push_back(relative);
  }
  return {};
}

// The two result lists have different bases. Paths in own start with the app's name and are
// relative to the checkout's parent, while those in siblings start with the sibling's folder and
// are relative to the checkout itself. The sender must use the matching base for each.
std::expected<WindowsBuildInputs, CommandError> collect_windows_build_inputs(CommandRunner& runner,
                                                                            const fs::path& checkout,
                                                                            std::string_view app,
                                                                            std::string_view solution) {
  // A file system root is its own parent, so it is refused along with a path that has no parent.
  // The folder name must equal the app, because the listing below builds its paths from the parent
  // plus the app's name.
  if (!checkout.has_parent_path() || checkout.parent_path() == checkout) return fail(failure("missing checkout parent"));
  if (checkout.filename().string() != app) return fail(failure("unexpected Windows checkout"));
  WindowsBuildInputs inputs;
  TAVREL_TRY_VOID(list_repository_build_inputs(runner, checkout.parent_path(), app, app, inputs.own));
  for (const auto& sibling : windows_siblings(app))
    TAVREL_TRY_VOID(list_repository_build_inputs(runner, checkout, sibling.folder, app, inputs.siblings));

  // For lexovin this turns "Back\Lexovin_dev.sln" into "lexovin/Back/Lexovin_dev.sln", the form
  // used in inputs.own. The comparison further down is case sensitive, so the solution must be
  // tracked under exactly this spelling.
  std::string wanted = std::string(app) + "/" + std::string(solution);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // Both groups end up in one folder on Windows, where names differing only in case collide.
  // "quarlen/A.cs" and "quarlen/a.cs" are two files for git, but one would overwrite the other in
  // the VM. The set spans both groups for that reason, and a single repeat keeps distinct false
  // for the rest of the loop.
  std::set<std::string> seen;
  bool distinct = true;
  for (const auto* group : {&inputs.own, &inputs.siblings})
    for (const auto& path : *group) distinct = seen.insert(ascii_lower(path)).second && distinct;
  const bool has_solution = std::find(inputs.own.begin(), inputs.own.end(), wanted) != inputs.own.end();
  if (!has_solution || !distinct) return fail(failure("missing solution or conflicting Windows file names"));
  return inputs;
}

// An app that restores no packages gets an empty list. The digest is left empty here and comes
// from with_nuget_digests. Versions are repeated as folder names in the targets fragment of the
// build script, for example Newtonsoft.Json.4.5.11, so a version changed here has to be changed
// there as well. Two versions of one package can coexist, since each folder name includes the
// version.
std::vector<PinnedPackage> pinned_packages(std::string_view app) {
  std::vector<PinnedPackage> rows;
  if (app == "lexovin")
    rows.push_back({"Microsoft.NETFramework.ReferenceAssemblies.net35", "1.0.3",
                    "build\\Microsoft.NETFramework.ReferenceAssemblies.net35.targets", ""});
  else if (app == "quarlen")
    rows.push_back({"Newtonsoft.Json", "4.5.11", "lib\\net40\\Newtonsoft.Json.dll", ""});
  else
    return rows;
  rows.push_back({"EntityFramework", "6.4.4", "build\\EntityFramework.targets", ""});
  rows.push_back({"Newtonsoft.Json", "13.0.1", "lib\\net40\\Newtonsoft.Json.dll", ""});
  rows.push_back({"Microsoft.NETFramework.ReferenceAssemblies.net40", "1.0.3",
                  "build\\Microsoft.NETFramework.ReferenceAssemblies.net40.targets", ""});
  return rows;
}

// The setting is a comma-separated list of id@version=digest entries, where the digest is 64
// lower-case hex digits. Entries in another form and entries that match no row are skipped without
// an error. Spaces are not trimmed, so a space after a comma keeps that entry from matching. A row
// left without a digest is refused later by stage_nuget_packages.
std::vector<PinnedPackage> with_nuget_digests(std::vector<PinnedPackage> rows, std::string_view setting) {
  for (std::string_view entry : split(setting, ',')) {
    const std::size_t at = entry.find('@');
    const std::size_t equals = entry.find('=');
    if (at == std::string_view::npos || equals == std::string_view::npos || equals < at) continue;
    const std::string_view digest = entry.substr(equals + 1);
    if (digest.size() != 64 ||
        !std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    for (auto& row : rows)
      if (row.id == entry.substr(0, at) && row.version == entry.substr(at + 1, equals - at - 1))
        row.sha256 = std::string(digest);
  }
  return rows;
}

// Each row becomes one indented call that ends in a line break, because the placeholder sits at
// the start of a line with the next command directly behind it. An empty package list therefore
// leaves that command intact.
std::string restore_package_lines(std::string_view app) {
  std::string lines;
  for (const auto& row : pinned_packages(app))
    lines += fmt::format("    Restore-Package {} {} {}\n", quote_powershell(row.id), quote_powershell(row.version),
                         quote_powershell(row.required_file));
  return lines;
}

namespace {

// The script finds the solution through its own location, so it must be run from the app's folder.
// Packages live in prod\Back\packages next to that folder. Restore-Package returns early if the
// required file exists and throws if only the folder does. The temporary targets file gets a fresh
// GUID in its name, reaches every project through CustomAfterMicrosoftCommonTargets and is deleted
// in the finally block. A Preview block may rewrite that file's text, and it also turns the build
// into a rebuild so that up-to-date outputs are not kept.
constexpr std::string_view kBuildScript = R"PS(# Windows PowerShell 5.1. Run only on trusted checkouts. -Source accepts an offline NuGet feed.
# Restore build dependencies only. Keep the project's own targets and IIS deployment intact.
param(
  [string]$Source = 'https://api.nuget.org/v3/index.json',
  [scriptblock]$Preview
)
$ErrorActionPreference = 'Stop'
$app = '@APP@'
$solution = Join-Path $PSScriptRoot '@SOLUTION@'
if (-not (Test-Path -LiteralPath $solution -PathType Leaf)) { throw "Missing $solution" }
$packages = Join-Path (Split-Path -Parent $PSScriptRoot) 'prod\Back\packages'
$msbuild = 'msbuild.exe'

function Restore-Package([string]$id, [string]$version, [string]$required) {
  $folder = Join-Path $packages "$id.$version"
  if (Test-Path -LiteralPath (Join-Path $folder $required) -PathType Leaf) { return }
  if (Test-Path -LiteralPath $folder) {
    throw "Incomplete package $id $version in $packages. Check the existing folder."
  }
  Write-Host "Restoring $id $version with NuGet. For offline builds use .\tavrel-build.ps1 -Source <local-feed>."
  & nuget.exe install $id -Version $version -Source $Source -OutputDirectory $packages -NonInteractive -Verbosity quiet
  if ($LASTEXITCODE -ne 0 -or -not (Test-Path -LiteralPath (Join-Path $folder $required) -PathType Leaf)) {
    throw "Cannot restore $id $version"
  }
}

$flags = @('/nologo', '/nr:false', '/v:minimal', '/p:Configuration=Release', '/p:Platform=Any CPU',
  '/p:UseSharedCompilation=false', '/t:Build')
$targets = $null
try {
  if ($app -ne 'valdrix') {
@RESTORE@    New-Item -ItemType Directory -Force -Path $packages | Out-Null
    $targets = Join-Path $packages ('tavrel-' + [guid]::NewGuid().ToString() + '.targets')
    $fragment = @'
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <Import Project="$(MSBuildThisFileDirectory)Microsoft.NETFramework.ReferenceAssemblies.net40.1.0.3\build\Microsoft.NETFramework.ReferenceAssemblies.net40.targets" />
  <Import Project="$(MSBuildThisFileDirectory)Microsoft.NETFramework.ReferenceAssemblies.net35.1.0.3\build\Microsoft.NETFramework.ReferenceAssemblies.net35.targets" Condition="'$(TargetFrameworkVersion)' == 'v3.5'" />
  <PropertyGroup Condition="'$(MSBuildProjectName)' == 'Quarlen_Data'">
    <AssemblySearchPaths>$(MSBuildThisFileDirectory)Newtonsoft.Json.4.5.11\lib\net40;$(AssemblySearchPaths)</AssemblySearchPaths>
  </PropertyGroup>
</Project>
'@
    if ($Preview) { $fragment = & $Preview $fragment "$targets.d" $app $PSScriptRoot }
    [IO.File]::WriteAllText($targets, $fragment, (New-Object Text.UTF8Encoding $false))
    $flags += "/p:CustomAfterMicrosoftCommonTargets=$targets"
  }
  if ($Preview) { $flags = $flags | ForEach-Object { if ($_ -eq '/t:Build') { '/t:Rebuild' } else { $_ } } }
  & $msbuild $solution @flags
  if ($LASTEXITCODE -ne 0) { throw "Build failed for $app" }
} finally {
  if ($targets) {
    if ($Preview) { Remove-Item -LiteralPath "$targets.d" -Recurse -Force -ErrorAction SilentlyContinue }
    Remove-Item -LiteralPath $targets -Force -ErrorAction SilentlyContinue
  }
}
)PS";

// The caller must set $dir first and finds the result in $snapshot. Each file is one line of
// base64 path, colon and base64 content, so "a/b.cs" holding the single letter x becomes
// "YS9iLmNz:eA==". Base64 contains no colon, bar or exclamation mark, which leaves these free as
// separators. A link or an oversized file aborts the whole snapshot. Folders named packages are
// skipped, so no DLL from them appears in it.
constexpr std::string_view kExportScript = R"PS(# Fixed repository roots and source extensions from the CLI. Keep the payload off stdout until complete.
$ErrorActionPreference = 'Stop'
$extensions = @(@EXTENSIONS@)
$buffer = New-Object System.Text.StringBuilder
function Read-Source([string]$path) {
  $item = Get-Item -LiteralPath $path -Force
  if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { throw 'Source links cannot be exported' }
  if ($item.PSIsContainer) {
    foreach ($child in (Get-ChildItem -LiteralPath $path -Force)) {
      $name = $child.Name
      if ($name.StartsWith('.') -or @('bin', 'obj', 'packages', 'node_modules') -contains $name) { continue }
      if ($child.PSIsContainer -or $extensions -contains $child.Extension.ToLowerInvariant()) { Read-Source $child.FullName }
    }
    return
  }
  if ($item.Length -gt 16777216) { throw 'Source file exceeds 16 MiB' }
  $relative = $item.FullName.Substring($dir.TrimEnd('\').Length + 1).Replace('\', '/')
  $key = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($relative))
  $value = [Convert]::ToBase64String([IO.File]::ReadAllBytes($item.FullName))
  [void]$buffer.Append($key).Append(':').Append($value).Append("`n")
  if ($buffer.Length -gt 67108864) { throw 'Encoded sources exceed 64 MiB' }
}
foreach ($repository in @(@REPOS@)) { Read-Source (Join-Path $dir $repository) }
$snapshot = $buffer.ToString()
)PS";

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. The text to look for must not be empty, as it would be
// found at every position without end.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The comma goes in only once something has been written, so an empty list gives empty text, and
// the surrounding @() in the script then stays a valid empty array.
std::string joined_literals(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + quote_powershell(item);
  return out;
}

}  // namespace

// The app's name goes into single-quoted PowerShell text without escaping. That works because only
// the fixed names known to windows_solution get past the first check. The marker is put in front
// as a PowerShell comment, so it has no effect when the script runs.
std::optional<NugetRestoreScript> write_nuget_restore_script(std::string_view app) {
  const auto solution = windows_solution(app);
  if (!solution) return std::nullopt;
  std::string script = replace_every(std::string(kBuildScript), "@APP@", app);
  script = replace_every(std::move(script), "@SOLUTION@", *solution);
  script = replace_every(std::move(script), "@RESTORE@", restore_package_lines(app));
  return NugetRestoreScript{std::string(*solution),
                            "# " + std::string(editor_files::kMarker) + "\n" + script};
}

// The dot is added because PowerShell's Extension property includes it. prepare_vm_checkout and
// export_vm_changes both embed this script, so the baseline and the later snapshot cover the same
// folders and file types and can be compared.
std::string export_script(std::string_view app) {
  std::vector<std::string> extensions;
  for (std::string_view extension : kSourceExtensions) extensions.push_back("." + std::string(extension));
  std::string script = replace_every(std::string(kExportScript), "@EXTENSIONS@", joined_literals(extensions));
  return replace_every(std::move(script), "@REPOS@", joined_literals(windows_repository_roots(app)));
}

// Turns the answer to the script from find_missing_packages back into rows. "ready\r\n0\r\n2\r\n"
// loses its last line break, splits into "ready", "0" and "2", and gives rows[0] and rows[2]. A
// bare "ready" gives an empty list, meaning nothing is missing, while nullopt means the answer
// can't be trusted at all. Only one final line break is dropped, so an extra blank line is an
// error.
std::optional<std::vector<PinnedPackage>> parse_missing_packages(std::string_view answer,
                                                                 const std::vector<PinnedPackage>& rows) {
  if (answer.ends_with("\r\n")) answer.remove_suffix(2);
  else if (answer.ends_with('\n')) answer.remove_suffix(1);
  const auto lines = split(answer, '\n');
  const auto strip = [](std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; };
  if (strip(lines.front()) != "ready") return std::nullopt;
  std::vector<PinnedPackage> missing;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = strip(lines[i]);
    if (line.starts_with('+')) line.remove_prefix(1);
    // At most nine digits keep the number at 999999999 or below, so std::stoul can neither throw
    // nor overflow. The index is still checked against the number of rows before it is used.
    if (line.empty() || line.size() > 9 || !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::size_t index = std::stoul(std::string(line));
    if (index >= rows.size()) return std::nullopt;
    missing.push_back(rows[index]);
  }
  return missing;
}

// Asks the VM which of the rows lack their required file. The script throws unless the folder's
// marker holds exactly this app's name, so an unrelated folder is not reported as a checkout
// without packages. The word ready is printed only after that check.
std::expected<std::vector<PinnedPackage>, CommandError> find_missing_packages(GuestChannel& channel,
                                                                              std::string_view app,
                                                                              const std::vector<PinnedPackage>& rows,
                                                                              std::string_view folder) {
  std::string script = fmt::format(
      "$ErrorActionPreference='Stop'\n$root={}\n"
      "$marker = Join-Path $root '.tavrel-checkout'\n"
      "if (-not (Test-Path -LiteralPath $marker -PathType Leaf) -or [IO.File]::ReadAllText($marker) -cne {}) "
      "{{ throw 'Unknown checkout' }}\n"
      "$packages = Join-Path $root 'prod\\Back\\packages'\n'ready'\n",
      guest_root(folder), quote_powershell(app));
  // The loop index is printed for a missing file and leads back to the same row, so the parser
  // must get the same vector in the same order. The path tested is, for example,
  // Newtonsoft.Json.13.0.1\lib\net40\Newtonsoft.Json.dll, the same one Restore-Package looks at.
  for (std::size_t i = 0; i < rows.size(); ++i)
    script += fmt::format(
        "if (-not (Test-Path -LiteralPath (Join-Path $packages {}) -PathType Leaf)) {{ '{}' }}\n",
        quote_powershell(rows[i].id + "." + rows[i].version + "\\" + rows[i].required_file), i);
  const auto answer = channel.run_script(script, std::nullopt);
  if (!answer) return fail(failure(answer.error()));
  auto missing = parse_missing_packages(GuestReader::for_checked_reader(*answer), rows);
  if (!missing) return fail(failure("Cannot check build dependencies in the VM"));
  return std::move(*missing);
}

std::expected<std::uint64_t, CommandError> draw_random_u64() {
  const auto bytes = random_bytes(8);
  if (!bytes || bytes->size() != 8) return fail(failure("cannot draw random bytes"));
  std::uint64_t value = 0;
  // The first byte ends up highest. Reading the bytes as unsigned keeps values from 0x80 up from
  // setting all the higher bits when they are or-ed in.
  for (unsigned char byte : *bytes) value = (value << 8) | byte;
  return value;
}

HttpClientSettings nuget_client_settings(const Env& env) {
  HttpClientSettings settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
  system_trust_from_env(settings, env);
  return settings;
}

// Downloads the missing packages on this PC, checks each against its pinned digest and sends them
// to a new folder in the VM. The returned path is that folder, and the caller has to delete it
// after use, as run_iis_action does. If sending fails, this function removes the folder itself.
std::expected<std::string, CommandError> stage_nuget_packages(GuestChannel& channel, HttpClient& http,
                                                              const fs::path& vm_folder, std::string_view folder,
                                                              const std::vector<PinnedPackage>& missing,
                                                              std::string_view feed_base, const DrawRandom& draw) {
  const std::uint64_t local_value = TAVREL_TRY(draw());
  const fs::path local = vm_folder / fmt::format(".nuget-staging-{:016x}", local_value);
  std::error_code ec;
  // create_directory returns false for a folder that already exists, and that counts as a failure.
  // The cleanup object below therefore deletes only a folder made by this call. Just the last path
  // level is created, so vm_folder must exist.
  if (!fs::create_directory(local, ec) || ec) return fail(failure("Cannot stage NuGet packages"));
  // Runs on each return after this point, including success, since the local copies are of no use
  // once they are in the VM. Errors while deleting are ignored so that they can't hide the actual
  // result.
  struct RemoveLocal {
    fs::path path;
    ~RemoveLocal() {
      std::error_code ignored;
      remove_tree(path, ignored);
    }
  } remove_local{local};

  std::vector<std::string> files;
  for (const auto& row : missing) {
    const std::string file = fmt::format("{}.{}.nupkg", row.id, row.version);
    // Without a digest there is nothing to compare a download with, so the row is refused before
    // any request is made.
    if (row.sha256.empty()) return fail(failure(fmt::format("NuGet checksum mismatch for {}", file)));
    HttpRequest request;
    // For Newtonsoft.Json 13.0.1 the part after the base is
    // newtonsoft.json/13.0.1/newtonsoft.json.13.0.1.nupkg. The address needs lower case, while the
    // saved file keeps the original spelling.
    request.url = fmt::format("{}/{}/{}/{}", feed_base, ascii_lower(row.id), row.version, ascii_lower(file));
    std::string body;
    bool oversized = false;
    std::uint16_t status = 0;
    const auto head = http.stream(
        request,
        [&status](const HttpResponseHead& answer) {
          status = answer.status;
          return status < 400;
        },
        [&body, &oversized](std::string_view chunk) {
          // The size is tested before the chunk is added, so the body never grows past the limit
          // whatever length the server announces. The assignment inside the negation sets the flag
          // and returns false in one step.
          if (body.size() + chunk.size() > kMaxNugetPackageBytes) return !(oversized = true);
          body.append(chunk);
          return true;
        });
    // This test comes first because stopping the body early may also leave head without a value,
    // and the caller should then see the size error and not a general download error.
    if (oversized) return fail(failure("Oversized NuGet package"));
    // Status starts at 0, so an exchange that ended before any response head arrived fails the
    // lower bound.
    if (!head || status < 200 || status >= 400)
      return fail(failure(fmt::format("Cannot download {} from NuGet on this PC", file)));
    // The digest covers the complete body in memory, and nothing is written to disk until it
    // matches.
    if (sha256_hex(body) != row.sha256) return fail(failure(fmt::format("NuGet checksum mismatch for {}", file)));
    std::ofstream out(local / file, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // A failed open or write leaves the stream in an error state, so testing after the flush
    // catches all three steps at once.
    if (!out.flush()) return fail(failure("Cannot save the verified NuGet package"));
    files.push_back(file);
  }

  const std::uint64_t value = TAVREL_TRY(draw());
  // The feed gets its own random number and lies inside the checkout folder. New-Item runs without
  // -Force, so an existing folder of that name is an error and is not reused.
  const std::string feed = fmt::format("C:\\{}\\.nuget-{:016x}", folder, value);
  const auto made = channel.run_script(
      fmt::format("$ErrorActionPreference='Stop'; New-Item -ItemType Directory -Path {} | Out-Null",
                  quote_powershell(feed)),
      std::nullopt);
  if (!made) return fail(failure(made.error()));
  if (const auto sent = channel.send_files(files, local, feed); !sent) {
    (void)channel.run_script(fmt::format("Remove-Item -LiteralPath {} -Recurse -Force", quote_powershell(feed)),
                             std::nullopt);
    return fail(failure(sent.error()));
  }
  return feed;
}

std::expected<std::string, CommandError> prepare_vm_checkout(GuestChannel& channel, CommandRunner& runner,
                                                             const fs::path& checkout, std::string_view app,
                                                             std::string_view folder, const DrawRandom& draw) {
  const auto build = write_nuget_restore_script(app);
  if (!build) return fail(failure("no Windows solution for this application"));
  const std::string guest_project = fmt::format("{}/{}", folder, app);
  const std::string solution_in_app = std::string(app) + "\\" + build->solution;

  // The script answers with one word. It is new if the path doesn't exist, and ready if the marker
  // holds exactly the app's name and the solution file is present. It is occupied otherwise,
  // including when the folder is a link. Doubled braces are fmt's way of writing a single one.
  const std::string probe = fmt::format(
      "$ErrorActionPreference='Stop'\n$root={}\n"
      "if (-not (Test-Path -LiteralPath $root)) {{ 'new'; return }}\n"
      "if ((Get-Item -LiteralPath $root -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) {{ 'occupied'; return }}\n"
      "$marker = Join-Path $root '.tavrel-checkout'\n"
      "if ((Test-Path -LiteralPath $marker -PathType Leaf) -and ([IO.File]::ReadAllText($marker) -ceq {}) -and "
      "(Test-Path -LiteralPath (Join-Path $root {}) -PathType Leaf)) {{ 'ready' }} else {{ 'occupied' }}\n",
      guest_root(folder), quote_powershell(app), quote_powershell(solution_in_app));
  const auto answer = channel.run_script(probe, std::nullopt);
  if (!answer) return fail(failure(answer.error()));
  const GuestText word = GuestReader::trimmed(GuestReader::whole(*answer));
  if (word == "ready") return guest_project;
  if (word != "new") return fail(failure(fmt::format("C:\\{} is occupied. Existing files were kept.", folder)));

  // Only from here on is the local checkout needed, so a project that is already prepared can be
  // used without it. The canonical form is required by the path comparison in
  // list_repository_build_inputs.
  const auto canonical = canonicalize_path(checkout);
  if (!canonical) return fail(failure("missing Windows checkout"));
  const auto inputs = TAVREL_TRY(collect_windows_build_inputs(runner, *canonical, app, build->solution));

  const std::uint64_t value = TAVREL_TRY(draw());
  // Staging happens next to the final folder on the same drive, so the last step is a plain
  // rename. The final name appears only after every file is in place, and an interrupted run can't
  // leave a half-filled folder that later looks occupied.
  const std::string staging = fmt::format("C:\\{}-{:016x}", folder, value);
  const auto made = channel.run_script(
      fmt::format("$ErrorActionPreference='Stop'; New-Item -ItemType Directory -Path {} | Out-Null",
                  quote_powershell(staging)),
      std::nullopt);
  if (!made) return fail(failure(made.error()));

  // The app's folder and its siblings' folders land side by side in the staging folder.
  // Each file goes as it is read now, through the checkout's folders held: the listing's look at
  // it is no guard against a link an agent puts on its way since.
  std::expected<void, std::string> staged = send_checkout_files(channel, canonical->parent_path(), "", inputs.own, staging);
  // The base is the checkout itself here and its parent in the call before, matching how
  // collect_windows_build_inputs built the two lists.
  if (staged && !inputs.siblings.empty()) staged = send_checkout_files(channel, *canonical, "", inputs.siblings, staging);
  if (staged) {
    // The order matters. $dir must be set before the embedded snapshot script runs, and the move
    // comes last, failing if the target has appeared in the meantime. The snapshot becomes the
    // baseline that export_vm_changes compares with. App.config and tavrel-build.ps1 are written
    // before it but don't show up in it, because their extensions are not in kSourceExtensions.
    const std::string prepare = fmt::format(
        "$ErrorActionPreference='Stop'\n$stage={0}\n$root={1}\n"
        "if (-not (Test-Path -LiteralPath (Join-Path $stage {2}) -PathType Leaf)) {{ throw 'Missing solution' }}\n"
        "Get-ChildItem -LiteralPath $stage -Recurse -Force -Filter '*.csproj' | ForEach-Object {{\n"
        "  [IO.File]::WriteAllText((Join-Path $_.DirectoryName 'App.config'), '<configuration/>')\n}}\n"
        "[IO.File]::WriteAllText((Join-Path $stage {3}), $stdin)\n"
        "[IO.File]::WriteAllText((Join-Path $stage '.tavrel-checkout'), {4})\n"
        "$dir = $stage\n{5}"
        "[IO.File]::WriteAllText((Join-Path $stage '.tavrel-original'), $snapshot)\n"
        "[IO.Directory]::Move($stage, $root)\n",
        quote_powershell(staging), guest_root(folder), quote_powershell(solution_in_app),
        quote_powershell(std::string(app) + "\\tavrel-build.ps1"), quote_powershell(app), export_script(app));
    const auto prepared = channel.run_script(prepare, StandardInput().data(build->script));
    if (!prepared) staged = std::unexpected(prepared.error());
  }
  // One place cleans up after a failed copy and a failed prepare script alike. The result of the
  // removal is ignored, so the caller gets the error that caused it.
  if (!staged) {
    (void)channel.run_script(fmt::format("Remove-Item -LiteralPath {} -Recurse -Force", quote_powershell(staging)),
                             std::nullopt);
    return fail(failure(staged.error()));
  }
  return guest_project;
}

// On Windows USERPROFILE is preferred, and HOME is the fallback there as well. A variable that is
// set but empty counts as missing, since an empty path would place the export in the current
// directory.
std::optional<fs::path> home_folder(const Env& env, bool windows) {
  if (windows)
    if (const auto profile = env.get("USERPROFILE"); profile && !profile->empty()) return fs::path(std::string(*profile));
  if (const auto home = env.get("HOME"); home && !home->empty()) return fs::path(std::string(*home));
  return std::nullopt;
}

namespace {

CommandError invalid_export() { return failure("invalid or incomplete VM source export"); }

CommandError cannot_save(const std::string& why) { return failure("cannot save VM sources: " + why); }

}  // namespace

// Unpacks one snapshot and returns the number of files written. The side is inserted after the
// root, so "pelmor/Module/A.cs" with side "after" goes to pelmor/after/Module/A.cs below the
// export folder. The text comes from the VM, so each path is checked again here before it becomes
// part of a local one. Files written before a bad line stay on disk.
std::expected<std::size_t, CommandError> write_snapshot(const fs::path& export_folder, std::string_view side,
                                                        const std::vector<std::string>& roots,
                                                        std::string_view snapshot) {
  std::size_t written = 0;
  if (snapshot.ends_with('\n')) snapshot.remove_suffix(1);
  // An empty snapshot is valid and counts as zero files. Whether zero is acceptable is for
  // export_vm_changes to decide.
  if (snapshot.empty()) return written;
  for (std::string_view line : split(snapshot, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(invalid_export());
    const auto path = base64_decode(line.substr(0, colon));
    if (!path || !is_valid_utf8(*path)) return fail(invalid_export());
    const std::size_t slash = path->find('/');
    if (slash == std::string::npos) return fail(invalid_export());
    const std::string root = path->substr(0, slash);
    const std::string rest = path->substr(slash + 1);
    // The root must be one of the expected folders, and the rest must pass the same filter as the
    // outgoing copy. DLLs are refused separately because that filter admits them below packages, a
    // folder the export script never enters.
    if (std::find(roots.begin(), roots.end(), root) == roots.end() || !is_guest_safe_relative_path(*path) ||
        !is_windows_build_input(rest) || ascii_lower(rest).ends_with(".dll"))
      return fail(invalid_export());
    const auto bytes = base64_decode(line.substr(colon + 1));
    if (!bytes) return fail(invalid_export());
    const fs::path file = export_folder / root / std::string(side) / fs::path(rest);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(cannot_save(ec.message()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out.flush()) return fail(cannot_save("cannot write " + file.string()));
    ++written;
  }
  return written;
}

// Saves the VM's current sources in a new folder under the home directory and, if a baseline
// exists, adds one patch per repository that changed. The VM is only read. The reply has the form
// baseline, bar, current snapshot, exclamation mark, with the word legacy in place of a missing
// baseline.
std::expected<ExportedChanges, CommandError> export_vm_changes(const Env& env, CommandRunner& runner,
                                                               const GuestConnector& connect, std::string_view app,
                                                               std::string_view folder, bool windows,
                                                               const DrawRandom& draw) {
  if (app != "quarlen" && app != "valdrix" && app != "lexovin") return fail(failure("unsupported Windows project"));
  const auto home = home_folder(env, windows);
  if (!home) return fail(failure("missing home directory"));
  GuestChannel& channel = *TAVREL_TRY(connect());
  // A marker with another app's name stops the script, but a missing marker does not, so a folder
  // without one can still be exported. $dir has to be set before the embedded snapshot script, and
  // output is written once at the very end, so an error earlier on yields no partial reply.
  const std::string wrapper = fmt::format(
      "$ErrorActionPreference='Stop'\n$dir={}\n"
      "if ((Get-Item -LiteralPath $dir -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) {{ throw 'Invalid checkout' }}\n"
      "$marker = Join-Path $dir '.tavrel-checkout'\n"
      "if ((Test-Path -LiteralPath $marker -PathType Leaf) -and [IO.File]::ReadAllText($marker) -cne {}) {{ throw 'Unknown checkout' }}\n"
      "{}"
      "$original = Join-Path $dir '.tavrel-original'\n"
      "if (Test-Path -LiteralPath $original) {{\n"
      "  $item = Get-Item -LiteralPath $original -Force\n"
      "  if (($item.Attributes -band [IO.FileAttributes]::ReparsePoint) -or $item.PSIsContainer -or $item.Length -gt 67108864) {{ throw 'Invalid original' }}\n"
      "  $before = [IO.File]::ReadAllText($original)\n"
      "}} else {{ $before = 'legacy' }}\n"
      "[Console]::Out.Write($before + '|' + $snapshot + '!')\n",
      guest_root(folder), quote_powershell(app), export_script(app));
  const auto answer = channel.run_script(wrapper, std::nullopt);
  if (!answer)
    return fail(failure("Could not read the VM project. Check the SSH connection and prepare the project first."));
  // The snapshots are read only by `write_snapshot`, which checks every path and decodes every file.
  const std::string answered = GuestReader::for_checked_reader(*answer);
  std::string_view text = answered;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The exclamation mark is the last thing the script writes, so its presence shows that the reply
  // was not cut short. Trailing white space is dropped first so that a line break behind it does
  // no harm.
  const std::size_t bar = text.find('|');
  if (!text.ends_with('!') || bar == std::string_view::npos) return fail(invalid_export());
  const std::string_view baseline = text.substr(0, bar);
  // For "AB|CD!" the size is 6 and the bar is at 2, so 6 - 2 - 2 = 2 characters from position 3
  // give "CD". The text ends in an exclamation mark, so the bar is at size - 2 at the latest and
  // the length can't go below zero.
  const std::string_view current = text.substr(bar + 1, text.size() - bar - 2);

  const std::uint64_t value = TAVREL_TRY(draw());
  const fs::path directory = *home / fmt::format("Tavrel-{}-{:016x}", app, value);
  std::error_code ec;
  // An existing folder makes this fail even without an error code, so an export never mixes with
  // files of an earlier one.
  if (!fs::create_directory(directory, ec) || ec)
    return fail(cannot_save(ec ? ec.message() : directory.string() + " already exists"));
  const auto roots = windows_repository_roots(app);
  const std::size_t files = TAVREL_TRY(write_snapshot(directory, "after", roots, current));
  const bool has_baseline = baseline != "legacy";
  nlohmann::json patches = nlohmann::json::array();
  // Without a baseline an empty snapshot leaves nothing to show and is an error. With a baseline
  // zero current files are allowed, as that is what deleting every source looks like. The baseline
  // itself must hold at least one file.
  if (!has_baseline && files == 0) return fail(invalid_export());
  if (has_baseline) {
    if (TAVREL_TRY(write_snapshot(directory, "before", roots, baseline)) == 0) return fail(invalid_export());
    for (const auto& root : roots) {
      // write_snapshot creates only folders that receive files. A repository whose files were all
      // removed, or that had none, would lack one side, and git needs both folders to compare
      // them.
      for (const char* side : {"before", "after"}) {
        fs::create_directories(directory / root / side, ec);
        if (ec) return fail(cannot_save(ec.message()));
      }
      RunRequest diff;
      diff.program = "git";
      // git writes the patch itself: the runner's captured text is trimmed, which would cut a
      // context line of blanks at the patch's end.
      const fs::path patch = directory / root / "changes.patch";
      // With --no-index git exits with 0 for equal folders and 1 for different ones. The options
      // keep a user's git settings, such as an external diff tool, renames or colour, from
      // changing the patch. --binary makes changes to non-text files part of it, and without
      // prefixes the paths start directly with before/ and after/.
      diff.args = {"diff",        "--no-index", "--no-renames", "--no-ext-diff", "--no-textconv",
                   "--no-color",  "--no-prefix", "--binary",    "--output=" + patch.string(),
                   "--",          "before",      "after"};
      diff.cwd = directory / root;
      const StartReason reason;
      const auto compared = runner.run(diff);
      if (!compared) return fail(cannot_save(reason.text()));
      // Exit code 1 alone is not enough: the patch must also exist and have content. On error
      // file_size returns a huge value that would pass the comparison, so the error code is tested
      // after it.
      const bool changed = compared->exit_code == 1 && fs::file_size(patch, ec) > 0 && !ec;
      // No patch file is left behind for an unchanged repository or a failed comparison, so each
      // changes.patch that remains stands for an entry in patches.
      if (compared->exit_code == 0 || !changed) fs::remove(patch, ec);
      if (compared->exit_code == 0) continue;
      if (!changed) return fail(failure("Git could not compare VM sources"));
      patches.push_back(root);
    }
  }
  const std::string note = has_baseline ? "Review each changes.patch before applying it."
                                        : "No baseline available. Compare the after folders manually.";
  return ExportedChanges{{{"directory", directory.string()}, {"files", files}, {"baseline", has_baseline},
                          {"patches", patches}},
                         fmt::format("Saved {} source files in {}. {}\n", files, directory.string(), note)};
}

namespace {

// The fields fill placeholders in the IIS script. The live DLL is at site\bin\dll below the
// vendor's program folder, and the freshly built one at web\bin\dll below the project in the VM.
// web also selects the single project whose compile step Preview-Targets changes.
struct IisTarget {
  std::string_view app;
  std::string_view site;
  std::string_view web;
  std::string_view dll;
};

constexpr std::array<IisTarget, 3> kIisTargets = {{
    {"valdrix", "Valdrix\\Valdrix", "Valdrix", "Valdrix.dll"},
    {"lexovin", "Lexovin\\LexovinCore", "Back\\Lexovin_WebApi", "Lexovin_WebApi.dll"},
    {"quarlen", "Quarlen\\quarlencore", "Quarlen_WebAPI", "Quarlen_WebAPI.dll"},
}};

// A lock file serialises runs. The first installed DLL is kept in .iis-original, and .iis-hashes
// holds three digests: original, live before this swap, and new build. With A installed, a first
// preview B records A, A, B and a second preview C records A, B, C, while restore brings back A.
// The list is written before the swap, so after an interruption the live DLL still matches an
// entry. A live DLL that matches none gives the answer changed, and nothing is replaced.
constexpr std::string_view kIisScript = R"PS(# Runs only on the paired Windows VM. Never publish project configuration.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$app = '@APP@'
$action = '@ACTION@'
$base = 'C:\@BASE@'
$project = Join-Path $base $app
$live = Join-Path $env:ProgramFiles 'Ovantis Labs\@SITE@\bin\@DLL@'
$built = Join-Path $project '@WEB@\bin\@DLL@'
$shared = 'C:\Tavrel-IIS-' + $app
$legacy = 'C:\Tavrel-' + $app

function Digest([string]$path) {
  if (Test-Path -LiteralPath $path -PathType Leaf) { (Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash.ToUpperInvariant() } else { '' }
}
function Marker-Is([string]$folder) {
  $m = Join-Path $folder '.tavrel-checkout'
  (Test-Path -LiteralPath $m -PathType Leaf) -and ([IO.File]::ReadAllText($m) -ceq $app)
}
function Preview-Targets([string]$fragment, [string]$work, [string]$id, [string]$root) {
  $version = ([IO.File]::ReadAllText((Join-Path $root 'VERSION'))).Trim()
  if ($version -notmatch '^\d+\.\d+\.\d+(\.\d+)?$') { throw 'Invalid VERSION' }
  if ($id -eq 'quarlen') { $web = 'Quarlen_WebAPI'; $file = '../VERSION' } else { $web = 'Back\Lexovin_WebApi'; $file = '../../VERSION' }
  New-Item -ItemType Directory -Force -Path $work | Out-Null
  foreach ($name in @('HealthCheckController.cs', 'SecurityController.cs')) {
    $text = [IO.File]::ReadAllText((Join-Path $root "$web\Controllers\$name"))
    $reads = 'File\.ReadAllText\([^;]*?' + [regex]::Escape($file) + '[^;]*?\)\)?'
    [IO.File]::WriteAllText((Join-Path $work $name), [regex]::Replace($text, $reads, '"' + $version + '"'))
  }
  $target = "  <Target Name=`"TavrelPreview`" BeforeTargets=`"CoreCompile`" Condition=`"'`$(MSBuildProjectDirectory)' == '$root\@WEB@'`">`n" +
    "    <ItemGroup>`n      <Compile Remove=`"Controllers\HealthCheckController.cs;Controllers\SecurityController.cs`" />`n" +
    "      <Compile Include=`"$work\*.cs`" />`n    </ItemGroup>`n  </Target>`n"
  $fragment.Replace('</Project>', $target + '</Project>')
}

if ($action -ne 'restore' -and -not (Marker-Is $base)) { throw 'Unknown checkout' }
New-Item -ItemType Directory -Force -Path $shared | Out-Null
if ((Get-Item -LiteralPath $shared -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) { throw 'Invalid IIS state' }
$lock = [IO.File]::Open((Join-Path $shared '.iis-lock'), 'OpenOrCreate', 'Write', 'None')
try {
  $store = $shared
  if ((Test-Path -LiteralPath (Join-Path $legacy '.iis-original')) -or (Test-Path -LiteralPath (Join-Path $legacy '.iis-hashes'))) {
    if ((Test-Path -LiteralPath (Join-Path $shared '.iis-original')) -or (Test-Path -LiteralPath (Join-Path $shared '.iis-hashes'))) { 'changed'; return }
    if (-not (Marker-Is $legacy)) { throw 'Unknown checkout' }
    $store = $legacy
  }
  $original = Join-Path $store '.iis-original'
  $hashes = Join-Path $store '.iis-hashes'
  $previous = Join-Path $store '.iis-previous'
  $current = Digest $live
  $saved = @()
  if (Test-Path -LiteralPath $original) {
    $saved = @([IO.File]::ReadAllLines($hashes))
    if ((Digest $original) -ne $saved[0] -or $saved -notcontains $current) { 'changed'; return }
  } elseif (Test-Path -LiteralPath $hashes) { 'changed'; return }

  function Swap([string]$source, [string]$expected) {
    $tmp = Join-Path (Split-Path -Parent $live) ([guid]::NewGuid().ToString() + '.tmp')
    try {
      Copy-Item -LiteralPath $source -Destination $tmp
      $want = Digest $source
      if ((Digest $tmp) -ne $want -or (Digest $live) -ne $expected) { throw 'Concurrent update' }
      [IO.File]::Replace($tmp, $live, $previous)
      if ((Digest $live) -ne $want) { throw 'Unexpected DLL' }
    } finally { Remove-Item -LiteralPath $tmp -Force -ErrorAction SilentlyContinue }
  }

  if ($action -eq 'restore') {
    if (-not (Test-Path -LiteralPath $original)) { 'inactive'; return }
    if ($current -ne $saved[0]) { Swap $original $current }
    Remove-Item -LiteralPath $original, $hashes -Force
    Remove-Item -LiteralPath $previous -Force -ErrorAction SilentlyContinue
    'restored'; return
  }

  $log = Join-Path $base 'build.log'
  $script = Join-Path $project ([guid]::NewGuid().ToString() + '.ps1')
  try {
    [IO.File]::WriteAllText($script, $stdin)
    & $script @SOURCE@ -Preview ${function:Preview-Targets} *> $log
    if ([Reflection.AssemblyName]::GetAssemblyName($built).Name -ne [IO.Path]::GetFileNameWithoutExtension($live)) { throw 'Unexpected assembly' }
  } catch {
    Add-Content -LiteralPath $log -Value $_.Exception.Message
    'build_failed'; return
  } finally { Remove-Item -LiteralPath $script -Force -ErrorAction SilentlyContinue }

  $builtDigest = Digest $built
  if (Test-Path -LiteralPath $original) { $first = $saved[0] } else {
    if ((Digest $live) -ne $current) { 'changed'; return }
    Copy-Item -LiteralPath $live -Destination $original
    $first = $current
  }
  $next = $hashes + '.new'
  [IO.File]::WriteAllLines($next, [string[]]@($first, $current, $builtDigest))
  if (Test-Path -LiteralPath $hashes) {
    [IO.File]::Replace($next, $hashes, $hashes + '.old')
    Remove-Item -LiteralPath ($hashes + '.old') -Force
  } else { Move-Item -LiteralPath $next -Destination $hashes }
  if ($builtDigest -ne $current) { Swap $built $current }
  'preview'
} finally { $lock.Dispose() }
)PS";

}  // namespace

// Fills in the IIS script, runs it and maps its one-word answer to an outcome. Inside the script a
// swap first copies the new DLL beside the live one, compares both digests again and only then
// replaces the file, so an update made in between is noticed and not overwritten.
std::expected<IisOutcome, CommandError> preview_iis_dll(GuestChannel& channel, std::string_view app,
                                                        std::string_view action, std::string_view source,
                                                        std::string_view folder) {
  const auto target = std::find_if(kIisTargets.begin(), kIisTargets.end(), [&](const IisTarget& t) { return t.app == app; });
  // Wrong arguments get the usage exit code and are caught before the VM is contacted.
  if (target == kIisTargets.end()) return fail(exit_code::kUsage, "unsupported Windows project");
  if (action != "preview" && action != "restore") return fail(exit_code::kUsage, "expected preview or restore");
  std::optional<StandardInput> input;
  if (action == "preview") {
    // The build script is sent as standard input and not taken from the VM's folder. The IIS
    // script writes it under a random name into the project folder, where its own location leads
    // it to the solution, and deletes it after the build. Restore builds nothing and so gets no
    // input.
    const auto build = write_nuget_restore_script(app);
    if (!build) return fail(exit_code::kUsage, "missing Windows solution");
    input = StandardInput().data(build->script);
  }
  std::string script(kIisScript);
  // The source value is inserted as bare script text, because it is an argument list such as
  // -Source plus a quoted path, or nothing at all. The other values land inside single-quoted
  // strings.
  for (const auto& [placeholder, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"@APP@", app}, {"@BASE@", folder}, {"@ACTION@", action}, {"@SITE@", target->site},
           {"@WEB@", target->web}, {"@DLL@", target->dll}, {"@SOURCE@", source}})
    script = replace_every(std::move(script), placeholder, value);
  const auto answer = channel.run_script(script, input);
  if (!answer) return fail(failure("Could not verify local IIS. Check the VM, installed application and project."));
  const GuestText word = GuestReader::trimmed(GuestReader::whole(*answer));
  GuestRecord data;
  data.set_own("app", app);
  data.set("iis", word);
  // A word counts as success only together with the action that can produce it, so an answer that
  // doesn't fit the request falls through to the error at the end.
  if (action == "preview" && word == "preview")
    return IisOutcome{data, "Replaced the local IIS web DLL. Use --iis restore to put the installed version back."};
  if (action == "restore" && word == "restored") return IisOutcome{data, "Restored the original IIS web DLL."};
  if (action == "restore" && word == "inactive") return IisOutcome{data, "No local IIS preview to restore."};
  // A failed build is reported before the script touches the backup or the live DLL. The answer
  // data goes along with the error so that a caller can still tell this case from others.
  if (action == "preview" && word == "build_failed")
    return fail(with_error_data(failure(fmt::format("Build failed. Check C:\\{}\\build.log in the VM.", folder)), data));
  // Both actions can end this way: the live DLL matches no recorded digest, the backup doesn't
  // match its own, or the state files are incomplete or present in both places.
  if (word == "changed") return fail(with_error_data(failure("The installed DLL or its backup changed. Kept both."), data));
  return fail(failure("Unexpected response from the VM"));
}

// Makes sure a preview build finds its packages before it starts. The stage callback is called
// only when something is missing, and it must return the path of a folder in the VM, which is
// deleted here afterwards.
std::expected<IisOutcome, CommandError> run_iis_action(
    GuestChannel& channel, std::string_view app, std::string_view action, std::string_view folder,
    const std::function<std::expected<std::string, CommandError>(const std::vector<PinnedPackage>&)>& stage) {
  // Restoring needs no build, and the remaining app's build script skips the package step, so
  // neither has to ask the VM about packages.
  if (action != "preview" || (app != "quarlen" && app != "lexovin")) return preview_iis_dll(channel, app, action, "", folder);
  const auto missing = TAVREL_TRY(find_missing_packages(channel, app, pinned_packages(app), folder));
  // With everything present Restore-Package returns before it uses the source. Passing the local
  // base folder replaces the script's default online feed all the same.
  if (missing.empty()) return preview_iis_dll(channel, app, action, "-Source $base", folder);
  const std::string feed = TAVREL_TRY(stage(missing));
  // The outcome is held back until the feed folder has been removed, so the folder goes away after
  // a failed preview as well as after a successful one.
  auto outcome = preview_iis_dll(channel, app, action, "-Source " + quote_powershell(feed), folder);
  (void)channel.run_script(fmt::format("Remove-Item -LiteralPath {} -Recurse -Force", quote_powershell(feed)),
                           std::nullopt);
  return outcome;
}

}  // namespace tavrel::dev_site
