/*
 * Stands in for GitLab's REST API, the portal's /api/gitlab/ routes and git over HTTP, all on one
 * loopback server. A project request enters issue(), which may hold it, then answer(), which
 * checks the token, looks for a set fault and offers the request to one route method after another
 * until one replies. Tests seed the same maps and lists those methods read and change, then read
 * copies back. That data is guarded by mutex_, which the route methods expect their caller to
 * hold; the holding of a request has its own hold_mutex_. The portal's merge requests
 * (merge_requests_) and those of the REST API (project_mrs_) are separate lists.
 */
#include "testing/fake_gitlab.hpp"

#include <algorithm>
#include <cctype>

#include "cli/src/base/text/base64.hpp"
#include "testing/program_driver.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_replies.hpp"

namespace tavrel::testing {
using nlohmann::json;

namespace {

// A key sent with an empty value gives an empty string rather than none, so `search=` still counts
// as a search, one that every text matches.
std::optional<std::string> query_value(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::nullopt : std::optional(it->second);
}

// Real git on a served bare repository; none when git fails.
std::optional<std::string> git_on(const std::filesystem::path& bare, std::vector<std::string> args) {
  // These are options of git itself, not of the subcommand, so they have to stand before it:
  // {"merge-base", a, b} runs as `git -C <bare> -c core.quotepath=off merge-base a b`. With
  // quotepath off, git prints non-ASCII path names as they are instead of as quoted octal escapes,
  // which compare_diffs would take for the name.
  args.insert(args.begin(), {"-C", bare.string(), "-c", "core.quotepath=off"});
  // The system and global configuration are shut out so that settings of the machine running the
  // test, such as diff.noprefix, cannot change the output. compare_diffs depends on the default a/
  // and b/ prefixes.
  const Env::Vars vars{{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"HOME", bare.string()}};
  const ProgramResult run = ProgramDriver(require_program("git")).run(args, Env(vars, "."));
  // An unknown ref and, for merge-base, two commits with no common ancestor both end in a nonzero
  // exit. git_route answers either with 404.
  if (run.exit_code != 0) return std::nullopt;
  return run.out;
}

// `git diff` of two commits as GitLab's compare lists it: one entry per file with its paths,
// modes, flags and the diff from its first hunk on (a binary file's one line instead).
json compare_diffs(std::string_view patch) {
  // Reads the patch line by line. A "diff --git" line opens an entry, the header lines after it
  // correct that entry's defaults, and from the first hunk on each line is added to its diff. An
  // empty patch gives an empty array.
  json diffs = json::array();
  // Points at the entry being filled. push_back may move the array's elements, so the pointer is
  // taken again after each push and not kept across one.
  json* file = nullptr;
  // Once a hunk has begun, its lines are content and must be copied whatever they say. Without the
  // flag, lines starting with a space, + or - would match no prefix below and be lost.
  bool in_body = false;
  while (!patch.empty()) {
    const auto nl = patch.find('\n');
    const std::string_view line = patch.substr(0, nl);
    // A last line without a newline takes all that is left, which ends the loop.
    patch.remove_prefix(nl == std::string_view::npos ? patch.size() : nl + 1);
    if (line.starts_with("diff --git a/")) {
      // 13 is the length of "diff --git a/". From "diff --git a/src/x.c b/src/x.c" the names are
      // "src/x.c b/src/x.c": " b/" is found at 7, so the old path is the first 7 characters and
      // the new path starts at 10. For a rename the "rename from" and "rename to" lines set both
      // paths again.
      const std::string_view names = line.substr(13);
      const auto cut = names.find(" b/");
      // These defaults describe a plain edit of an ordinary file. They stay unless a later header
      // line says otherwise.
      diffs.push_back({{"old_path", std::string(names.substr(0, cut))},
                       {"new_path", std::string(cut == std::string_view::npos ? names : names.substr(cut + 3))},
                       {"a_mode", "100644"}, {"b_mode", "100644"}, {"new_file", false}, {"deleted_file", false},
                       {"renamed_file", false}, {"diff", ""}});
      file = &diffs.back();
      in_body = false;
      continue;
    }
    if (!file) continue;
    auto rest = [&](std::string_view prefix) { return std::string(line.substr(prefix.size())); };
    // The "---" and "+++" lines before the first hunk match none of the branches and are dropped,
    // so the diff text starts at "@@". A binary file has no hunk, so its single line opens the
    // body instead.
    if (in_body || line.starts_with("@@") || line.starts_with("Binary files ")) {
      in_body = true;
      (*file)["diff"] = (*file)["diff"].get<std::string>() + std::string(line) + "\n";
    } else if (line.starts_with("new file mode ")) {
      (*file)["new_file"] = true;
      (*file)["a_mode"] = "0";
      (*file)["b_mode"] = rest("new file mode ");
    } else if (line.starts_with("deleted file mode ")) {
      (*file)["deleted_file"] = true;
      (*file)["a_mode"] = rest("deleted file mode ");
      (*file)["b_mode"] = "0";
    } else if (line.starts_with("old mode ")) {
      (*file)["a_mode"] = rest("old mode ");
    } else if (line.starts_with("new mode ")) {
      (*file)["b_mode"] = rest("new mode ");
    } else if (line.starts_with("rename from ")) {
      (*file)["renamed_file"] = true;
      (*file)["old_path"] = rest("rename from ");
    } else if (line.starts_with("rename to ")) {
      (*file)["new_path"] = rest("rename to ");
    } else if (line.starts_with("index ")) {
      // git adds the mode to the index line just when it is the same on both sides: "index
      // 1111..2222 100755" sets both modes to 100755. For a new, deleted or re-moded file the line
      // ends after the ids, so the modes read from the earlier header lines survive. The search
      // starts at 6, past "index ".
      if (const auto space = line.find(' ', 6); space != std::string_view::npos) {
        (*file)["a_mode"] = std::string(line.substr(space + 1));
        (*file)["b_mode"] = std::string(line.substr(space + 1));
      }
    }
  }
  return diffs;
}

Reply not_connected() {
  return json_reply(403, {{"error", "your GitLab account is not connected: connect it in the portal (/gitlab)"},
                          {"code", "gitlab_not_connected"}});
}

}  // namespace

// The handlers registered here capture `this`, so the object has to outlive the requests the
// server may still pass to them.
FakeGitlab::FakeGitlab(LoopbackServer& server) : server_(server), base_url_(server.url()) {
  for (const char* method : {"GET", "POST", "PUT"})
    server.on_prefix(method, "/api/v4/projects/", [this](const RecordedRequest& r) { return issue(r); });
  // Tells the caller which account its token belongs to, so a test with several tokens sees a
  // different user for each.
  server.on("GET", "/api/v4/user", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto user = acting_user(r);
    if (!user) return json_reply(401, {{"message", "401 Unauthorized"}});
    return json_reply(200, *user);
  });
  // The portal routes look at no token. What they allow depends on whether the account is
  // connected (connected_).
  for (const char* method : {"GET", "POST"})
    server.on_prefix(method, "/api/gitlab/", [this](const RecordedRequest& r) { return portal(r); });
  serve_users();
}

// Registers one handler for the project's smart HTTP paths and remembers the bare repository, from
// which gate_route later answers merge_base and compare. The handler runs after this call has
// returned, so it holds its own copies of the project, the root and the directory name.
void FakeGitlab::serve_repository(std::string_view project, const std::filesystem::path& bare) {
  // git-http-backend as a CGI program: the request in its variables and standard input, the
  // answer's headers and body on its standard output.
  auto cgi = [this, root = bare.parent_path(), name = bare.filename().string(), project = std::string(project)](
                 const RecordedRequest& request) {
    {
      // The lock covers the credential check alone. The git program below runs without it, so a
      // long fetch or push does not stop the other routes from answering.
      std::lock_guard lock(mutex_);
      if (basic_auth_ && request.header("Authorization") != *basic_auth_) {
        Reply refused;
        refused.status = 401;
        refused.content_type = "text/plain";
        refused.body = "HTTP Basic: Access denied\n";
        // git sends its first request without credentials. This challenge is what makes it look
        // them up and ask again.
        refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"GitLab\"");
        return refused;
      }
    }
    // The served project path is replaced by the directory's name on disk. With project
    // "group/app" and the bare repository /tmp/r/app.git, a request for /group/app.git/info/refs
    // has "/group/app.git" cut off and becomes PATH_INFO "/app.git/info/refs" under the root
    // /tmp/r.
    const std::string prefix = "/" + project + ".git";
    Env::Vars vars{{"GIT_PROJECT_ROOT", root.string()},
                   {"GIT_HTTP_EXPORT_ALL", "1"},
                   {"PATH_INFO", "/" + name + request.path.substr(prefix.size())},
                   {"REQUEST_METHOD", request.method},
                   {"QUERY_STRING", request.query},
                   {"CONTENT_TYPE", request.header("Content-Type").value_or("")},
                   {"CONTENT_LENGTH", std::to_string(request.body.size())},
                   {"PATH", "/usr/bin:/bin"}};
    // Carries the protocol version the client asked for. Without it the backend would answer in
    // the old protocol even to a client that offers version 2.
    if (auto protocol = request.header("Git-Protocol")) vars["GIT_PROTOCOL"] = *protocol;
    // git compresses larger request bodies with gzip. The backend unpacks its input when this
    // variable says so and would otherwise read the compressed bytes as protocol lines.
    if (auto encoding = request.header("Content-Encoding")) vars["HTTP_CONTENT_ENCODING"] = *encoding;
    const ProgramResult run = ProgramDriver(require_program("git-http-backend")).run({}, Env(vars, root.string()), request.body);
    Reply reply;
    std::string_view out = run.out;
    // The first blank line parts headers from body. When there is none, the whole output counts as
    // headers and the body stays empty.
    const auto end = out.find("\r\n\r\n");
    std::string_view head = out.substr(0, end);
    reply.body = std::string(end == std::string_view::npos ? "" : out.substr(end + 4));
    while (!head.empty()) {
      const auto nl = head.find("\r\n");
      const std::string_view line = head.substr(0, nl);
      head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 2);
      const auto colon = line.find(':');
      // A line without a colon is no header and is passed over.
      if (colon == std::string_view::npos) continue;
      const std::string key(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      // CGI reports the status as a header, for example "Status: 404 Not Found", of which the
      // first three characters are the number. The backend sends none on success, and the reply
      // then keeps its default status.
      if (key == "Status") reply.status = std::stoi(std::string(value.substr(0, 3)));
      else if (key == "Content-Type") reply.content_type = std::string(value);
      else reply.headers.emplace_back(key, std::string(value));
    }
    return reply;
  };
  // Smart HTTP needs just these two: GET for info/refs, POST for the upload-pack and receive-pack
  // calls.
  for (const char* method : {"GET", "POST"}) server_.on_prefix(method, "/" + std::string(project) + ".git/", cgi);
  std::lock_guard lock(mutex_);
  repositories_[std::string(project)] = bare;
}

void FakeGitlab::require_basic_auth(std::string username, std::string password) {
  std::lock_guard lock(mutex_);
  // Keeps the complete header value, so the handler in serve_repository compares one string and
  // has nothing to decode. A second call replaces the first pair.
  basic_auth_ = "Basic " + base64_encode(username + ":" + password);
}

void FakeGitlab::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  // This one token acts as token_user_, which set_token_user gives. Further accounts come through
  // add_token, each token with its own user.
  token_ = std::move(token);
}

void FakeGitlab::add_issue(std::string_view project, std::uint64_t iid, json issue) {
  std::lock_guard lock(mutex_);
  // The `iid` argument decides the key the issue is found under, even when the object brings an
  // "iid" of its own. Adding the same project and number again replaces the issue.
  if (!issue.contains("iid")) issue["iid"] = iid;
  if (!issue.contains("web_url"))
    issue["web_url"] = "https://gitlab.lab.test/" + std::string(project) + "/-/issues/" + std::to_string(iid);
  issues_[std::string(project) + "#" + std::to_string(iid)] = std::move(issue);
}

void FakeGitlab::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void FakeGitlab::set_status(json status) {
  std::lock_guard lock(mutex_);
  // A status set here is answered as it stands, whatever connected_ says. The other portal routes
  // still go by connected_, so a test that needs both to agree sets both.
  status_ = std::move(status);
}

void FakeGitlab::set_connect_url(std::string url) {
  std::lock_guard lock(mutex_);
  connect_url_ = std::move(url);
}

void FakeGitlab::add_repo(std::string path, std::string default_branch, std::vector<std::string> branches) {
  std::lock_guard lock(mutex_);
  repos_.push_back(Repo{std::move(path), std::move(default_branch), std::move(branches)});
}

void FakeGitlab::refuse_merge_requests(int status, int times) {
  std::lock_guard lock(mutex_);
  // The next `times` attempts to open a merge request through the portal get this status, after
  // which attempts succeed again.
  refuse_status_ = status;
  refuse_times_ = times;
}

void FakeGitlab::set_merge_request_view(std::string_view project, std::uint64_t iid, json view) {
  std::lock_guard lock(mutex_);
  // The merge request must have been opened already, otherwise nothing changes. open_merge_request
  // gives each record a number of its own, so at most one matches and `view` is moved from once.
  for (auto& mr : merge_requests_)
    if (mr.project == project && mr.record["iid"] == iid) mr.view = std::move(view);
}

std::vector<json> FakeGitlab::issues_of(std::string_view project) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [key, issue] : issues_)
    if (key.starts_with(std::string(project) + "#")) out.push_back(issue);
  // The keys are text, where "#10" comes before "#2", so the issues are sorted by number here. The
  // "#" in the prefix above keeps the issues of "group/app2" out of a list for "group/app".
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a.value("iid", 0ull) < b.value("iid", 0ull); });
  return out;
}

std::vector<json> FakeGitlab::merge_requests() const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& mr : merge_requests_) out.push_back(mr.record);
  return out;
}

std::vector<json> FakeGitlab::merge_request_bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

bool FakeGitlab::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

// Finds the account behind a "Bearer <token>" header (7 is the length of "Bearer "), or none when
// the header is missing, has another scheme or carries an unknown token. The token of accept_token
// is tried before those of add_token. The caller must hold mutex_.
std::optional<json> FakeGitlab::acting_user(const RecordedRequest& request) const {
  const auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  const std::string token = header->substr(7);
  if (token == token_) return token_user_;
  if (auto it = tokens_.find(token); it != tokens_.end()) return it->second;
  return std::nullopt;
}

void FakeGitlab::add_token(std::string token, json user) {
  std::lock_guard lock(mutex_);
  tokens_[std::move(token)] = std::move(user);
}

void FakeGitlab::add_milestone(std::string_view project, json milestone) {
  std::lock_guard lock(mutex_);
  // A milestone without an id gets the next free number of a counter that all projects share. POST
  // /issues finds a milestone by this id.
  if (!milestone.contains("id")) milestone["id"] = next_milestone_id_++;
  if (!milestone.contains("state")) milestone["state"] = "active";
  milestones_[std::string(project)].push_back(std::move(milestone));
}

void FakeGitlab::set_branch(std::string_view project, std::string name, json branch) {
  std::lock_guard lock(mutex_);
  // The name is kept in plain form, such as "feature/x", since issue_route decodes the path
  // segment before it looks here.
  branches_[std::string(project) + "#" + name] = std::move(branch);
}

FakeGitlab::~FakeGitlab() {
  // A held request still waits on hold_mutex_ and hold_changed_, so these may not go away while it
  // is inside issue(). closing_ wakes it, it clears `inside`, and this wait ends. With no request
  // held the wait ends at once.
  std::unique_lock lock(hold_mutex_);
  closing_ = true;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_ || !hold_->inside; });
}

void FakeGitlab::hold_next(std::string method, std::string route, std::string query, std::chrono::milliseconds limit) {
  std::lock_guard lock(hold_mutex_);
  // The route is what follows the project in the raw target, such as "/issues/12", and the query
  // has to match exactly as sent, empty for none. The project is not part of the key, so a request
  // for any project can be the one held. A later call replaces the earlier hold.
  hold_ = Hold{std::move(method) + " " + std::move(route), std::move(query), limit};
}

bool FakeGitlab::wait_until_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(hold_mutex_);
  // Returns false when no matching request came within the timeout. Waiting for `arrived` lets a
  // test act while it knows the request has reached the server but has not been applied.
  return hold_changed_.wait_for(lock, timeout, [this] { return hold_ && hold_->arrived; });
}

void FakeGitlab::release_held() {
  std::lock_guard lock(hold_mutex_);
  // Releasing before the request has arrived also counts: the request then finds `released` set
  // and passes without waiting.
  if (hold_) hold_->released = true;
  hold_changed_.notify_all();
}

Reply FakeGitlab::issue(const RecordedRequest& request) {
  // The raw target is read, not the decoded path, because the project's own slash travels as %2F.
  // "/api/v4/projects/group%2Fapp/issues/12?x=1" is cut to "group%2Fapp/issues/12", whose first
  // slash, at 11, starts the route "/issues/12".
  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find('?'));
  raw.remove_prefix(std::min(raw.size(), std::string_view("/api/v4/projects/").size()));
  const auto slash = raw.find('/');
  const std::string key = request.method + " " + std::string(slash == std::string_view::npos ? "" : raw.substr(slash));
  {
    // Waiting under hold_mutex_ and before answer() takes mutex_ is what lets other requests, and
    // the test's own calls, go on while this one is held.
    std::unique_lock lock(hold_mutex_);
    // `arrived` stays set afterwards, so a hold catches one request and later ones of the same
    // kind pass straight through.
    if (hold_ && !hold_->arrived && hold_->key == key && request.query == hold_->query) {
      hold_->arrived = hold_->inside = true;
      hold_changed_.notify_all();
      // The wait ends on release, on destruction or after the hold's limit. After a release or a
      // timeout the request is answered in the normal way, against the data as it is by then.
      hold_changed_.wait_for(lock, hold_->limit, [this] { return hold_->released || closing_; });
      hold_->inside = false;
      hold_changed_.notify_all();
      // The object is being destroyed, so the request leaves without touching any of its data.
      if (closing_) return json_reply(503, {{"message", "503 Service Unavailable"}});
    }
  }
  return answer(request);
}

// Holds mutex_ for the whole answer, so each request sees and changes the data in one step and the
// route methods can call acting_user without locking. A method that returns none passes the
// request on to the next.
Reply FakeGitlab::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // This check comes before all routes, which is why those below may take acting_user(request) to
  // hold a value.
  if (!acting_user(request)) return json_reply(401, {{"message", "401 Unauthorized"}});
  // The project travels as one encoded segment: /api/v4/projects/group%2Fapp/issues/12.
  constexpr std::string_view kRoot = "/api/v4/projects/";
  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find('?'));
  raw.remove_prefix(kRoot.size());
  const auto slash = raw.find('/');
  if (slash == std::string_view::npos) return json_reply(404, {{"message", "404 Not Found"}});
  const std::string route(raw.substr(slash));
  // A fault is answered before any route runs, so a write that meets one changes nothing and is
  // not recorded. The key is the method and the raw route without project or query, for example
  // "PUT /issues/12", and it applies to every project.
  if (auto fault = faults_.find(request.method + " " + route); fault != faults_.end()) return fault->second;
  const std::string project = form_decode(raw.substr(0, slash));
  // The order decides who answers when two methods know a route. gate_write_route has to see a
  // posted merge request note before delivery_route, a merge request read during a rebase before
  // issue_route, and a request for failed jobs before the general job list. issue_route is last
  // because it answers whatever is left, with 404 if need be.
  const Reply reply = [&] {
    if (auto reply = label_route(project, route, request)) return *reply;
    if (request.method == "GET")
      if (auto reply = commit_route(project, route)) return *reply;
    if (auto reply = review_route(project, route, request)) return *reply;
    if (auto reply = gate_write_route(project, route, request)) return *reply;
    if (auto reply = gate_route(project, route, request)) return *reply;
    if (auto reply = delivery_route(project, route, request)) return *reply;
    return issue_route(project, route, request);
  }();
  // Looked up after the route has done its work: the write is kept but the caller is told
  // something else, as when an answer gets lost on the way. This lets a test check what a client
  // does when it repeats such a write.
  if (auto after = faults_after_.find(request.method + " " + route); after != faults_after_.end())
    return after->second;
  return reply;
}

namespace {

// One page of `list` when the query names a page (per_page, default 20), with GitLab's
// pagination headers (X-Next-Page empty on the last page); the whole list else.
Reply paged_reply(const std::vector<json>& list, const std::map<std::string, std::string>& query) {
  // Without `page` the whole list is returned and `per_page` is ignored. Given values are expected
  // to be numbers from 1 up, and std::stoul throws on other text.
  const auto page = query_value(query, "page");
  if (!page) return json_reply(200, json(list));
  const std::size_t per_page = std::stoul(query_value(query, "per_page").value_or("20"));
  const std::size_t number = std::stoul(*page);
  json out = json::array();
  // With 45 entries, per_page 20 and page 3, this copies entries 40 to 44. A page past the end
  // gives an empty array.
  for (std::size_t i = (number - 1) * per_page; i < list.size() && i < number * per_page; ++i) out.push_back(list[i]);
  Reply reply = json_reply(200, out);
  // Rounds up: 45 entries at 20 a page make (45 + 19) / 20 = 3 pages, so page 3 has an empty
  // X-Next-Page. An empty list still counts as one page.
  const std::size_t pages = std::max<std::size_t>(1, (list.size() + per_page - 1) / per_page);
  reply.headers = {{"X-Page", std::to_string(number)},
                   {"X-Per-Page", std::to_string(per_page)},
                   {"X-Prev-Page", number > 1 ? std::to_string(number - 1) : ""},
                   {"X-Next-Page", number < pages ? std::to_string(number + 1) : ""},
                   {"X-Total", std::to_string(list.size())},
                   {"X-Total-Pages", std::to_string(pages)}};
  return reply;
}

// Every value of a repeated key such as iids[] (the parsed query keeps only one).
std::vector<std::string> query_values(std::string_view query, std::string_view key) {
  // The key is decoded before it is compared, so "iids%5B%5D=3&iids%5B%5D=5" gives "3" and "5" for
  // the key "iids[]". A part without "=" is skipped.
  std::vector<std::string> values;
  for (std::size_t start = 0; start < query.size();) {
    const auto amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == key)
      values.push_back(form_decode(pair.substr(eq + 1)));
    start = amp == std::string_view::npos ? query.size() : amp + 1;
  }
  return values;
}

}  // namespace

// Serves issues with their notes and label events, milestones, branches, merge requests, pipelines
// and jobs. It needs mutex_ held and a known token, both of which answer() sees to.
Reply FakeGitlab::issue_route(const std::string& project, const std::string& route, const RecordedRequest& request) {
  const auto query = form_fields(request.query);
  if (request.method == "GET")
    if (auto reply = trust_route(project, route, query)) return *reply;
  if (request.method == "GET" && route == "/issues") {
    // Open issues carrying the label, oldest first, one page.
    std::vector<json> list;
    const auto label = query_value(query, "labels");
    const auto iids = query_values(request.query, "iids[]");
    // Without a state in the query open issues are listed, and an issue that was added without a
    // state counts as open.
    const std::string state = query_value(query, "state").value_or("opened");
    for (const auto& [key, issue] : issues_) {
      if (!key.starts_with(project + "#")) continue;
      const json labels = issue.value("labels", json::array());
      if (label && std::find(labels.begin(), labels.end(), json(*label)) == labels.end()) continue;
      if (state != "all" && issue.value("state", "opened") != state) continue;
      // GitLab searches titles and descriptions unless `in` names one of them.
      if (auto search = query_value(query, "search")) {
        const std::string in = query_value(query, "in").value_or("title,description");
        const bool in_title = in.find("title") != std::string::npos &&
                              issue.value("title", "").find(*search) != std::string::npos;
        // A description may be null in GitLab's data. Reading it with value() and a text default
        // would throw on null, hence the type check first.
        const bool in_description = in.find("description") != std::string::npos && issue.contains("description") &&
                                    issue["description"].is_string() &&
                                    issue["description"].get<std::string>().find(*search) != std::string::npos;
        if (!in_title && !in_description) continue;
      }
      if (auto milestone = query_value(query, "milestone")) {
        // An issue without a milestone has null here, or no such member, and is left out once the
        // query names a milestone. The comparison is by title, not by id.
        const json m = issue.value("milestone", json());
        if (!m.is_object() || m.value("title", json()) != json(*milestone)) continue;
      }
      // The query holds text and the issue a number, so the number is compared as written out: 12
      // becomes "12".
      if (!iids.empty() && std::find(iids.begin(), iids.end(), issue.value("iid", json()).dump()) == iids.end()) continue;
      list.push_back(issue);
    }
    return paged_reply(list, query);
  }
  if (request.method == "POST" && route == "/issues") {
    // A new open issue with the next number; "labels" comes as GitLab takes it, comma-separated.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("title")) return json_reply(400, {{"message", "title is missing"}});
    // The next number is one past the project's highest, so gaps are not filled: after 3 and 12
    // comes 13. The first issue of a project is 1.
    std::uint64_t iid = 1;
    for (const auto& [key, issue] : issues_)
      if (key.starts_with(project + "#")) iid = std::max<std::uint64_t>(iid, issue.value("iid", 0ull) + 1);
    json labels = json::array();
    const std::string joined = body.value("labels", "");
    // "bug,ui" gives "bug" and "ui", an empty text gives no labels, and a comma at the end adds no
    // empty one. Spaces around a comma stay part of the label.
    for (std::size_t start = 0; start < joined.size();) {
      const auto comma = joined.find(',', start);
      labels.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      start = comma == std::string::npos ? joined.size() : comma + 1;
    }
    json issue{{"iid", iid}, {"title", body["title"]}, {"description", body.value("description", "")},
               {"labels", labels}, {"state", "opened"}, {"author", *acting_user(request)}, {"milestone", nullptr},
               {"web_url", "https://gitlab.lab.test/" + project + "/-/issues/" + std::to_string(iid)}};
    if (body.contains("milestone_id")) {
      // The issue takes a copy of the milestone. An unknown id is refused before the issue is
      // stored, so the failed call uses up no number.
      for (const json& m : milestones_[project])
        if (m["id"] == body["milestone_id"]) issue["milestone"] = m;
      if (issue["milestone"].is_null()) return json_reply(400, {{"message", "milestone_id is not a milestone"}});
    }
    issues_[project + "#" + std::to_string(iid)] = issue;
    return json_reply(201, issue);
  }
  if (request.method == "GET" && route == "/milestones") {
    std::vector<json> list;
    for (const json& m : milestones_[project])
      if (auto state = query_value(query, "state"); !state || m.value("state", "") == *state) list.push_back(m);
    return paged_reply(list, query);
  }
  if (request.method == "GET" && route.starts_with("/repository/branches/")) {
    // 21 is the length of "/repository/branches/". A branch "feature/x" arrives as "feature%2Fx"
    // and has to be decoded to match the name set_branch was given.
    auto branch = branches_.find(project + "#" + form_decode(route.substr(21)));
    if (branch == branches_.end()) return json_reply(404, {{"message", "404 Branch Not Found"}});
    return json_reply(200, branch->second);
  }
  if (request.method == "GET" && route == "/merge_requests") {
    std::vector<json> list;
    for (const auto& mr : project_mrs_[project]) {
      if (auto state = query_value(query, "state"); state && *state != "all" && mr.value("state", "") != *state) continue;
      const json author = mr.value("author", json::object());
      // Both author filters may be given together, and a merge request must then pass both. An
      // entry without an author passes neither.
      if (auto id = query_value(query, "author_id"); id && author.value("id", json()) != json(std::stoull(*id))) continue;
      if (auto name = query_value(query, "author_username"); name && author.value("username", "") != *name) continue;
      list.push_back(mr);
    }
    return paged_reply(list, query);
  }
  if (request.method == "GET" && route.starts_with("/merge_requests/")) {
    // What follows "/merge_requests/" (16 characters) has to be the number alone. A route with a
    // further part, such as "7/other", matches no entry and gets 404.
    for (const auto& mr : project_mrs_[project])
      if (mr.value("iid", json()).dump() == route.substr(16)) return json_reply(200, mr);
    return json_reply(404, {{"message", "404 Not found"}});
  }
  if (request.method == "GET" && route == "/pipelines") {
    // A pipeline that names its source is listed only for that source.
    std::vector<json> kept;
    const auto source = query_value(query, "source");
    for (const auto& pipeline : pipelines_[project])
      if (!source || !pipeline.contains("source") || pipeline["source"] == *source) kept.push_back(pipeline);
    // With a page the answer carries the pagination headers. Without one, `per_page` just cuts the
    // list to its first entries in the order they were added, so a test that wants the newest
    // first adds them in that order.
    if (query_value(query, "page")) return paged_reply(kept, query);
    json list = json(kept);
    if (auto per_page = query_value(query, "per_page"); per_page && list.size() > std::stoul(*per_page))
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(std::stoul(*per_page)), list.end());
    return json_reply(200, list);
  }
  if (request.method == "GET" && route.starts_with("/pipelines/") && route.ends_with("/jobs")) {
    // Takes the id from between "/pipelines/" (11) and "/jobs" (5): "/pipelines/77/jobs" has 18
    // characters, which leaves 2, "77".
    const std::string id = route.substr(11, route.size() - 11 - 5);
    return paged_reply(jobs_[project + "#" + id], query);
  }
  if (request.method == "GET" && route.starts_with("/jobs/") && route.ends_with("/trace")) {
    // "/jobs/" and "/trace" have 6 characters each, so "/jobs/9/trace" leaves "9".
    auto trace = traces_.find(project + "#" + route.substr(6, route.size() - 6 - 6));
    if (trace == traces_.end()) return json_reply(404, {{"message", "404 Not found"}});
    Reply reply;
    reply.body = trace->second;
    reply.content_type = "text/plain";
    return reply;
  }
  if (request.method == "GET" && route.starts_with("/jobs/") && route.find("/artifacts/") != std::string::npos) {
    // The rest of the route after "/jobs/", for example "9/artifacts/out/log.txt", is the same
    // text add_artifact builds its key from. It is not decoded, so the path has to be given as the
    // client sends it.
    auto artifact = artifacts_.find(project + "#" + route.substr(6));
    if (artifact == artifacts_.end()) return json_reply(404, {{"message", "404 Not found"}});
    Reply reply;
    reply.body = artifact->second;
    reply.content_type = "application/octet-stream";
    return reply;
  }
  if (!route.starts_with("/issues/")) return json_reply(404, {{"message", "404 Not Found"}});
  // Splits what follows "/issues/" (8 characters): "12/notes" gives the number "12" and the tail
  // "/notes", and a plain "12" leaves the tail empty.
  std::string rest = route.substr(8);
  const auto cut = rest.find('/');
  const std::string iid = rest.substr(0, cut);
  const std::string tail = cut == std::string::npos ? "" : rest.substr(cut);
  const std::string key = project + "#" + iid;
  if (tail == "/resource_label_events" && request.method == "GET") {
    // Label events that a test added are served even when the issue itself was not. A known issue
    // without events has an empty list, and an issue known in neither way gets 404.
    auto events = label_events_.find(key);
    if (events != label_events_.end()) return paged_reply(events->second, query);
    if (!issues_.contains(key)) return json_reply(404, {{"message", "404 Issue Not Found"}});
    return json_reply(200, json::array());
  }
  auto it = issues_.find(key);
  if (it == issues_.end()) return json_reply(404, {{"message", "404 Issue Not Found"}});
  if (tail.empty() && request.method == "GET") return json_reply(200, it->second);
  if (tail.empty() && request.method == "PUT") {
    // Kept before the body is parsed, so issue_puts() also shows a body that changes nothing.
    // Updates of unknown issues and those stopped by a fault() do not get this far.
    issue_puts_.push_back(request.body);
    const json body = json::parse(request.body, nullptr, false);
    // The changes are made on a copy of the labels, which is stored in the issue once all of them
    // are done.
    json labels = it->second.value("labels", json::array());
    auto split = [](const std::string& joined) {
      std::vector<std::string> out;
      for (std::size_t start = 0; start < joined.size();) {
        const auto comma = joined.find(',', start);
        out.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? joined.size() : comma + 1;
      }
      return out;
    };
    const json user = *acting_user(request);
    auto label_event = [&](std::string_view action, const std::string& label) {
      // Past every id the issue's history holds already, as GitLab's own never repeat.
      for (const json& earlier : label_events_[key])
        if (earlier.is_object() && earlier.value("id", json()).is_number_unsigned())
          next_label_event_id_ = std::max(next_label_event_id_, earlier["id"].get<std::uint64_t>() + 1);
      json event{{"id", next_label_event_id_++}, {"action", action}, {"label", {{"name", label}}}, {"user", user}};
      // Without stamp_label_events an event carries no time at all.
      if (label_event_time_) event["created_at"] = *label_event_time_;
      label_events_[key].push_back(std::move(event));
    };
    if (body.is_object()) {
      for (const auto& label : split(body.value("remove_labels", ""))) {
        const auto before = labels.size();
        labels.erase(std::remove(labels.begin(), labels.end(), json(label)), labels.end());
        if (labels.size() != before) label_event("remove", label);
      }
      for (const auto& label : split(body.value("add_labels", "")))
        if (std::find(labels.begin(), labels.end(), json(label)) == labels.end()) {
          labels.push_back(label);
          label_event("add", label);
        }
      // Sending a field marks the caller as the last editor, even when the text is the same as
      // before.
      for (const char* field : {"title", "description"})
        if (body.contains(field)) {
          it->second[field] = body[field];
          it->second["last_edited_by"] = user;
        }
      if (body.value("state_event", "") == "close") {
        it->second["state"] = "closed";
        record_state_event(key, "closed", user);
      }
      if (body.value("state_event", "") == "reopen") {
        it->second["state"] = "opened";
        record_state_event(key, "reopened", user);
      }
    }
    it->second["labels"] = labels;
    return json_reply(200, it->second);
  }
  if (tail == "/notes" && request.method == "GET") {
    const auto& notes = notes_[key];
    // Unlike the lists above, notes come in pages of 20 even when the query names no page, and
    // without pagination headers. A client can tell the last page just by its being short.
    const std::size_t per_page = std::stoul(query_value(query, "per_page").value_or("20"));
    const std::size_t page = std::stoul(query_value(query, "page").value_or("1"));
    json list = json::array();
    for (std::size_t i = (page - 1) * per_page; i < notes.size() && i < page * per_page; ++i) list.push_back(notes[i]);
    return json_reply(200, list);
  }
  if (tail == "/notes" && request.method == "POST") {
    const json body = json::parse(request.body, nullptr, false);
    // The id comes from the same counter as the notes of merge requests, so numbers given out here
    // do not repeat between the two. The time is fixed to keep the answers the same on each run.
    json note{{"id", next_note_id_++}, {"body", body.is_object() ? body.value("body", "") : ""},
              {"author", *acting_user(request)}, {"system", false}, {"created_at", "2026-12-28T10:00:00Z"}};
    note["updated_at"] = note["created_at"];  // as GitLab answers for a note never edited
    notes_[key].push_back(note);
    return json_reply(201, note);
  }
  return json_reply(404, {{"message", "404 Not Found"}});
}

void FakeGitlab::set_token_user(json user) {
  std::lock_guard lock(mutex_);
  token_user_ = std::move(user);
}

std::uint64_t FakeGitlab::add_note(std::string_view project, std::uint64_t iid, json note) {
  std::lock_guard lock(mutex_);
  if (!note.contains("id")) note["id"] = next_note_id_++;
  if (!note.contains("system")) note["system"] = false;
  auto& notes = notes_[std::string(project) + "#" + std::to_string(iid)];
  notes.push_back(note);
  // Returns the note's id, or 0 when the given id is not an unsigned number. The JSON library
  // stores a plain int as a signed number, so an id written as a bare literal such as 5 gives 0
  // here, though the note itself is kept with it.
  return note["id"].is_number_unsigned() ? note["id"].get<std::uint64_t>() : 0;
}

void FakeGitlab::edit_note(std::string_view project, std::uint64_t iid, std::uint64_t id, std::string body) {
  std::lock_guard lock(mutex_);
  // Replaces the text alone and leaves author and times as they were. An id that the issue does
  // not have changes nothing.
  for (auto& note : notes_[std::string(project) + "#" + std::to_string(iid)])
    if (note.value("id", json()) == json(id)) note["body"] = body;
}

std::vector<json> FakeGitlab::notes(std::string_view project, std::uint64_t iid) const {
  std::lock_guard lock(mutex_);
  auto it = notes_.find(std::string(project) + "#" + std::to_string(iid));
  return it == notes_.end() ? std::vector<json>{} : it->second;
}

json FakeGitlab::issue_now(std::string_view project, std::uint64_t iid) const {
  std::lock_guard lock(mutex_);
  auto it = issues_.find(std::string(project) + "#" + std::to_string(iid));
  return it == issues_.end() ? json() : it->second;
}

std::vector<std::string> FakeGitlab::issue_puts() const {
  std::lock_guard lock(mutex_);
  return issue_puts_;
}

void FakeGitlab::add_merge_request(std::string_view project, json merge_request) {
  std::lock_guard lock(mutex_);
  // This is the list of the REST API. The portal's merge requests come from open_merge_request and
  // do not appear in it.
  auto& list = project_mrs_[std::string(project)];
  if (!merge_request.contains("iid")) merge_request["iid"] = list.size() + 1;
  if (!merge_request.contains("state")) merge_request["state"] = "opened";
  list.push_back(std::move(merge_request));
}

void FakeGitlab::add_pipeline(std::string_view project, json pipeline) {
  std::lock_guard lock(mutex_);
  pipelines_[std::string(project)].push_back(std::move(pipeline));
}

void FakeGitlab::add_job(std::string_view project, std::uint64_t pipeline_id, json job, std::string trace) {
  std::lock_guard lock(mutex_);
  // The trace has to be stored first: its key needs the job's id, and the job is moved away on the
  // next line.
  traces_[std::string(project) + "#" + job.value("id", json()).dump()] = std::move(trace);
  jobs_[std::string(project) + "#" + std::to_string(pipeline_id)].push_back(std::move(job));
}

void FakeGitlab::add_artifact(std::string_view project, std::uint64_t job_id, std::string_view path, std::string text) {
  std::lock_guard lock(mutex_);
  artifacts_[std::string(project) + "#" + std::to_string(job_id) + "/artifacts/" + std::string(path)] = std::move(text);
}

void FakeGitlab::stamp_label_events(std::string created_at) {
  std::lock_guard lock(mutex_);
  label_event_time_ = std::move(created_at);
}

void FakeGitlab::add_label_event(std::string_view project, std::uint64_t iid, json event) {
  std::lock_guard lock(mutex_);
  label_events_[std::string(project) + "#" + std::to_string(iid)].push_back(std::move(event));
}

void FakeGitlab::fault(std::string method, std::string route, Reply reply) {
  std::lock_guard lock(mutex_);
  // A fault answers each matching request until clear_fault removes it. Setting another for the
  // same method and route replaces it.
  faults_[std::move(method) + " " + std::move(route)] = std::move(reply);
}

void FakeGitlab::clear_fault(const std::string& method, const std::string& route) {
  std::lock_guard lock(mutex_);
  // Clears both kinds, the fault that prevents the work and the one that follows it.
  faults_.erase(method + " " + route);
  faults_after_.erase(method + " " + route);
}

void FakeGitlab::fault_after_applying(std::string method, std::string route, Reply reply) {
  std::lock_guard lock(mutex_);
  faults_after_[std::move(method) + " " + std::move(route)] = std::move(reply);
}

json FakeGitlab::listed_repos(const std::optional<std::string>& search) const {
  json list = json::array();
  // The name is the last part of the path: "group/app" gives "app". Without a slash rfind returns
  // npos, npos + 1 is 0, and the whole path is the name. The caller holds mutex_.
  for (const auto& repo : repos_)
    if (!search || repo.path.find(*search) != std::string::npos)
      list.push_back({{"path", repo.path}, {"default_branch", repo.default_branch}, {"name", repo.path.substr(repo.path.rfind('/') + 1)}});
  return list;
}

Reply FakeGitlab::portal(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string route = request.path.substr(std::string_view("/api/gitlab").size());
  const auto query = form_fields(request.query);
  if (request.method == "GET" && route == "/status") {
    if (status_) return json_reply(200, *status_);
    if (!connected_) return json_reply(200, {{"configured", true}, {"connected", false}, {"reconnect", false}});
    return json_reply(200, {{"configured", true}, {"connected", true}, {"gitlab_url", "https://gitlab.lab.test"},
                            {"username", "ann"}, {"scopes", {"api", "read_user"}}, {"reconnect", false}});
  }
  // Without a URL set by set_connect_url the answer has no "url" member at all, so a test can see
  // how a client copes with that.
  if (request.method == "GET" && route == "/connect")
    return json_reply(200, connect_url_.empty() ? json{{"expires_in", 600}} : json{{"url", connect_url_}, {"expires_in", 600}});
  if (request.method == "POST" && route == "/disconnect") {
    // disconnected_ stays true from here on, even if the test connects the account again: it
    // records that the call was made, while connected_ is the present state.
    disconnected_ = true;
    connected_ = false;
    return json_reply(200, {{"ok", true}});
  }
  // The routes above answer without a connection, since they are what a user needs to get one. All
  // below are refused until there is one.
  if (!connected_) return not_connected();
  if (request.method == "GET" && route == "/repos") return json_reply(200, {{"repos", listed_repos(query_value(query, "search"))}});
  if (request.method == "GET" && route == "/branches") {
    const auto repo = query_value(query, "repo");
    const auto search = query_value(query, "search");
    for (const auto& r : repos_) {
      if (!repo || r.path != *repo) continue;
      json list = json::array();
      for (const auto& b : r.branches)
        if (!search || b.find(*search) != std::string::npos) list.push_back({{"name", b}, {"default", b == r.default_branch}});
      return json_reply(200, {{"branches", list}});
    }
    return json_reply(404, {{"error", "no such project"}});
  }
  if (request.method == "GET" && route == "/merge-requests") {
    json list = json::array();
    // A request without `repo` yields none here, which equals no project, so it gets an empty list
    // and not an error.
    for (const auto& mr : merge_requests_)
      if (mr.project == query_value(query, "repo")) list.push_back(mr.record);
    return json_reply(200, {{"merge_requests", list}});
  }
  if (request.method == "POST" && route == "/merge-requests") return open_merge_request(request);
  if (request.method == "GET" && route == "/merge-request") return show_merge_request(query);
  return json_reply(404, {{"error", "no such GitLab route: " + route}});
}

Reply FakeGitlab::open_merge_request(const RecordedRequest& request) {
  const json body = json::parse(request.body);
  // Kept before the refusal and the duplicate check, so merge_request_bodies() counts the refused
  // and repeated attempts too.
  bodies_.push_back(body);
  if (refuse_times_ > 0) {
    --refuse_times_;
    return json_reply(refuse_status_, {{"error", "GitLab refused the merge request"}});
  }
  const std::string project = body.at("repo");
  const std::string branch = body.at("branch");
  // Asking again for a branch that already has a merge request returns the existing one with
  // `created` false and status 200, so a repeated call makes no second record.
  for (const auto& mr : merge_requests_)
    if (mr.project == project && mr.record["source_branch"] == branch)
      return json_reply(200, {{"created", false}, {"merge_request", mr.record}});
  // The size counts the records of all projects, so the first is 31 and the next 32, whichever
  // project it is for. Records are not removed, which keeps the numbers unique.
  const std::uint64_t iid = 30 + merge_requests_.size() + 1;
  json record{{"iid", iid},
              {"title", body.at("title")},
              {"source_branch", branch},
              {"author", "ann"},
              {"draft", body.value("draft", false)},
              {"web_url", "https://gitlab.lab.test/" + project + "/-/merge_requests/" + std::to_string(iid)},
              {"updated_at", "2026-12-19T10:00:00Z"}};
  if (body.contains("description")) record["description"] = body["description"];
  merge_requests_.push_back(MergeRequest{project, record, json::object()});
  return json_reply(201, {{"created", true}, {"merge_request", record}});
}

// The project has to match. Branch and number narrow the search just when they are given, and the
// first record that fits is shown.
Reply FakeGitlab::show_merge_request(const std::map<std::string, std::string>& query) {
  const auto repo = query_value(query, "repo");
  const auto branch = query_value(query, "branch");
  const auto iid = query_value(query, "iid");
  for (const auto& mr : merge_requests_) {
    if (mr.project != repo) continue;
    if (branch && mr.record["source_branch"] != *branch) continue;
    if (iid && std::to_string(mr.record["iid"].get<std::uint64_t>()) != *iid) continue;
    json answer{{"merge_request", mr.record}, {"state", "opened"}, {"merge_status", "can_be_merged"},
                {"pipeline", nullptr}, {"failed_jobs", json::array()}};
    // Members of the view replace the defaults of the same name, so a view of {"state": "merged"}
    // changes the state and leaves the other members as they are. It can add members as well.
    for (const auto& [key, value] : mr.view.items()) answer[key] = value;
    return json_reply(200, answer);
  }
  return json_reply(404, {{"error", "no open merge request for that branch"}});
}

// --- Members, issue links, closing merge requests and state events -------------------------

void FakeGitlab::add_member(std::string_view project, json member) {
  std::lock_guard lock(mutex_);
  // The id is written out as JSON, so the number 7 gives the key part "7", which is what the route
  // carries. An id given as text would keep its quotes and not be found.
  const std::string key = std::string(project) + "#" + member.value("id", json()).dump();
  members_[key] = std::move(member);
}

void FakeGitlab::add_issue_link(std::string_view project, std::uint64_t iid, json link) {
  std::lock_guard lock(mutex_);
  links_[std::string(project) + "#" + std::to_string(iid)].push_back(std::move(link));
}

void FakeGitlab::add_closed_by(std::string_view project, std::uint64_t iid, json merge_request) {
  std::lock_guard lock(mutex_);
  closed_by_[std::string(project) + "#" + std::to_string(iid)].push_back(std::move(merge_request));
}

void FakeGitlab::add_project_label(std::string_view project, json label) {
  std::lock_guard lock(mutex_);
  project_labels_[std::string(project)].push_back(std::move(label));
}

std::vector<json> FakeGitlab::project_labels(std::string_view project) const {
  std::lock_guard lock(mutex_);
  const auto found = project_labels_.find(std::string(project));
  return found == project_labels_.end() ? std::vector<json>{} : found->second;
}

void FakeGitlab::add_state_event(std::string_view project, std::uint64_t iid, json event) {
  std::lock_guard lock(mutex_);
  if (!event.contains("id")) event["id"] = next_state_event_id_++;
  state_events_[std::string(project) + "#" + std::to_string(iid)].push_back(std::move(event));
}

void FakeGitlab::record_state_event(const std::string& key, std::string_view state, const json& user) {
  state_events_[key].push_back({{"id", next_state_event_id_++}, {"state", state}, {"user", user},
                                {"created_at", "2026-12-28T10:00:00Z"}});
}

// Answers reads of project members and of an issue's links, closing merge requests and state
// events. Anything else gives none, and issue_route goes on with it.
std::optional<Reply> FakeGitlab::trust_route(const std::string& project, const std::string& route,
                                             const std::map<std::string, std::string>& query) {
  if (route.starts_with("/members/all/")) {
    auto member = members_.find(project + "#" + route.substr(13));
    if (member == members_.end()) return json_reply(404, {{"message", "404 Not found"}});
    return json_reply(200, member->second);
  }
  if (!route.starts_with("/issues/")) return std::nullopt;
  const std::string rest = route.substr(8);
  const auto cut = rest.find('/');
  if (cut == std::string::npos) return std::nullopt;
  const std::string key = project + "#" + rest.substr(0, cut);
  const std::string tail = rest.substr(cut);
  // The three lists follow one rule, so the tail just selects the map. Entries a test added are
  // served even if the issue is unknown, a known issue without entries gives an empty array, and
  // otherwise the answer is 404.
  const std::map<std::string, std::vector<json>>* lists = nullptr;
  if (tail == "/links") lists = &links_;
  else if (tail == "/closed_by") lists = &closed_by_;
  else if (tail == "/resource_state_events") lists = &state_events_;
  if (!lists) return std::nullopt;
  if (auto list = lists->find(key); list != lists->end()) return paged_reply(list->second, query);
  if (!issues_.contains(key)) return json_reply(404, {{"message", "404 Issue Not Found"}});
  return json_reply(200, json::array());
}

std::optional<Reply> FakeGitlab::label_route(const std::string& project, const std::string& route,
                                             const RecordedRequest& request) {
  auto& labels = project_labels_[project];
  // Names are compared exactly, including case, both when a label is read and when a new one is
  // checked against those the project has.
  const auto named = [&](const std::string& name) {
    return std::find_if(labels.begin(), labels.end(), [&](const json& label) { return label.value("name", "") == name; });
  };
  if (request.method == "GET" && route.starts_with("/labels/")) {
    const auto label = named(form_decode(route.substr(8)));
    if (label == labels.end()) return json_reply(404, {{"message", "404 Label Not Found"}});
    return json_reply(200, *label);
  }
  if (request.method == "POST" && route == "/labels") {
    json label = json::parse(request.body, nullptr, false);
    if (!label.is_object() || !label.contains("name") || !label["name"].is_string())
      return json_reply(400, {{"message", "name is missing"}});
    if (named(label["name"].get<std::string>()) != labels.end())
      return json_reply(409, {{"message", "Label already exists"}});
    // Stored as sent, so project_labels() returns the body's members unchanged. The name was
    // checked above to be text and not yet taken.
    labels.push_back(label);
    return json_reply(201, label);
  }
  return std::nullopt;
}

void FakeGitlab::add_user(json user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

void FakeGitlab::add_commit_merge_request(std::string_view project, std::string_view sha, json merge_request) {
  std::lock_guard lock(mutex_);
  commit_mrs_[std::string(project) + "@" + std::string(sha)].push_back(std::move(merge_request));
}

void FakeGitlab::serve_users() {
  server_.on("GET", "/api/v4/users", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!acting_user(r)) return json_reply(401, {{"message", "401 Unauthorized"}});
    const auto name = query_value(form_fields(r.query), "username");
    // Collects the accounts from all three places they can be set. One user may stand behind
    // several tokens, so equal records are listed once. Without a `username` the answer is an
    // empty list.
    std::vector<json> everyone = users_;
    if (!token_user_.is_null()) everyone.push_back(token_user_);
    for (const auto& [token, user] : tokens_) everyone.push_back(user);
    json found = json::array();
    for (const json& user : everyone)
      if (name && user.value("username", json()) == *name &&
          std::none_of(found.begin(), found.end(), [&](const json& f) { return f == user; }))
        found.push_back(user);
    return json_reply(200, found);
  });
  // One account by its id, as GitLab shows it to a member of the instance.
  server_.on_prefix("GET", "/api/v4/users/", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!acting_user(r)) return json_reply(401, {{"message", "401 Unauthorized"}});
    const std::string id = r.path.substr(std::string_view("/api/v4/users/").size());
    std::vector<json> everyone = users_;
    for (const auto& [token, user] : tokens_) everyone.push_back(user);
    for (const json& user : everyone)
      if (user.value("id", json()).dump() == id) return json_reply(200, user);
    return json_reply(404, {{"message", "404 User Not Found"}});
  });
}

std::optional<Reply> FakeGitlab::commit_route(const std::string& project, const std::string& route) {
  constexpr std::string_view kPrefix = "/repository/commits/";
  constexpr std::string_view kSuffix = "/merge_requests";
  if (!route.starts_with(kPrefix) || !route.ends_with(kSuffix)) return std::nullopt;
  const std::string sha = route.substr(kPrefix.size(), route.size() - kPrefix.size() - kSuffix.size());
  auto it = commit_mrs_.find(project + "@" + sha);
  // A commit without merge requests, known or not, gets an empty list and not 404.
  return json_reply(200, it == commit_mrs_.end() ? json::array() : json(it->second));
}

void FakeGitlab::add_commit(std::string_view project, json commit) {
  std::lock_guard lock(mutex_);
  // An empty status list marks the commit as known: reading its statuses then gives an empty
  // array, while an unknown commit gives 404. try_emplace leaves statuses alone that were added
  // before the commit was.
  if (commit.contains("id") && commit["id"].is_string())
    statuses_.try_emplace(std::string(project) + "#" + commit["id"].get<std::string>());
  commits_[std::string(project)].push_back(std::move(commit));
}

void FakeGitlab::add_commit_status(std::string_view project, std::string_view sha, json status) {
  std::lock_guard lock(mutex_);
  statuses_[std::string(project) + "#" + std::string(sha)].push_back(std::move(status));
}

std::vector<json> FakeGitlab::commit_statuses(std::string_view project, std::string_view sha) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(std::string(project) + "#" + std::string(sha));
  return it == statuses_.end() ? std::vector<json>{} : it->second;
}

void FakeGitlab::set_merge_request_changes(std::string_view project, std::uint64_t iid, json changes) {
  std::lock_guard lock(mutex_);
  mr_changes_[std::string(project) + "#" + std::to_string(iid)] = std::move(changes);
}

std::vector<std::string> FakeGitlab::merge_request_notes(std::string_view project, std::uint64_t iid) const {
  std::lock_guard lock(mutex_);
  auto it = mr_notes_.find(std::string(project) + "#" + std::to_string(iid));
  return it == mr_notes_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<Reply> FakeGitlab::delivery_route(const std::string& project, const std::string& route,
                                                const RecordedRequest& request) {
  const auto query = form_fields(request.query);
  const json not_found = {{"message", "404 Not found"}};
  if (request.method == "GET" && route == "/repository/commits") {
    json list = json::array();
    // Lists the first `per_page` commits from the front, where a revert on main is also inserted.
    // No `page` is read here.
    const std::size_t per_page = std::stoul(query_value(query, "per_page").value_or("20"));
    for (const json& commit : commits_[project])
      if (list.size() < per_page) list.push_back(commit);
    return json_reply(200, list);
  }
  constexpr std::string_view kCommits = "/repository/commits/";
  if (request.method == "GET" && route.starts_with(kCommits) && route.ends_with("/statuses")) {
    // 9 is the length of "/statuses": "/repository/commits/abc/statuses" leaves "abc".
    const std::string sha = form_decode(route.substr(kCommits.size(), route.size() - kCommits.size() - 9));
    auto it = statuses_.find(project + "#" + sha);
    if (it == statuses_.end()) return json_reply(404, not_found);
    json list = json::array();
    const auto name = query_value(query, "name");
    for (const json& status : it->second)
      if (!name || status.value("name", "") == *name) list.push_back(status);
    return json_reply(200, list);
  }
  if (request.method == "POST" && route.starts_with("/statuses/")) {
    // A status can be posted just for a commit made known by add_commit or add_commit_status.
    auto it = statuses_.find(project + "#" + form_decode(route.substr(10)));
    if (it == statuses_.end()) return json_reply(404, not_found);
    json status = json::parse(request.body, nullptr, false);
    if (!status.is_object()) return json_reply(400, {{"message", "400 Bad request"}});
    // GitLab takes the value as "state" when it is written and shows it as "status" when read, so
    // it is copied across for later reads.
    status["status"] = status.value("state", "");
    status["author"] = acting_user(request).value_or(json::object());
    it->second.push_back(status);
    return json_reply(201, status);
  }
  if (!route.starts_with("/merge_requests/")) return std::nullopt;
  // "/merge_requests/7/changes" gives the number "7" and the tail "/changes". Without a further
  // slash the number is all of `rest` and the tail is empty.
  const std::string rest = route.substr(16);
  const std::string iid = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(iid.size());
  const std::string key = project + "#" + iid;
  if (request.method == "GET" && tail == "/changes") {
    auto it = mr_changes_.find(key);
    if (it == mr_changes_.end()) return json_reply(404, not_found);
    return json_reply(200, it->second);
  }
  if (request.method == "POST" && tail == "/notes") {
    const json note = json::parse(request.body, nullptr, false);
    // Reached when keep_posted_notes was not called, since gate_write_route takes the request
    // otherwise. The text goes to merge_request_notes() alone and does not show up when the client
    // reads the notes. The id is the count of notes on this merge request.
    mr_notes_[key].push_back(note.is_object() ? note.value("body", "") : "");
    return json_reply(201, {{"id", mr_notes_[key].size()}, {"body", mr_notes_[key].back()}});
  }
  if (request.method == "PUT" && tail.empty()) {
    const json change = json::parse(request.body, nullptr, false);
    for (json& mr : project_mrs_[project]) {
      if (mr.value("iid", json()).dump() != iid) continue;
      // Closing is the one change applied. Other members of the body are passed over, and the
      // record is answered as it is.
      if (change.is_object() && change.value("state_event", "") == "close") mr["state"] = "closed";
      return json_reply(200, mr);
    }
    return json_reply(404, not_found);
  }
  return std::nullopt;
}

std::uint64_t FakeGitlab::add_merge_request_note(std::string_view project, std::uint64_t iid, nlohmann::json note) {
  std::lock_guard lock(mutex_);
  if (!note.contains("id")) note["id"] = next_note_id_++;
  if (!note.contains("system")) note["system"] = false;
  // These are the notes a client reads back through review_route. merge_request_notes() shows a
  // different list, that of the texts clients posted.
  review_notes_[std::string(project) + "#" + std::to_string(iid)].push_back(note);
  return note["id"].is_number_unsigned() ? note["id"].get<std::uint64_t>() : 0;
}

std::optional<Reply> FakeGitlab::review_route(const std::string& project, const std::string& route,
                                              const RecordedRequest& request) {
  if (request.method != "GET" || !route.starts_with("/merge_requests/") || !route.ends_with("/notes")) return std::nullopt;
  // Cuts "/merge_requests/" (16) and "/notes" (6) off, so "/merge_requests/7/notes" leaves "7". A
  // merge request without notes, or an unknown one, gives an empty list.
  const std::string iid = route.substr(16, route.size() - 16 - 6);
  const auto it = review_notes_.find(project + "#" + iid);
  const auto query = form_fields(request.query);
  std::vector<nlohmann::json> list = it == review_notes_.end() ? std::vector<nlohmann::json>{} : it->second;
  // Notes are kept in the order they were added. The list is a copy, so turning it round for
  // "desc" does not touch the stored one, and it has to happen before paging so that page 1 holds
  // the newest.
  if (query_value(query, "sort") == std::optional<std::string>("desc")) std::reverse(list.begin(), list.end());
  if (query_value(query, "page")) return paged_reply(list, query);
  if (auto per_page = query_value(query, "per_page"); per_page && list.size() > std::stoul(*per_page))
    list.resize(std::stoul(*per_page));
  return json_reply(200, nlohmann::json(list));
}

// --- The merge gate's reads of one merge request -------------------------------------------

void FakeGitlab::set_merge_request_part(std::string_view project, std::uint64_t iid, std::string part, json answer) {
  std::lock_guard lock(mutex_);
  // `part` starts with its slash, so the key reads like "group/app#7/diffs". gate_route looks up
  // the parts "/diffs" and "/commits".
  gate_mr_parts_[std::string(project) + "#" + std::to_string(iid) + part] = std::move(answer);
}

void FakeGitlab::set_project_answer(std::string_view project, std::string route, std::string query, json answer) {
  std::lock_guard lock(mutex_);
  // The query is given in plain form, such as "refs[]=a&refs[]=b", because gate_route decodes the
  // sent one before comparing. The order of the parameters counts, and a route without a query has
  // an empty one.
  gate_answers_[std::string(project) + "#" + route + "?" + query] = std::move(answer);
}

std::optional<Reply> FakeGitlab::gate_route(const std::string& project, const std::string& route,
                                            const RecordedRequest& request) {
  if (request.method != "GET") return std::nullopt;
  // An answer set by a test goes before the real repository, so a test can override a single
  // comparison. Routes that an earlier method in answer() serves do not get here.
  if (auto it = gate_answers_.find(project + "#" + route + "?" + form_decode(request.query)); it != gate_answers_.end())
    return json_reply(200, it->second);
  if (auto repository = repositories_.find(project);
      repository != repositories_.end() && (route == "/repository/merge_base" || route == "/repository/compare"))
    return git_route(repository->second, route, request.query);
  if (!route.starts_with("/merge_requests/")) return std::nullopt;
  const std::string rest = route.substr(16);
  const std::string iid = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(iid.size());
  const std::string key = project + "#" + iid;
  if (tail == "/diffs" || tail == "/commits") {
    auto it = gate_mr_parts_.find(key + tail);
    if (it == gate_mr_parts_.end()) return json_reply(404, {{"message", "404 Not found"}});
    return json_reply(200, it->second);
  }
  return std::nullopt;
}

// Answers merge_base and compare by running git on the repository that serve_repository was given,
// so the replies agree with what a client can fetch and push there.
std::optional<Reply> FakeGitlab::git_route(const std::filesystem::path& bare, const std::string& route,
                                          const std::string& query) {
  const Reply unknown = json_reply(404, {{"message", "404 Commit Not Found"}});
  if (route == "/repository/merge_base") {
    const auto refs = query_values(query, "refs[]");
    if (refs.size() != 2) return json_reply(400, {{"message", "Provide exactly two refs"}});
    // git ends its output with a newline, which is stripped below so that the id compares equal to
    // the ones clients know.
    auto base = git_on(bare, {"merge-base", refs[0], refs[1]});
    if (!base) return unknown;
    while (base->ends_with('\n')) base->pop_back();
    return json_reply(200, {{"id", *base}, {"short_id", base->substr(0, 8)}});
  }
  const auto from = query_values(query, "from");
  const auto to = query_values(query, "to");
  if (from.size() != 1 || to.size() != 1) return json_reply(400, {{"message", "from and to are required"}});
  // -M makes git report renames, which compare_diffs reads from the "rename from" and "rename to"
  // lines, and the two --no options keep colours and outside diff tools out of the text it parses.
  // The diff runs straight from one tree to the other, so a caller who wants the changes since a
  // branch point passes the merge base as `from`.
  const auto patch = git_on(bare, {"diff", "--no-color", "--no-ext-diff", "-M", "--full-index", from[0], to[0]});
  // `to` may be a branch name or a tag. The suffix resolves it to the id of the commit and fails
  // for anything that is not one.
  const auto head = git_on(bare, {"rev-parse", "--verify", to[0] + "^{commit}"});
  if (!patch || !head) return unknown;
  std::string id = *head;
  while (id.ends_with('\n')) id.pop_back();
  return json_reply(200, {{"commit", {{"id", id}}},
                          {"commits", json::array()},
                          {"diffs", compare_diffs(*patch)},
                          {"compare_timeout", false},
                          {"compare_same_ref", from[0] == to[0]}});
}

// --- The merging gate's writes ----------------------------------------------------------

void FakeGitlab::keep_posted_notes(std::string created_at) {
  std::lock_guard lock(mutex_);
  // From now on a posted merge request note is also shown to readers, with this time, and a merge
  // records the same time as `merged_at`.
  posted_note_time_ = std::move(created_at);
}

void FakeGitlab::set_rebase_result(std::string_view project, std::uint64_t iid, std::string head, int reads_in_progress) {
  std::lock_guard lock(mutex_);
  // After a rebase request, the first `reads_in_progress` reads of the merge request still show it
  // running. The read after those shows `head` as the new sha.
  rebase_results_[std::string(project) + "#" + std::to_string(iid)] = {std::move(head), reads_in_progress};
}

std::vector<json> FakeGitlab::merge_puts(std::string_view project, std::uint64_t iid) const {
  std::lock_guard lock(mutex_);
  auto it = merge_puts_.find(std::string(project) + "#" + std::to_string(iid));
  return it == merge_puts_.end() ? std::vector<json>{} : it->second;
}

void FakeGitlab::refuse_revert_on_main(Reply reply) {
  std::lock_guard lock(mutex_);
  main_revert_refusal_ = std::move(reply);
}

std::vector<std::string> FakeGitlab::revert_writes(std::string_view project) const {
  std::lock_guard lock(mutex_);
  auto it = revert_writes_.find(std::string(project));
  return it == revert_writes_.end() ? std::vector<std::string>{} : it->second;
}

// Serves the writes of the merging gate (reverts, branches, new merge requests, job retries,
// notes, merges and rebases) and the two reads that depend on them or on a scope. Anything else
// returns none and goes on down the chain in answer().
std::optional<Reply> FakeGitlab::gate_write_route(const std::string& project, const std::string& route,
                                                  const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  // Reads a text member of the body, or an empty text when the member is missing or the body is no
  // JSON object, as with a GET.
  auto text = [&](const char* key) { return body.is_object() ? body.value(key, std::string()) : std::string(); };
  constexpr std::string_view kCommits = "/repository/commits/";
  if (request.method == "POST" && route.starts_with(kCommits) && route.ends_with("/revert")) {
    // Recorded before the refusal below, so revert_writes() shows the refused attempt on main
    // followed by what the client tried next.
    revert_writes_[project].push_back("POST " + route + " " + text("branch"));
    const std::string sha = form_decode(route.substr(kCommits.size(), route.size() - kCommits.size() - 7));
    if (text("branch") == "main" && main_revert_refusal_) return *main_revert_refusal_;
    // The revert goes to the front because delivery_route lists commits from there, newest first.
    // Its message carries git's own sentence, for example "This reverts commit abc.", by which a
    // reader can tell what was undone. A revert on another branch leaves the commit list alone.
    if (text("branch") == "main")
      commits_[project].insert(commits_[project].begin(),
                               json{{"id", "revert-" + sha}, {"message", "Revert change\n\nThis reverts commit " + sha + "."}});
    return json_reply(201, {{"id", "revert-" + sha}});
  }
  if (request.method == "POST" && route == "/repository/branches") {
    revert_writes_[project].push_back("POST " + route + " " + text("branch"));
    // insert() reports false for a name this project has already been given, which becomes the 400
    // of an existing branch.
    if (!made_branches_.insert(project + "#" + text("branch")).second)
      return json_reply(400, {{"message", "Branch already exists"}});
    return json_reply(201, {{"name", text("branch")}});
  }
  if (request.method == "POST" && route == "/merge_requests") {
    revert_writes_[project].push_back("POST " + route + " " + text("source_branch"));
    json mr = body;
    std::uint64_t iid = 1;
    // One past the project's highest number, so a merge request a test added as 7 is followed by
    // 8.
    for (const auto& m : project_mrs_[project]) iid = std::max<std::uint64_t>(iid, m.value("iid", std::uint64_t{0}) + 1);
    mr["iid"] = iid;
    mr["state"] = "opened";
    mr["author"] = acting_user(request).value_or(json::object());
    mr["web_url"] = "https://gitlab.lab.test/" + project + "/-/merge_requests/" + std::to_string(iid);
    project_mrs_[project].push_back(mr);
    return json_reply(201, mr);
  }
  if (request.method == "POST" && route.starts_with("/jobs/") && route.ends_with("/retry")) {
    // The retry is just recorded. The job keeps its status, and a test that wants another outcome
    // adds it itself.
    revert_writes_[project].push_back("POST " + route);
    return json_reply(201, {{"status", "pending"}});
  }
  // The general job list in issue_route knows no scope, so this request has to be answered here,
  // before it. Without the scope the route falls through to that list.
  if (request.method == "GET" && route.starts_with("/pipelines/") && route.ends_with("/jobs") &&
      query_value(form_fields(request.query), "scope[]") == std::optional<std::string>("failed")) {
    json failed = json::array();
    for (const auto& job : jobs_[project + "#" + route.substr(11, route.size() - 11 - 5)])
      if (job.value("status", "") == "failed") failed.push_back(job);
    return json_reply(200, failed);
  }
  if (!route.starts_with("/merge_requests/")) return std::nullopt;
  const std::string rest = route.substr(16);
  const std::string iid = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(iid.size());
  const std::string key = project + "#" + iid;
  // Points into the project's list and stays null for an unknown number. Nothing below adds to
  // that list, so the pointer remains valid to the end of the method.
  json* mr = nullptr;
  for (json& m : project_mrs_[project])
    if (m.value("iid", json()).dump() == iid) mr = &m;
  // Comes before the check for a known merge request, so notes are kept for one that was not added
  // too. The text goes to merge_request_notes() and the full record to the list review_route
  // reads, so a client finds its own note again.
  if (request.method == "POST" && tail == "/notes" && posted_note_time_) {
    mr_notes_[key].push_back(text("body"));
    json kept = {{"id", next_note_id_++}, {"body", text("body")}, {"system", false},
                 {"author", acting_user(request).value_or(json::object())}, {"created_at", *posted_note_time_}};
    review_notes_[key].push_back(kept);
    return json_reply(201, kept);
  }
  if (!mr) return std::nullopt;
  if (request.method == "PUT" && tail == "/merge") {
    // Recorded before any check, so merge_puts() holds the refused attempts as well.
    merge_puts_[key].push_back(body);
    // Asking to merge later just sets the flag: the merge request stays open, and neither its
    // state nor the sha is checked.
    if (body.is_object() && body.value("merge_when_pipeline_succeeds", false)) {
      (*mr)["merge_when_pipeline_succeeds"] = true;
      return json_reply(200, *mr);
    }
    // A merge request that is merged or closed cannot be merged again. This check goes before the
    // sha, so a repeated merge gets 405 whatever sha it names.
    if (mr->value("state", "opened") != "opened") return json_reply(405, {{"message", "405 Method Not Allowed"}});
    // The caller has to name the head it looked at. If the branch moved on, for example through a
    // rebase that set a new sha, the old one gives 409 and nothing is merged.
    if (!body.is_object() || body.value("sha", json()) != mr->value("sha", json()))
      return json_reply(409, {{"message", "SHA does not match HEAD of source branch"}});
    (*mr)["state"] = "merged";
    (*mr)["merged_by"] = acting_user(request).value_or(json::object());
    (*mr)["merge_commit_sha"] = "merge-" + mr->value("sha", "");
    if (posted_note_time_) (*mr)["merged_at"] = *posted_note_time_;
    return json_reply(200, *mr);
  }
  if (request.method == "PUT" && tail == "/rebase") {
    // The rebase is just marked as running and the sha stays as it was. Reads of the merge request
    // move it forward, below.
    rebasing_.insert(key);
    return json_reply(202, {{"rebase_in_progress", true}});
  }
  if (request.method == "GET" && tail.empty() && rebasing_.contains(key)) {
    auto result = rebase_results_.find(key);
    // With a count of 2 the first and second read show the rebase running, and the third finds 0
    // and finishes it. The flag is put on a copy, so the stored record does not show it elsewhere,
    // such as in lists. The count stays used up: a second rebase ends on its first read unless
    // set_rebase_result is called again.
    if (result != rebase_results_.end() && result->second.second > 0) {
      --result->second.second;
      json shown = *mr;
      shown["rebase_in_progress"] = true;
      return json_reply(200, shown);
    }
    rebasing_.erase(key);
    // Without a result set by the test the rebase ends on the first read and leaves the sha
    // unchanged, as when there was nothing to rebase.
    if (result != rebase_results_.end()) (*mr)["sha"] = result->second.first;
    (*mr)["rebase_in_progress"] = false;
    return json_reply(200, *mr);
  }
  return std::nullopt;
}

}  // namespace tavrel::testing
