#!/usr/bin/env python3
"""Keeps five faults closed where every road goes through one place.

refusals  A failure's message taken from a peer's words (a portal's "error" or "message" text) is
          put on one line (`one_line`) where it is taken: the failure's human form keeps the lines of
          the program's own messages (a usage text), so a line break there would print a next step
          or a request id of the peer's own. A message set whole from a text read out of an answer
          (`message = *words;`, `message = value->get<std::string>();`) is a finding.
answers   An HTTP answer's body is read as JSON by `answer_json` (cli/src/base/http/answer_json.hpp),
          which tells a body that is not JSON (a sign-in page, a proxy's page, a body cut short)
          from an empty one, or by the portal's and GitLab's readers above it. A call site that
          parses a body itself, or reads one through `json_or_null`, takes "not JSON" for
          "nothing". The sites that do so on purpose are listed below with the reason.
git       Every child is started in process_posix.cpp or process_win.cpp, where its environment
          gets git's stall limit and ssh keep-alive (cli/src/base/host/git_child_env.hpp): the one
          limit, set in one place. No other code sets `http.lowSpeed*`, and no git run is left
          without a time limit (`kNoTimeLimit`): `git_transfer_limit()` bounds it in unattended
          passes.
threads   Every thread of both programs starts through the guarded starter
          (cli/src/base/host/guarded_thread.hpp: `guarded_thread`, `start_guarded_thread`,
          `detach_guarded_thread`, `start_async_task`; a listener through `start_guarded_acceptor`
          and `start_counted_relay` on it), which catches, records and ends what one unit of work
          throws, alone. A thread made, let go or handed work anywhere else is a finding.
starts    A message about a program that could not be started ends with the system's reason,
          read through `StartReason` (cli/src/base/host/start_failure.hpp), which the runners of
          both platforms fill where the start fails. A call site that puts fixed words in its
          place ("it could not be started", a made-up "No such file or directory") hides why.
          The messages whose own wording is fixed words, with no reason, are listed below.
clock     A restart's or a cap's time ("author_restarted", "restart_capped") is read only through
          `issue_event_times` (cli/src/services/dispatch_journal/dispatch_journal.cpp), which dates one
          written ahead of the clock by when a pass first saw it; other code names them only to write
          one (`issue_event(`) or to pass over them.
incident  Whether an issue is the loop's "main is red" incident is asked of `is_loop_red_main_incident`
          (cli/src/services/loop_gitlab/loop_records.cpp), which takes only the oldest open one:
          every author holds the bot's token and can file a look-alike. `is_red_main_incident`, the
          look alone, stands only there and in the pause step, which picks the oldest itself.
sshpaths  A file's path in an ssh option or configuration line, or after ssh's "-i" or "-S", is
          written by `SshPath` (cli/src/base/git/tool_failure.hpp), which ssh reads back as the
          path: an option's name or one of those words continued by a value made any other way is
          a finding.
opens     A web address goes to the person's browser (xdg-open, open, rundll32's URL handler)
          only where `is_web_address_to_open` (cli/src/base/host/browser.hpp) judged it: http(s),
          no blank, and its host alone before the path, so that a user or password there (a
          credential for the browser and the site, on the opener's command line, or a name that
          reads as the host it is not) is never opened. A source that names an opener and does not
          ask it is a finding. The desktop's openers (the system's default handler: GIO's, GTK's,
          the shell's ShellExecute and the Windows form's `shell_open` round it) take an address
          only where `address_to_open` (desktop/src/core/checks.hpp) judged it: each is called in a
          function that asks it, or in one listed below with what it opens, so a second opener in
          a source that judges elsewhere is a finding too.
traces    A CI job's log is read only by `read_job_log` (cli/src/services/loop_gitlab/ci_jobs.hpp),
          which cuts it to an excerpt without the credentials a job printed (an address's
          user-info, a secret query value, GitLab tokens) before the loop quotes it to an agent or
          in a note. Another reading of "jobs/{}/trace" is a finding; the watch that takes only
          the failing tests' names from it is listed below.
usage     A command line that the parser let through but a family's reader refuses is a usage
          error made by `usage_error` (cli/src/base/context/usage.hpp), which gives it the hint
          every usage error has; a bare exit code 2 with the parser's wording loses it.
services  A development service's process is made by `service_child` (its line through the
          platform's shell, behind mise) only where a guarded Python service cannot come through:
          a Python service runs as its verified interpreter, made by `python_service_child`
          (cli/src/dev/run/service_command.hpp). The call sites of `service_child` are listed
          below with the reason. The last lines such a run quotes are kept by
          `remember_recent_lines`, and how its process ended is worded by `child_end_text`
          (cli/src/services/dev_run/dev_output.hpp: a negative Windows status in hex).
guest     A development run's call into the local VM's guest goes through `TimedGuest`
          (cli/src/services/site/guest_timing.hpp), which times it into the phase's log, an
          unanswered call too, so that the phase's "dev.guest" records leave none out. The calls
          that are no step of a run's phase are listed below with the reason. (A script that opens
          or closes SQL Server's port, `vm db`'s too, is a `SqlPortScript`, which only the timed
          road runs.)
transcripts  The agents' transcripts (hundreds of megabytes a working agent) are judged for usage
          limits through one `UsageLimitReading` (cli/src/services/agent_transcripts/usage_limit.hpp)
          a dispatcher pass makes and hands to every step that asks (the authors' quota check, the
          vendors' limits), which reads each agent's transcripts once. A reading made anywhere else
          reads them all again.
          Where a run's transcripts lie is told by `TranscriptPlaces`
          (cli/src/services/connect_shared/run_homes.hpp), the run's own HOME first: a reader that
          takes the loop's CLAUDE_CONFIG_DIR or CODEX_HOME itself misses every author given a HOME.
ssh       The device's own SSH folder (its key for the lab) is named by `device_ssh_folder`
          (cli/src/base/host/folders.hpp), which the judge of a tool call's paths refuses as one
          of the program's folders: a ".ssh" / "tavrel" spelt elsewhere is a folder it may not know.
          What the readers of those files take from them is read by `AgentFileLines`, each value
          (a tool's output held in a line too) by `agent_line_json`
          (cli/src/services/connect_shared/agent_lines.hpp), within a line's cap, the JSON
          budget and a span (a head, a tail, a pass's budget), from the files the places' listings
          found: another line or JSON reader there lets a file an agent wrote cost the loop far
          more than its bytes, and another walk of the folders follows the links an agent put in
          its run's HOME.
input     A hypervisor program or a watch's program that took only part of its standard input has
          not answered it: the runs that feed one (`SystemVmRunner::run`, `run_watch_command`) set
          `input_must_arrive`, so the runner gives no record for it. A run with input in those
          folders that does not set it is listed below with the reason.
segments  A value the fleet's commands put into a portal address is encoded by the segment
          rule: in its path through `request_path`, in its query by `percent_encode_strict`
          (cli/src/base/text/percent.hpp): only letters, digits, "-", "." and "_" stay.
          `percent_encode` keeps "~" too, another address text.
programs  A program the desktop starts for the person (an editor, a database tool) is started by
          `start_program` (desktop/src/ops/person_program.hpp), which names the program in a failed
          start's message, with the system's reason, and logs the start. The other detached
          starts, each with its own wording, are listed below.
locks     A lock between runs is the kernel's lock on an open file (`try_lock_file`,
          `wait_lock_file`, cli/src/base/store/state_file.hpp), which goes with its holder however
          it ends. A lock that is a file made only when none is there (`write_new_state_file`)
          stays when its holder is killed and keeps every later run out for good. The one kept is
          git's own "<file>.lock", which every git writer honours, held only from its making to
          its rename over the file, no program run between (cli/src/setup/git_setup.cpp).
lines     A line the desktop reads of a `tavrel` run is a `records::JsonLine`, whose value only
          `read_json_line` (cli/src/base/records/json_line.hpp) gives, counted against the budget
          before it is built. Its bytes are given up as words (`into_words`) only where an answer
          may be plain text: the version answer, read again line by line through the runner.
          A renderer of a peer's answer as human lines (`PEER_LINE_RENDERERS`) puts each of its
          texts into a line only through `one_line` (or a padded cell, or a guest's quoted word):
          a line break in one would start a line that reads as the program's own ("next: ...").
          A text kept whole, or never shown, says why with `// peer-text-ok: <why>`. A change's
          word (`said_text()`) built into a line anywhere goes through `one_line` as well.
tabs      A herdr tab or workspace is closed only where the loop knows whose it is: a reviewer's tab
          by `close_agent_tab` (cli/src/issues/review/review_cleanup.cpp), which closes it only while
          herdr lists that reviewer in it, and an agent's tab or workspace by `close_and_reap`
          (cli/src/issues/core/agent_processes_herdr.cpp), given the ids herdr lists now. An id
          kept from earlier outlives its tab, and herdr may give it to someone else's; a close
          written anywhere else, its noun in any expression or its "close" added to the words
          later, or a second close in an owner's file, is a finding.
catalogue The desktop asks the program for its command catalogue only through `ask_cli_catalogue`
          (desktop/src/core/cli_version.hpp), the one question with its 120-second limit.
watches   A program started detached and then watched for a while is watched through the handle
          `start_detached` gives (`DetachedProgram`, cli/src/base/host/command_runner.hpp), which
          asks about that start alone. Code that lets go of its start (`spawn_detached`) and then
          waits can only ask about programs by name, and so about another program, or about none
          once a launcher hands over to one of another name.
records   A record the issue loop reads strictly (its stages, its GitLab and journal services, the
          intake records in Vault, the kit's execution records) refuses a member it does not list:
          every `ObjectReader` opened there calls `deny_unknown()` before it finishes. A reader that ignores
          unknown members takes a record someone added to, or misspelt, as the record it names.
runs      A portal's agent-run answer is read by `read_portal_agent_run(_list)` only in
          `request_run_record` (cli/src/agent_runs/agent_runs_run.cpp), which also refuses an answer
          whose text gives a member twice: the decoded value keeps the last one and reads.
agents    An outside agent program (a sign-in probe, opencode, hermes) may hang, wait for input or
          leave a child holding its output: the agents family runs one only through
          `run_agent_program` (cli/src/agents/signed_in.hpp), which drops its input and standard
          error and ends the whole run, all it started included, at its limit. A run of another
          kind there (`RunRequest`, `run_program`, `run_with_timeout`, `run_with_input`) goes round it;
          the person's own sign-in in a terminal (`run_attached_status`) is not one.
folders   A run's bot folder, HOME and TMPDIR are named by `run_folder_name` and placed by
          `resolve_issue_bot_path`, `resolve_reviewer_bot_path` (cli/src/issues/core/issues_ground.hpp)
          and `run_folders_root` (cli/src/services/connect_shared/run_homes.hpp),
          whose one name per project no other project's path gives: a name built by hand ("/" as
          "_") gives "a/b_c" and "a_b/c" one folder, and so each other's credentials.
settings  A number setting read from the environment is read by `read_number_setting` (or
          `number_setting_or`, cli/src/base/host/env.hpp), which keeps its bounds and takes a value
          past the longest wait as that wait, so that none wraps. A call site that parses a
          variable's value itself is listed below with the reason.
paths     A list of paths read from git's output (`ls-tree`, `ls-files`, `diff-tree`, `--name-only`,
          `--name-status`, `--numstat`, `--stat`, `--raw`, `status --porcelain`, `grep -l`/`-c`) is
          read with `-z` by `run_git_paths` (cli/src/base/git/git.hpp), which gives each path as
          its bytes: without it git writes a name with a byte above 0x7F, a `"`, a backslash or a
          line break C-quoted, and `caf\303\251/Cargo.lock` is no lockfile. A run that lists
          paths another way is listed below: it reads each quoted path back through
          `read_git_path`/`take_git_path`, or uses no path of the output. A diff header's file
          ("+++ b/<path>", "--- a/<path>") is read by `diff_header_path` (cli/src/check/moves.hpp)
          alone: a header taken by its "b/" prefix misses every quoted name.
links     A look at a path itself, a link not followed, asks `link_status` (or `is_link_or_junction`,
          `is_real_directory`, `is_real_file`: cli/src/base/host/file_identity.hpp), which reads a
          Windows junction as a link. The standard library's `symlink_status` and `is_symlink`
          follow junctions there, so a check made with them lets one through. A tree is removed
          by `remove_tree`, which removes a link or junction as itself: the library's
          `remove_all` walks through a junction there and empties the folder it names. Only
          file_identity's own forms call them.
members   A member read with a default of its own type (a flag, a text, a number) is read by
          `member_or` (cli/src/base/records/json.hpp), which gives the default when the member is
          of another type. The library's `value(key, default)` throws then: a `"system": null` in
          a peer's note ends the whole command with an internal error. A default that is itself
          a JSON value (`json()`, `nullptr`) takes any member and stays.
changes   A change sent to the portal (POST, PUT, PATCH, DELETE) goes through the change road
          (cli/src/services/portal/portal_change.hpp): its method is a `ChangeMethod`, never a
          text, and its 2xx answer is read through `ChangeAnswer` with the member that says the
          change was made, as no body where the command allows none, decoded as its record, shown
          whole only when it says something, or not read at all where nothing of it is shown. A
          read is a `PortalRead` (a GET, or a POST that changes nothing), so no wrapper of a family
          sends both. A request its command sends on a client of its own is an `OwnClientChange`:
          only it and the event stream may add the portal's credential (`PortalAuthorization`),
          which no other code can make; a request that puts the person's or the machine's portal
          token into a credential by hand is listed below with why. The plain request (`send_portal_request`, `_answer`,
          `_any`, `_once`) takes only a `PortalMethod`, which the read road and the change road
          alone make, so a change sent by it does not compile; this rule is the fallback: no code
          but those roads calls it.
checkouts A file a development run puts into a person's checkout, where a coding agent may change
          any folder at any moment, is written by `write_checkout_file`
          (cli/src/services/dev_run/written_files.hpp) after `look_at_checkout_file`, which hold
          the checkout's folders open from the look to the write (`HeldFolder`,
          cli/src/base/store/held_folder.hpp): inside the checkout, no link followed, only the
          runs' own file replaced, an absent one made as a new file. Its other folders that
          someone else can change (a skills folder, an environment's folder, git's exclusions) are
          written through a `HeldFolder` too, and so is a lock file a run takes there (the install
          lock beside node_modules: `HeldFolder::try_lock_file`). A write, a folder made, a link
          made, a removal, a rename, a change of size or mode, a lock file taken or a file opened
          for writing in the development runs, the services that take a checkout path, the writer
          of a run's agent files (and of their removal), of a fix worktree's context file or of
          the agents' skills is listed below with where it writes; none of them enters a held
          folder through a link (`folder_following_link`, which is the readers' alone).
sends     Files of a person's checkout go into the VM's guest through `send_checkout_files`
          (cli/src/dev/site/guest_send.hpp), which reads each through the checkout's folders held
          (no link followed, a regular file only) into a folder of the run's own and sends that:
          the guest channel's `send_files` packs by path, so a file or a folder on its way swapped
          for a link after the listing would take what it names into the guest. The other sends,
          of a folder the program made itself, are listed below with the reason. Likewise a tar
          of this computer's that packs the files of a checkout (`push`) packs a `StagedCopy`
          (cli/src/base/store/staged_copy.hpp) of them: a source that starts tar to pack (`-c`)
          and makes no such copy is a finding, but the guest channel's, which packs the folder its
          callers hand it.
scans     A secret scan of an agent's checkout (gitleaks, before its work is pushed) goes by the
          rules `scan_rules` (cli/src/work/worktree_archive.cpp) names: the main checkout's
          configuration and ignored findings, or gitleaks's defaults. Left to itself gitleaks reads
          a `.gitleaks.toml` of the folder it scans and a `.gitleaksignore` of the folder it runs
          in, and the agent writes both. A source of the loop's or the work command's that runs
          gitleaks without it is a finding.
held      A write of the loop's into a place an agent sees (its bot folder with the credentials
          and the launcher, its clone's git folder) goes through `BotFolder`
          (cli/src/issues/core/issues_ground.hpp) or a `HeldFolder`
          (cli/src/base/store/held_folder.hpp): the folder held as it was judged, no link in it
          followed. In the loop's, its delivery's and the work command's sources a plain writer
          of a file is listed below with where it writes, which no agent reaches.
owned     A held folder's path is words for messages (`HeldPlace`, cli/src/base/store/held_folder.hpp):
          it converts to no path a file call or a child takes, so every act in the folder goes
          through the folder held. Where the open folder cannot go (a child's working folder or
          argument, a removal an ending signal makes), `HeldFolder::own_path` gives the path back
          for a reason `OwnFolder` names: a folder no other party changes between the hold and the
          use. Its callers are listed below with that reason.
clones    A git run in a checkout an agent wrote (a folder under `<repo>.worktrees`) goes through
          `AgentClone` (cli/src/base/git/agent_clone.hpp), made only from the loop's record or the
          checkouts' listing: the checkout's HEAD, refs and configuration are the agent's, and a
          bare run there believes them. In the loop's, its delivery's and the work command's
          sources every other git run or child start (`run_git_output`, `run_git_capture`,
          `git_succeeds`, `run_git_checked`, `run_git_paths`, `git_command`, `build_command`,
          `run_captured`, a `RunRequest` of git) says where it runs, on its line or the two above:
          `// shared-clone: <why>` in the loop's or the project's own clone, `// no-agent-clone:
          <why>` elsewhere (a folder the loop has just made, the folder the person stands in).
lists     A list the desktop's pages read of the program's answer (or of a page's request, or of a
          file another desktop process wrote) is read through `read_list`, `read_list_or_none`,
          `holds_list` or `answer_list` (desktop/src/core/answer_lists.hpp), which checks each member
          against the shape the page needs: `{"components":[null,{}]}` is an unexpected answer, never
          rows named "null" under "Everything is up to date", and `{"vms":[null,5]}` never "No site
          yet". A raw `.is_array()` (or `value_t::array`) in the pages' folders checks the container
          and not its members. The writers that read no list are listed below with the reason.
servers   A service of the program that takes connections (the people hooks, the dev runs' telemetry
          relay) is served by the one HTTP/1 server (cli/src/services/http_server/), which gives
          each connection one answer, holds none past the cap that could give way, and works on
          bounded lanes. Only it and the host-only forward (a byte relay, no HTTP) listen on a
          socket or use Asio: a second hand-written server is a finding.
commands  A command shown to the person (a next hint, a check's fix, a line to paste, ssh's remote
          words), in the program and the desktop app alike, is built by `shown_command`
          (cli/src/base/git/tool_failure.hpp), which quotes each word: `"tavrel ws describe " + id`
          pastes a portal's `a;rm -rf ~` as two commands. A literal command glued to a value is a
          finding; the lines that are no command to paste (a message, a log line) are listed below.
allocation A test program that counts or starves its allocations replaces the global allocation
          functions through testing/replaced_allocation.hpp, which replaces every form at once: one
          form left to the runtime (the nothrow one the standard library's temporary buffers take)
          frees memory through another allocator than gave it, which the sanitizer tree reports.
          An `operator new` or `operator delete` defined anywhere else is a finding.
processes A test that looks through this machine's processes lists them with `listed_processes`
          (testing/proc_listing.hpp), whose reads give "" for a process gone meanwhile: a standard
          stream over a vanished process's file throws, and the test fails on a loaded machine.
          Another listing of /proc in the tests or the kit is a finding.
listing   The person's workspace listing (GET /api/workspaces, with ?all=true every workspace) is
          read only through `request_workspace_list` and `request_workspace_listing`
          (cli/src/services/ws_core/ws_portal.hpp), which judge each listed id once, as the listing
          is read: an element whose id is no workspace id is left out with a warning. A call that
          names the listing's path elsewhere hands its ids on unjudged into paths, lines and
          commands. The creation (`WorkspaceChange::post`) is a change answered by one workspace,
          whose record reader judges its id; the files that only name the path are listed below.
gitlists  A GitLab list (jobs, pipelines, commits, statuses, links, notes, issues) is read by
          `call_gitlab_project_array` or `get_gitlab_project_array`
          (cli/src/services/loop_gitlab/gitlab_api.hpp), which fail on a success that is no list,
          or by `call_gitlab_project_list_or_none` or `get_gitlab_project_list_or_empty` where
          such a success means no list at all (no link, no status, a main without the work, no
          idle issue): a project answer read by
          `call_gitlab_project` or `get_gitlab_project_list` and then asked `is_array()` or made a
          list by `as_list` takes an error object or a proxy's value for an empty list ("no failed
          job", "not linked", "no incident open"). A page the paged reader
          `read_gitlab_pages` walks is read by `get_gitlab_project_array` too (the walk takes the
          items before a page that is no list for the whole list), and the words "did not answer
          a list" are the array readers' alone: a list checked by hand is a second road. A read
          of a path that names a listing ("/issues/{}/notes", base + "/diffs", "/approval_rules",
          ".../jobs") by `call_gitlab_project` or `get_gitlab_project_list` is one too, wherever
          its answer is walked.
peoplelists A list the people service reads from Vault, Keycloak, GitLab or Netbird is read by
          `HooksClient::read_list`, `HooksClient::gitlab_list`, `keycloak_list` or
          `keycloak_get_all` (cli/src/people_hooks), which fail on a success that is no list, or
          a list with an item that is no record: an answer's value asked `is_array()` by hand
          takes an error object under 200 for an empty list, and its items read one by one skip a
          bare name (everyone gone, no administrator, a departing person with nothing to revoke).
facts     The lab's stored facts (`setup.json`) are read by `read_setup_facts`
          (cli/src/services/facts/facts.cpp), which refuses facts that fail `check_lab_facts`: a
          value with a shell character there reaches netbird's options, git's configuration and
          the person's pasted commands. Their file is named (`setup_facts_path`) and a document
          decoded as facts (`decode_facts`) only where listed below, with the reason.
quotes    A value put into a PowerShell string in single quotes is quoted by `quote_powershell`
          (devkit/src/powershell/powershell_text.hpp) or `powershell_literal`
          (cli/src/base/git/tool_failure.hpp), which double the typographic quotes U+2018 to U+201B
          as well as "'": PowerShell ends a string at each of them, so a path under a user's folder
          named with a typographic apostrophe breaks, or runs, a script quoted by hand. Code that
          doubles "'" itself is a finding; the T-SQL literals listed below double "'" alone, as
          SQL Server reads them.
wildcards A path a generated PowerShell script hands to a cmdlet goes as `-LiteralPath`
          (`powershell_literal_path`, cli/src/base/git/tool_failure.hpp, for a value): under
          -Path, named or by position, a cmdlet reads "[", "]", "*" and "?" as wildcards, so a VM
          folder named with brackets has another file read, or none. -Path may follow only New-Item
          and New-VHD, whose -Path names what they create and is read as it is.
launches  A Windows program is started with the command line `windows_launch`
          (cli/src/base/host/windows_command_line.hpp) makes of its words: a batch file (an
          editor's `code.cmd`) through the system's cmd.exe, each word in quotes where cmd reads
          "&", "|", "<", ">" and "^" as they are, and a word it cannot carry refused. A source that
          calls CreateProcessW with a line made otherwise, or quotes a command line itself, lets a
          word start another command there.
clipboard A text reaches the Windows clipboard only through `place_text_out_of_history`
          (desktop/src/frame/clipboard_text_win.hpp), which marks the copy as one that clipboard
          history and the cloud clipboard leave alone: a copied password placed otherwise stays
          there after the program takes it off the clipboard.
units     A systemd unit's command line that takes a value (a path, a word of the person's) is
          made by `systemd_exec_line` (cli/src/base/text/escape.hpp), which quotes each word by
          systemd's rules ("%" filled in by systemd, "$" a variable, backslashes and quotes) and
          refuses a line break: an Exec or Environment setting's literal glued to a value made any other way
          would let a path add a setting of its own, or name another program. The few settings
          whose value is the program's own or a unit's own words are listed below with the reason.
credentials A credential description for git ("username=", "password=", "host=" lines: a helper's
          answer, what `git credential fill` is asked) is written by `credential_lines`
          (cli/src/base/git/credential_request.hpp), which writes nothing where a value holds a
          line break: a token or a name glued into such a line by hand would give git another
          host, or a quit.
labtoken  TAVREL_GITLAB_TOKEN, the lab's GitLab token, is read only by `person_gitlab_token`
          (cli/src/work/work_checkout.cpp), which the loop's commands give the lab's host. A
          command whose GitLab host an address or a checkout named (`work`, `fix`) asks for its
          token through `gitlab_token_for` there, which gives the lab's token to the lab's GitLab
          alone and git's credential for any other host.
worker    The worker's record of its runner (worker.json) is named only in
          cli/src/worker/worker_state.cpp, whose `WorkerRecordHold` (made only by
          `hold_worker_record`, which holds worker.lock) reads, writes and removes it: a change
          beside the hold could undo a registration a second `worker on` or `off` has under way.
fleetread The fleet's version layers are read from the shared fleet checkout, which others push to,
          only by `read_fleet_yaml` (devkit/src/fleet_versions/layers.hpp) through the checkout's
          folders held (`HeldFolder`): a fleet.yaml, an environments/, sites/ or hosts/ folder that
          is a link is refused and a linked layer file passed over. A path read, a folder listed
          or a stream opened anywhere else in devkit/src/fleet_versions follows each link on its
          way, out of the checkout to the person's own files.
portals   An address of the portal is made by `portal_address` (or `portal_url` of a client's
          portal, cli/src/services/portal/portal_request.hpp), which judges the base (a scheme, a
          host, a port from 1 to 65535 and a path; no user, query or fragment) before it puts the
          path after it: a portal's path glued onto a base by hand ("/api/...", "/ca.crt",
          "/cli/...") lands in a query or a fragment of a base that holds one, and asks the
          portal's root or another path with what the caller meant for that one.
outside   A child that runs code from outside (a package installer and the install scripts of
          what it installs, a tool installer, an interpreter that loads what was installed, a
          tool the pins fetch) never gets the program's own secrets (`kOwnSecretVariables`, the
          person's GitLab token): it is started as `ChildCode::kOutside`, whose start drops them
          (cli/src/base/host/command_runner.hpp). In the families that install packages and tools
          and those that run a vendor's agent program (`OUTSIDE_CODE_PLACES`) a run is made by
          `outside_code_run()`, a supervised child of it by `run_request_child` and a run on the
          person's terminal by `run_attached_outside`: a run made otherwise, a child described by
          hand, its code set back to `ChildCode::kOwn` or a start through another door of the
          runner would hand a package or a vendor the run's environment whole.
numbers   (the reader of bounded numbers is checked over the whole command tree by
          TopCommandsParseTest.EveryBoundedNumberSaysItsRangeInOneSentence)
confirms  A change refused for want of --yes ("not done without --yes", "not started without
          --yes", "no checkpoint taken without --yes", "nothing changed without --yes") gets its
          next hint from `refused_without_yes` or `with_confirmation_hint`
          (cli/src/base/context/confirmation.hpp), and `require_confirmation` through them: the
          command exactly as the run was given it, each word quoted, with " --yes". A hint rebuilt
          from some of its words dropped a --workspace or a --scenario, or joined a value with a
          blank raw, and the pasted hint acted on another target. So such a refusal that sets its
          own next is a finding, and so is a literal that makes a confirming command (a "--yes"
          word, a " --yes" glued on, a "tavrel ... --yes" text) outside the command catalogues:
          the ones listed below point to another command than the one refused, or are another
          program's own flag, each with the reason.

Usage: raw_roads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src")
# The device's SSH folder joined as a path: ".ssh" / "tavrel", ssh_dir / "tavrel", / ".ssh/tavrel"
# (the "~/.ssh/tavrel" of the texts ssh reads is ssh's own reading of the same folder).
DEVICE_SSH_FOLDER = re.compile(r'(?:"\.ssh"|\bssh_dir\w*)\s*/\s*"tavrel"|/\s*"\.ssh[/\\\\]+tavrel')

# Reads of an answer's body as JSON that do not need to tell "not JSON" from "nothing": each is
# an optional look-up whose every failure reads as "no answer" on purpose, or not an answer the
# program acts on. file -> why.
ANSWER_READS_KEPT = {
    "cli/src/base/http/answer_json.hpp": "the checked reader itself",
    "cli/src/base/http/answer_json.cpp": "the checked reader itself",
    "cli/src/services/portal/portal_request.cpp": "a refused event stream's body, read for its wording only",
    "cli/src/issues/core/bot_runtime.cpp": "the program's own meta file, not an answer",
    "cli/src/doctor/doctor.cpp": "the published version, an optional look-up",
    "cli/src/monitoring/access_requests.cpp": "a probe that reports the status it met",
    "cli/src/monitoring/synthetic_run.cpp": "fails 'did not answer JSON' itself",
    "cli/src/services/oidc/device_flow.cpp": "the identity provider's answer, checked field by field",
    "cli/src/services/share/share.cpp": "a refusal's body, read for its wording only",
    "cli/src/services/release/published_release.cpp": "the published version, an optional look-up",
    "cli/src/services/errors/reporting.cpp": "error-report settings: nothing changes without a JSON body",
    "cli/src/people_hooks/people_hooks_service.cpp": "a request this service receives, not an answer",
    "cli/src/health/supply_cache.cpp": "an optional look-up; nothing is kept without a JSON body",
    "cli/src/setup/git_setup.cpp": "the person's GitLab profile, an optional look-up",
    "cli/src/docs/docs.cpp": "the portal's docs address, an optional look-up",
}

ANSWER_READ = re.compile(
    r"json_or_null\(|parse_(json_value|outside_json)[a-z_]*\(\s*[\w.]*(->|\.)body\b|json::parse\(\s*[\w.]*(->|\.)body\b")
RAW_PORTAL = re.compile(r"\bsend_portal_request_once\(")
# JSON text from outside the program (a peer's answer, a child's output, a file another party can
# write, standard input, a guest) is read only through base/records, whose readers bound its
# nesting: a raw parse takes any depth, and the first copy, comparison or writing out of a value
# nested without end recurses past the thread's stack. A raw parse may stay only where its text is
# the program's own (its own writing of a value it holds) or was read within the bound already,
# said by a "json-read-ok: why" comment on its line or the line above.
RAW_JSON = re.compile(r"\b(json|ordered_json)::(parse|accept|sax_parse|from_(cbor|msgpack|bson|ubjson|bjdata))\("
                      r"|>>\s*[\w.]*\b(json|ordered_json)\b")
RAW_JSON_FOLDERS = ("cli/src", "desktop/src", "devkit/src")
RAW_JSON_MARK = "json-read-ok:"

SPAWN = re.compile(r"\bposix_spawnp?\(|\bCreateProcess[AW]?\(|\bexecv[pe]?\(|\bv?fork\(\)|::clone\(")
SPAWN_KEPT = {"cli/src/base/host/process_posix.cpp", "cli/src/base/host/process_win.cpp"}
STALL = re.compile(r"http\.lowSpeed|GIT_HTTP_LOW_SPEED")
STALL_KEPT = {"cli/src/base/host/git_child_env.hpp", "cli/src/base/host/git_child_env.cpp",
              "cli/src/base/git/git.hpp", "cli/src/base/git/git.cpp",
              # only names what a confined git keeps of its environment
              "cli/src/base/host/git_place.cpp"}
GIT_REQUEST = re.compile(r'program\s*=\s*"git"|RunRequest\s*\w*\s*\{\s*"git"')

# Fixed words where the system's reason belongs: a made-up system error, a stand-in reason, or a
# literal that ends a message on the failed start itself with nothing added after it.
MADE_UP_REASON = re.compile(
    r'"No such file or directory"|"[^"]*\b(it|the program) (could not be (started|run)|was not found or could not run'
    r'|is not installed or cannot run)|"[^"]*\bnot installed or cannot run')
BARE_START = re.compile(r'"[^"]*\b(could not be started|could not start|did not start|cannot start it)"(?!\s*\+)')
# (file, the literal) -> why its message has no reason: each is the message's own wording.
BARE_STARTS_KEPT = {
    ("cli/src/base/host/start_failure.hpp", '"the program could not be started"'):
        "the one stand-in, for a runner that left no reason",
    ("cli/src/components/components_update.cpp", '" could not start"'): "\"<command> could not start\"",
    ("cli/src/services/dev_deps/installer.cpp", '"the installer could not start"'): "an installer's fixed failure",
    ("cli/src/services/site/trust_stores.cpp", '"certutil did not start"'): "the trust record's fixed reason",
    ("cli/src/worker/worker_register.cpp", '" could not be started"'): "\"<runner path> could not be started\"",
    ("cli/src/connect/attach.cpp", '" could not be started"'): "\"<program> could not be started\" with an install hint",
    ("cli/src/support/support_local.cpp", '"the administrator PowerShell could not be started"'):
        "the elevated outcome's fixed text",
    ("cli/src/vm/host/elevated_powershell.cpp", '"the administrator PowerShell could not be started"'):
        "the elevated outcome's fixed text",
    ("cli/src/setup/lab_ca.cpp", '"certutil could not be started"'): "the trust step's fixed reason",
    ("cli/src/ruriva/ruriva.cpp", '" did not start"'): "\"<tool> did not start\"",
    ("cli/src/base/git/tool_failure.cpp", '" did not start"'): "\"<context>: <program> did not start\"",
    ("cli/src/vm/images/image_pull.cpp", '"oras did not start"'): "(\"oras did not start\", \"is it on PATH?\")",
    ("cli/src/services/toolchain/toolchain.cpp", '"mise is not installed on this PC, or this process cannot start it"'):
        "mise not found, the toolchain's fixed text",
}

# Runs fed on standard input in the hypervisor's and the watches' code that keep the child's
# record when it did not take all of it. file -> why.
INPUT_FOLDERS = ("cli/src/services/hypervisor/", "cli/src/disk_watch/")
INPUT_SET = re.compile(r"\.stdin_bytes\s*=")
INPUT_KEPT = {
    "cli/src/services/hypervisor/guest_channel.cpp":
        "ssh forwards its input whole; when it ends first its standard error is the one account of the failed connection, "
        "and tar's file list is read to its end by tar",
}

READER_REFUSAL = re.compile(
    r"exit_code::kUsage\s*,\s*(std::string\()?\"(a subcommand is required|the subcommand '|the following required argument)")

# Starting one, not holding one: a constructor call, a named one, a detach, the system's own
# starters and std::async.
THREAD = re.compile(r"std::j?thread\s*[({]|std::j?thread\s+\w+\s*[({]|\.detach\(\)|\bstd::async\b"
                    r"|\bpthread_create\b|\bCreateThread\b|\b_beginthread(ex)?\b"
                    r"|(?<!guarded_thread)<\s*std::j?thread\s*>\s*\((?!\s*guarded_thread\b)")
# A name held as a thread (alone, in a vector, an optional or a pointer) and what hands it work:
# a member's initialiser or an emplace that is not the starter's thread.
THREAD_HELD = re.compile(r"std::j?thread\s*>?\s+(\w+)\s*[;=]|std::j?thread\s*>\s*>?\s*(\w+)\s*[;=]")
THREAD_FED = r"\b{name}\s*[({{]\s*\[|\b{name}\s*\.\s*(emplace_back|emplace|push_back)\s*\((?!\s*(guarded_thread\b|std::move\(|state_->start\())"
THREADS_KEPT = {
    "cli/src/base/host/guarded_thread.hpp": "the guarded starter itself",
    "cli/src/base/host/stack_thread_posix.cpp": "the starter of a task on a stack of its size, on POSIX",
    "cli/src/base/host/stack_thread_win.cpp": "the starter of a task on a stack of its size, on Windows",
    "cli/src/base/host/tcp_forward.hpp": "the guarded acceptor and relay: the relay's guarded thread is detached",
    "cli/src/people_hooks/people_hooks_serve.cpp": "the reconcile passes' guarded thread, detached when the service ends",
    "cli/src/services/errors/transport.cpp": "the sender's guarded thread, detached when a post outlives the transport",
    "cli/src/services/errors/transport.hpp": "the type of a test's starter; the transport's own thread is guarded",
}
THREAD_ROOTS = ("cli/src", "devkit/src", "desktop/src")


def thread_findings(root):
    for rel, lines in program_sources(root, THREAD_ROOTS, fixtures=True):
        if rel in THREADS_KEPT:
            continue
        codes = [line.split("//", 1)[0] for line in lines]
        # A class's thread is declared in its header and started in its source.
        header = os.path.join(root, re.sub(r"(_posix|_win|_gtk)?\.cpp$", ".hpp", rel))
        declared = open(header, encoding="utf-8", errors="replace").read() if rel.endswith(".cpp") and os.path.exists(header) else ""
        held = {name for code in codes + [declared] for m in THREAD_HELD.finditer(code) for name in m.groups() if name}
        fed = re.compile("|".join(THREAD_FED.format(name=re.escape(name)) for name in sorted(held))) if held else None
        for i, code in enumerate(codes):
            if THREAD.search(code) or (fed and fed.search(code)):
                yield "threads", f"{rel}:{i + 1}: {lines[i].strip()}  (start a thread through the guarded starter: it catches what one unit throws)"

ENV_READ = re.compile(r"\b\w*env\w*\s*(\.|->)\s*get(_nonempty)?\(|\bgetenv\(|\bread_variable\(")
NUMBER_PARSE = re.compile(r"\bparse_u64\(|\bparse_unsigned_decimal\(|\bparse_decimal(_seconds)?\(|\bfrom_chars\("
                          r"|\bsto(u?ll?|i)\(|\bstrto(u?ll?|d|f)\(|\bato[il]\(")
# file -> why its variable is not a whole number read by the one reader.
SETTINGS_KEPT = {
    "cli/src/base/host/env.cpp": "the reader itself",
    "cli/src/connect/attach.cpp": "a test's policy in fractions of seconds, bounded to a year",
    "cli/src/check/tool_reports.cpp": "a coverage threshold in fractions of a percent, never a wait",
}

GUEST_CALL = re.compile(r"\brun_in_guest\(")
GUEST_RUNS = ("cli/src/dev/site/", "cli/src/dev/product/", "cli/src/dev/in_site/")
GUEST_CALLS_KEPT = {
    "cli/src/dev/site/site_exec.cpp": "a task's restore point, with the longer wait of an exec run",
}

SERVICE_CHILD = re.compile(r"\bservice_child\(")
SERVICE_CHILD_KEPT = {
    "cli/src/dev/run/service_command.hpp": "its declaration",
    "cli/src/dev/run/toolchain.cpp": "its definition",
    "cli/src/dev/site/site_run.cpp": "the site run's services that are not Python services",
    "cli/src/dev/product/product_prepare.cpp": "the product's services that are not Python services",
    "cli/src/dev/lab/lab_service.cpp": "the lab run's services that are not Python services",
}

# The last lines a failed run quotes are kept by `remember_recent_lines` (three, trimmed, 120
# characters each) in every run of a site service, a product and a lab service.
KEPT_LINES_RAW = re.compile(r"\blast_lines\s*\.\s*(push_back|emplace_back)\(")
KEPT_LINES_RUNS = ("cli/src/dev/lab/", "cli/src/dev/site/", "cli/src/dev/product/")
ENDED_RAW = re.compile(r'"exit code: ')
ENDED_RUNS = KEPT_LINES_RUNS + ("cli/src/dev/run/", "cli/src/dev/in_site/", "cli/src/services/dev_run/")
ENDED_DEFINED = "cli/src/services/dev_run/dev_output.cpp"
SERVICE_CHILD_DEFINED = {"cli/src/dev/run/service_command.hpp", "cli/src/dev/run/toolchain.cpp"}
PYTHON_SERVICE_CHILD = re.compile(r"\bpython_service_child\(")
LET_GO_START = re.compile(r"\bspawn_detached(?:_with_input)?\s*\(")
WAIT_A_WHILE = re.compile(r"\bsleep_for\s*\(")

RUN_FOLDER = re.compile(r'"tavrel"\s*/\s*"(bot|home|tmp)"|"[^"]*\btavrel/(bot|home|tmp)\b|\'/\',\s*\'_\'')
RUN_FOLDER_KEPT = {
    "cli/src/issues/core/bot_runtime.cpp": "the namer itself",
    "cli/src/base/host/git_place.cpp": "the root of every bot folder, read-only in the loop's confined runs",
    "cli/src/issues/housekeeping/housekeeping_orphans.cpp": "the root of every bot folder, where agents are looked for",
}

CLOCK_NAME = re.compile(r'"(author_restarted|restart_capped)"')
CLOCK_ROAD = re.compile(r"\bissue_event_times\(|\bissue_event\(")
CLOCK_SKIP = re.compile(r'==\s*"(author_restarted|restart_capped)"[^;]*\)\s*continue;')
CLOCK_KEPT = {
    "cli/src/services/dispatch_journal/dispatch_journal.hpp": "the names the sightings are made of",
    "cli/src/services/dispatch_journal/dispatch_journal.cpp": "the reader itself and the pass's selection",
    "cli/src/services/dispatch_journal/pass_journal.cpp": "the pass's selection keeps them a day",
    "cli/src/issues/housekeeping/housekeeping_sessions.cpp": "names of an author's activity, no time read",
}


FLEET_RAW_ENCODE = re.compile(r"\bpercent_encode\(")
LISTING_PATH = re.compile(r'"/api/workspaces(\?[^"]*)?"')
LISTING_CREATED = re.compile(r'\bWorkspaceChange::post\(\s*"/api/workspaces"')
LISTING_KEPT = {
    "cli/src/services/ws_core/ws_portal.cpp": "the listing's own reader",
    "cli/src/registry/catalog_rows.cpp": "the catalogue's table of each command's routes: no request",
}
FLEET_FOLDERS = ("cli/src/fleet/", "cli/src/fleet_changes/")

INCIDENT_LOOK = re.compile(r"\bis_red_main_incident\(")
INCIDENT_KEPT = {
    "cli/src/services/loop_gitlab/loop_records.hpp": "the look and the check on it",
    "cli/src/services/loop_gitlab/loop_records.cpp": "the look and the check on it",
    "cli/src/issues/dispatch/main_red.cpp": "the pause step, which keeps the oldest and closes them all when green",
}


FACTS_ROAD = re.compile(r"\b(setup_facts_path|decode_facts)\(")
FACTS_KEPT = {
    "cli/src/services/facts/facts.hpp": "the reader's own declarations",
    "cli/src/services/facts/facts.cpp": "the checked reader",
    "cli/src/setup/lab_facts.cpp": "setup decodes the get server's document, checks it, and writes and puts back the file",
    "cli/src/doctor/doctor.cpp": "doctor --fix rewrites an older portal address in the file, reading nothing it acts on",
}


# Naming the type to make one, not to take one by reference or pointer.
READING_MADE = re.compile(r"\bUsageLimitReading\b(?!\s*[&*:;])")
READINGS_KEPT = {
    "cli/src/services/agent_transcripts/usage_limit.hpp": "the reading itself",
    "cli/src/services/agent_transcripts/usage_limit.cpp": "the reading itself",
    "cli/src/issues/dispatch/dispatch_pass.cpp": "the pass's one reading",
    "cli/src/issues/reconcile/reconcile_issue.cpp": "a reconcile run outside a dispatcher pass, which has none",
}

# A run's own HOME, the way to what its agent wrote there: only the places that open it without
# following a link take it (the transcripts' and the verify markers').
RUN_HOME_ROAD = re.compile(r"\brun_home_of\(")
RUN_HOME_TAKERS = {"cli/src/services/connect_shared/run_homes.hpp", "cli/src/services/connect_shared/run_homes.cpp",
                   "cli/src/services/loop_delivery/delivery.cpp"}
# The loop's own agent folders, taken in place of a run's.
LOOP_AGENT_HOME = re.compile(r'home_dir\([^;]*"(CLAUDE_CONFIG_DIR|CODEX_HOME)"')
# The readers of the agents' transcripts, and the readers that bypass the bounded one there.
AGENT_FILE_READERS = ("cli/src/services/agent_transcripts/", "cli/src/services/dispatch_journal/loop_metrics.cpp",
                      "cli/src/issues/review/review_observe.cpp")
AGENT_FILE_RAW = re.compile(r"\bjson::parse\(|\bparse_json_(value|strict)\(|\bjson_or_null\(|\bread_json_line\(|"
                            r"\bgetline\(|\bifstream\b|\bread_file_text\(|\bdirectory_iterator\b|"
                            r"\bReadOnly(File|Folder)::open\(|\bfile_written_at\(")

# The readers of the shared fleet checkout, and the reads that follow a link there.
FLEET_LAYER_READERS = ("devkit/src/fleet_versions/",)
FLEET_LAYER_RAW = re.compile(r"\bread_(named_)?file_text\(|\bifstream\b|\b(recursive_)?directory_iterator\b|"
                             r"\bReadOnly(File|Folder)::open\(|\bhold_folder\(|\bfolder_following_link\(")


DESKTOP_FOLDERS = ("desktop/src",)
DETACHED = re.compile(r"\bstart_detached\(")
INTO_WORDS = re.compile(r"\binto_words\(")
INTO_WORDS_KEPT = {"desktop/src/core/cli_version.cpp"}
CATALOGUE_ASKED = re.compile(r'\brun_cli\([^;]*\{\s*"describe"')
# Detached starts that are not a program started for the person: file -> why.
DETACHED_KEPT = {
    "desktop/src/core/child.hpp": "its declaration",
    "desktop/src/core/child_posix.cpp": "its definition",
    "desktop/src/core/child_win.cpp": "its definition",
    "desktop/src/ops/person_program.cpp": "start_program itself",
    "desktop/src/core/session.cpp": "the desktop's own process, worded by its callers",
    "desktop/src/platform/session_end_posix.cpp": "restart and sign-out, worded \"could not restart: \"",
    "desktop/src/platform/session_end_win.cpp": "restart and sign-out, worded \"could not restart: \"",
}


# The folders whose code reads answers, requests and the tray's files for the pages, and the lines
# there that test a value for a list without reading one: (file, the line's code) -> why.
LIST_FOLDERS = ("desktop/src/ops", "desktop/src/panel", "desktop/src/tray", "desktop/src/frame")
RAW_LIST = re.compile(r"\bis_array\s*\(|\bvalue_t\s*::\s*array\b")
RAW_LISTS_KEPT = {
    ("desktop/src/ops/wizard_lines.cpp", "case Json::value_t::array: {"): "the event text's writer, of every kind of value",
}


def list_findings(root):
    for rel, lines in program_sources(root, LIST_FOLDERS):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if RAW_LIST.search(code) and (rel, code.strip()) not in RAW_LISTS_KEPT:
                yield "lists", f"{rel}:{i + 1}: {line.strip()}  (read a list through read_list: it checks every member)"


# Opening a reader of a record, and the folders whose records refuse members they do not list.
RECORD_READER = re.compile(r"\b(Basic)?ObjectReader\b(<[^>]*>)?\s+\w+\(")
STRICT_RECORD_FOLDERS = ("cli/src/issues/", "cli/src/services/loop_gitlab/", "cli/src/services/dispatch_journal/",
                         "cli/src/services/vault/intake_records", "devkit/src/kit/")


def reader_body(lines, i):
    """The code from a reader's opening line to the line that finishes it (40 lines at most)."""
    body = []
    for line in lines[i:i + 40]:
        body.append(line.split("//", 1)[0])
        if "finish(" in body[-1]:
            break
    return "\n".join(body)


# A portal's agent-run answer is read where its text is also checked for a member given twice,
# which the decoded value no longer shows.
RUN_RECORD_READ = re.compile(r"\bread_portal_agent_run(_list)?\(")
RUN_RECORD_READS = {"cli/src/agent_runs/agent_runs_run.cpp", "cli/src/agent_runs/agent_run_report.cpp",
                    "cli/src/agent_runs/agent_run_report.hpp"}
AGENT_RUN = re.compile(r"\bRunRequest\b|\.run\(|\brun_program\(|\brun_with_timeout\(|\brun_with_input\(")
AGENT_FOLDER = "cli/src/agents/"
AGENT_RUN_DEFINED = "cli/src/agents/signed_in.cpp"


# The standard library's look at a path itself and its removal of a tree, which follow a Windows junction.
RAW_LINK_LOOK = re.compile(r"\b(symlink_status|is_symlink|remove_all)\b")
RAW_LINK_LOOK_DEFINED = ("cli/src/base/host/file_identity_posix.cpp", "cli/src/base/host/file_identity_win.cpp",
                         "cli/src/base/host/file_identity.hpp")


# A git run that lists paths, and the runs that may do so without -z: (file, option) -> why.
PATH_LIST = re.compile(r'"(ls-tree|ls-files|diff-tree|--name-only|--name-status|--numstat|--stat|--raw|'
                       r'--porcelain(?:=v[12])?)"|"grep",\s*"-[lcL]"')
PATH_LIST_ROAD = re.compile(r'"-z"|\brun_git_paths\(')
PATH_LISTS_KEPT = {
    ("cli/src/agents/dev_agent_files.cpp", "ls-files"): "--error-unmatch: only whether the file is tracked",
    ("cli/src/services/editor_files/editor_files.cpp", "ls-files"): "--error-unmatch: only whether it is tracked",
    ("cli/src/services/dev_deps/guard.cpp", "ls-files"): "--error-unmatch: only whether it is tracked",
    ("cli/src/services/toolchain/toolchain.cpp", "ls-files"): "--error-unmatch: only whether it is tracked",
    ("cli/src/services/env_core/checkout.cpp", "ls-files"): "--error-unmatch: only whether it is tracked",
    ("cli/src/issues/housekeeping/housekeeping_worktrees.cpp", "ls-files"): "only whether anything is tracked there",
    ("cli/src/services/loop_debt/debt_signals.cpp", "--name-only"): "each line read back by read_git_path",
    ("cli/src/services/loop_debt/debt_signals.cpp", "grep"): "each count line's path read back by take_git_path",
    ("cli/src/health/health_reading.cpp", "--numstat"): "each path read back by read_git_path (renamed_path, "
                                                       "compute_hotspots)",
    ("cli/src/dev/clone/clone.cpp", "--porcelain"): "only whether the checkout is clean",
    ("cli/src/issues/housekeeping/issues_repair.cpp", "--porcelain"): "only whether the clone is clean; push's "
                                                                      "porcelain names refs",
    ("cli/src/work/work_checkouts.cpp", "--porcelain"): "only whether the worktree is clean",
    ("cli/src/work/worktree_archive.cpp", "--porcelain"): "only whether the worktree is clean",
    ("cli/src/work/worktree_list.cpp", "--porcelain=v2"): "only the branch headers and whether it is clean",
    ("cli/src/fix/fix_done.cpp", "--porcelain"): "git's own lines, shown to the person as git wrote them",
}


# The renderers of a peer's answer as lines of human text: each of its texts goes into a line only
# through one_line (a line break in one would start a line that reads as the program's own).
PEER_LINE_RENDERERS = {
    "cli/src/ops/ops_text.cpp": "the operations API's runs, steps, hosts and catalogue (line_member, line_of)",
    "cli/src/data/data_texts.cpp": "the data room's status, backups and reports, the packs (text_of, line_of)",
    "cli/src/vm/state/vm_plan.cpp": "the plan's record, the registry's and oras's reasons in it (line_text)",
    "cli/src/admin/admin_run.cpp": "the administration API's people, offboardings, notices and operations "
                                   "(one_line_field)",
    "cli/src/admin/admin_text.cpp": "the administration API's users, groups and next commands (one_line_field)",
    "cli/src/admin/admin_users.cpp": "the administration API's accounts and their groups (joined_strings)",
    "cli/src/portal_info/portal_info.cpp": "the portal's version, entry page and setup checks (shown_value)",
    "cli/src/installers/installers_texts.cpp": "the installers' and recipes' answers (vt, text)",
    "cli/src/release_tools/release_tools.cpp": "the portal's changelog and vendor files (line_text_or, vendor_cell)",
    "cli/src/data/data_command.cpp": "a pack's preparation, its environments and a pushed profile (line_text_or)",
    "cli/src/data/data_upload.cpp": "what the room says it stored of a backup (line_text_or)",
    "cli/src/ops/ops_run.cpp": "the operations API's catalogue failure and a run's end in its error",
    "cli/src/db/db_command.cpp": "the SQL instances' hosts, databases and states",
    "cli/src/db/db_render.cpp": "the SQL API's refusal words and next command (db_refusal), its cells",
}
# The forms that put a text on one line: one_line itself, a padded cell, a guest's quoted word.
LINE_FORMS = re.compile(r"\b(one_line|one_line_field|pad_right|recorded_version_line|quote_guest_line)\(")
PEER_TEXT_READ = re.compile(r"\btext_member\(|\.get<std::string>\(\)|\.get_ref<const std::string&>\(\)")


# A change's word (`ChangeAnswer::said_text`) is the peer's text as it came: a line built of it
# (a format, a joined text) takes it through one_line, wherever the line is made.
SAID_TEXT = re.compile(r"\.said_text\(\)")
TEXT_BUILT = re.compile(r'fmt::format\(|["\']\s*\+|\+\s*["\']|\+=')
# The change's word as the argument of a form that keeps it on one line, or compared.
SAID_TEXT_WRAPPED = re.compile(r"\b(?:one_line|one_line_field|pad_right|recorded_version_line|quote_guest_line)\(\s*[\w.>*-]*$")
SAID_TEXT_COMPARED = re.compile(r"^\s*[=!]=")
# Planted lines that put a change's word into a line of text as it came.
SAID_TEXT_PLANTED = [
    '  text = fmt::format("{} expires {}\\n", who, answer.said_text());',
    '  return who + " expires " + answer.said_text() + "\\n";',
    '  text = fmt::format("{} expires {}\\n", who,\n                     answer.said_text());',
    '  return who + ": " + one_line(who) +\n         answer.said_text() + \'\\n\';',
    '  text += answer.said_text();\n  text += "\\n";',
]
# Lines that keep a change's word on its line, or only compare it.
SAID_TEXT_PASSING = [
    '  text = fmt::format("{} expires {}\\n", who,\n                     one_line(answer.said_text()));',
    '  if (answer.said_text() == "done") return answer.emit(out, who + " is ready\\n");',
    '  const std::string state = answer.said_text();',
]


def said_text_lines(rel, lines):
    """A change's word in a statement that builds a text (a format, a "+" beside a literal), not
    the argument of a form that keeps it on one line: the statement may span lines."""
    code = "\n".join(l.split("//", 1)[0] for l in lines)
    masked = masked_strings(code)
    for found in SAID_TEXT.finditer(masked):
        start = max(masked.rfind(";", 0, found.start()), masked.rfind("{", 0, found.start()),
                    masked.rfind("}", 0, found.start())) + 1
        end = masked.find(";", found.end())
        statement = code[start:len(code) if end < 0 else end + 1]
        if not TEXT_BUILT.search(statement) or SAID_TEXT_WRAPPED.search(masked[start:found.start()]):
            continue
        if SAID_TEXT_COMPARED.search(masked[found.end():]):
            continue
        i = code.count("\n", 0, found.start())
        if "peer-text-ok:" in lines[i] or (i > 0 and "peer-text-ok:" in lines[i - 1]):
            continue
        yield f"{rel}:{i + 1}: {lines[i].strip()}  (put a change's word into a line through one_line)"


def peer_line_findings(root):
    for line in SAID_TEXT_PLANTED:
        if not list(said_text_lines("cli/src/admin/planted.cpp", line.split("\n"))):
            yield "lines", f"the planted line {line.strip()!r} passes the check of a change's word in a line"
    for line in SAID_TEXT_PASSING:
        if list(said_text_lines("cli/src/admin/planted.cpp", line.split("\n"))):
            yield "lines", f"the planted line {line.strip()!r} is refused by the check of a change's word in a line"
    for rel, lines in program_sources(root, FOLDERS):
        yield from (("lines", item) for item in said_text_lines(rel, lines))
        if rel not in PEER_LINE_RENDERERS:
            continue
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            kept = "peer-text-ok:" in line or (i > 0 and "peer-text-ok:" in lines[i - 1])
            if PEER_TEXT_READ.search(code) and not LINE_FORMS.search(code) and not kept:
                yield "lines", f"{rel}:{i + 1}: {line.strip()}  (put a peer's text into a line through one_line)"


# A diff header matched with its side's prefix, its path then taken as written.
DIFF_HEADER_BY_HAND = re.compile(r'"(\+\+\+ b/|--- a/)')


def diff_header_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        for i, line in enumerate(lines):
            if DIFF_HEADER_BY_HAND.search(line.split("//", 1)[0]):
                yield "paths", f"{rel}:{i + 1}: {line.strip()}  (read a diff header's file with diff_header_path: git quotes some names)"


def path_list_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS, fixtures=True):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            for listed in PATH_LIST.finditer(code):
                option = listed.group(1) or "grep"
                statement = "\n".join(l.split("//", 1)[0] for l in lines[max(0, i - 3):i + 4])
                if PATH_LIST_ROAD.search(statement) or (rel, option) in PATH_LISTS_KEPT:
                    continue
                yield "paths", (f"{rel}:{i + 1}: {line.strip()}  (list paths with run_git_paths: without -z git "
                                "quotes a name with a byte above 0x7F, a quote or a line break)")
                break


def link_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS, fixtures=True):
        if rel in RAW_LINK_LOOK_DEFINED:
            continue
        for i, line in enumerate(lines):
            if RAW_LINK_LOOK.search(line.split("//", 1)[0]):
                yield "links", f"{rel}:{i + 1}: {line.strip()}  (look with link_status, remove with remove_tree: they take a junction as a link)"


# The library's typed read of a member with a default, which throws on a member of another type.
TYPED_MEMBER_READ = re.compile(r'\.value\(\s*("[^"]*"|\w+|[^,()]*\?[^,()]*)\s*,\s*(?=\S)'
                               r'(?!(?:nlohmann::)?(?:ordered_)?json\b|nullptr\b)')


# A member read on what another read gave: a peer's null or text there throws in value() or at().
MEMBER_OF_MEMBER = re.compile(r'\.value\(\s*"[^"]*"\s*,\s*(?:nlohmann::)?(?:ordered_)?json(?:::object)?\s*(?:\(\s*\)|\{\s*\})\s*\)'
                              r'\s*\.\s*(?:value|at)\(')


def member_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS, fixtures=True):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if TYPED_MEMBER_READ.search(code):
                yield "members", f"{rel}:{i + 1}: {line.strip()}  (read it with member_or: value() throws on a member of another type)"
            if MEMBER_OF_MEMBER.search(code):
                yield "members", f"{rel}:{i + 1}: {line.strip()}  (read a nested member with nested_id or member_at: value() throws on a null)"


# The plain request, which only the read and change roads call.
PLAIN_REQUEST = re.compile(r"\bsend_portal_request(?:_answer|_any|_once)?\(")
PLAIN_REQUEST_DEFINED = ("cli/src/services/portal/portal_request.", "cli/src/services/portal/portal_change.")


# A POST sent as a read: its answer is shown as it came, so only a request that changes nothing
# may be one. File -> the reads it sends so.
ASKED_READ = re.compile(r"\bPortalRead::asked\(")
ASKED_READS_KEPT = {
    "cli/src/admin/admin_run.cpp": "admin_preview: the plan of an offboarding or a group change",
    "cli/src/apps/apps_run.cpp": "deps closure: the readiness of a set of applications",
    "cli/src/db/db_command.cpp": "db_query: a SQL query",
    "cli/src/fleet/fleet_run.cpp": "backends check and plan",
    "cli/src/fleet_changes/change_runner.cpp": "fleet plan: the steps a change would take",
}


# The portal's own tokens put into a credential by hand, around `PortalAuthorization`.
PORTAL_TOKEN_BY_HAND = re.compile(r"\bCredential::\w+\([^;]*\b(?:session\.tokens|machine_token)\b")
PORTAL_TOKENS_KEPT = {
    "cli/src/agent_runs/watch_run.cpp": "the private watch's report: its token renewed under the session lock the "
                                        "watch holds, an expired one refused, accepted by its status alone",
}


# A literal command (after a colon or a parenthesis in prose too) glued to a value that is not
# quoted where it is glued (words of shown_command's may follow it), anywhere in the program.
RAW_SHOWN_COMMAND = re.compile(r'"(?:tavrel|git -C|ssh|ssh-keygen|herdr --remote) [^"\n]*"\)?\s*\+\s*(?!shell_quote|shown_command)[\w(*]'
                               # The same after prose ("restart it: ", "then ", "; ", a backtick).
                               r'|"[^"\n]*?(?:`|: |; |, |\(|\bthen |\brun |\bwith |\bor )tavrel [a-z][^"\n`]*"\)?\s*\+\s*'
                               r'(?!shell_quote|shown_command)[\w(*]'
                               r'|format\(\s*"(?:[^"\n]*(?:: |\())?tavrel [^"\n]*\{'
                               # A command to fill in inside any literal, after prose ("then ", "run ",
                               # a backtick) or on a continued line, up to a prose parenthesis.
                               r'|"(?:[^"\n]*?(?:`|: |\(|\bthen |\brun |\bwith ))?tavrel [a-z][^"\n(`]*\{')
# Planted lines of a dev run's source, each a command shown with a name glued in by hand.
SHOWN_COMMAND_PLANTED = [
    '  return fmt::format("tavrel dev {} {} --release", run.product, flag);',
    '  next = "tavrel vm up --name " + vm;',
    '  hint = fmt::format("start it ({}), then tavrel dev {} --target site --check", run, name);',
    '  text = fmt::format("{}: run `tavrel dev {} --target site --vm {}`", why, app, vm);',
    '      "or with `tavrel vm stop {0}`, then `tavrel vm up --name {0}`",',
    '  text = fmt::format("(check: "\n                    "tavrel dev {2} --target site --vm {0} --check)", vm, x, name);',
    '  c.next = "restart it: tavrel vm stop " + std::string(name) + ", then the site";',
    '  std::string how = "tavrel vm recreate " + *entry.vm + " --yes";',
    '  next = std::string("tavrel vm up --name ") + vm;',
    '  c.next = std::string("restart it: tavrel vm stop ") + name;',
]
# Lines that name a command beside a value of prose, or glue shown_command's words on.
SHOWN_COMMAND_PASSING = [
    '  hint = fmt::format("{} (the product of {})", kDebugProductCommand, service);',
    '  hint = "tavrel dev <service> " + shown_command({"--target", "site", "--vm", vm, "--release"});',
    '  out.emit_step(fmt::format("waiting for another tavrel work in {}", path_text(folder)));',
]
SHOWN_PATTERNS_KEPT = {
    "cli/src/work/work_reference.cpp": "a pattern of a GitLab path to give, with its elisions, not a command",
}
# Lines that begin like a command but are no command to paste, by file and the text of the line.
AGENT_WORDS = ("the person's own words of this run shown back: the agent kind named, and a workspace id the "
               "workspace grammar checked")
SHOWN_COMMAND_LINES_KEPT = {
    ("cli/src/base/context/command_call.cpp", '"tavrel " + std::string(call.word)'):
        "the words of a command this build lacks, in its error, from the grammar's own names",
    ("cli/src/base/host/sandbox_net_posix.cpp", '"tavrel sandbox: " + std::string(text)'): "a message's prefix",
    ("cli/src/doctor/machine_checks.cpp", '"tavrel update leaves a pinned build alone: " + joined(pinned)'):
        "a check's message; its fix is built by shown_command",
    ("cli/src/issues/gate/gate_pass.cpp", '"gate run: tavrel {} (commit {})'): "a journal line naming the build",
    ("cli/src/services/dev_telemetry/preloads.cpp", '"tavrel dev: this process sends no telemetry ("'):
        "a message's prefix in a preloaded script",
    ("cli/src/services/hypervisor/hyperv_scripts.cpp", 'q("tavrel vm " + wanted.description)'):
        "the VM's notes in Hyper-V, quoted as a PowerShell literal",
    ("cli/src/support/support_run.cpp", '"{} (tavrel {})", failure.message'): "a support event's text naming the build",
    ("cli/src/support/support_run.cpp", 'fmt::format("tavrel {}", run.host.version)'): "a support event's text naming the build",
    ("cli/src/support/support_run.cpp", '"ssh cannot be given the device\'s SSH folder " +'): "an error's message",
    ("cli/src/support/support_run.cpp", '"tavrel support connect from " + device_name('):
        "a support event's text telling the portal which device connected",
    ("cli/src/support/support_run.cpp", '"ssh to support session " + connect.id'): "an error's message",
    ("cli/src/connect/connect.cpp", '"your Tavrel VPN login ends soon and needs a browser step: tavrel netbird renew (" +'):
        "a warning: what follows the command is the browser's address or Netbird's own command",
    ("cli/src/mcp/mcp_server.cpp", '"tavrel mcp: " + *message'): "a message's prefix",
    ("cli/src/services/checks/dev_forward_line.cpp", ' (its routes to this PC time out); tavrel setup adds the " + what'):
        "a check's message",
    ("cli/src/services/checks/dev_forward_line.cpp", 'address + "; tavrel setup adds the " + what,'): "a check's message",
    ("cli/src/services/release/receipt_checks.cpp", '"run tavrel as the owner of " + path.parent_path()'):
        "prose: which account to run the program as",
    ("cli/src/vm/state/vm_plan.cpp", '"): tavrel login, then " + again'): "prose before a command built by shown_command",
    ("cli/src/vm/state/vm_plan.cpp", '"): tavrel login, then tavrel vm plan --check-registry again; otherwise " + out'):
        "prose: the value after it is a sentence",
    ("desktop/src/core/cli_version.cpp", '"tavrel --version " + std::string(follow_log_words(end))'): "a log line",
    ("desktop/src/core/cli_version.cpp", 'std::string("tavrel --version exit ") + (code'): "a log line",
    ("desktop/src/core/runner.cpp", '"tavrel could not be started: " + error.reason'): "an error's message",
    ("desktop/src/core/runner.cpp", '"tavrel ended without a result (exit "'): "an error's message",
    ("desktop/src/tray/dev_run.cpp", '"tavrel exited {}: {}", envelope.code'): "an error's details",
    ("desktop/src/tray/site_ops.cpp", '"tavrel gave no " + kind'): "an error's message",
    ("cli/src/agents/wizard.cpp", '"tavrel agents login " + std::string(kind)'): AGENT_WORDS,
    ("cli/src/agents/wizard.cpp", '"tavrel ws start " + workspace'): AGENT_WORDS,
    ("cli/src/agents/wizard.cpp", '": sign in inside the workspace: run `tavrel agents login " + kind'): AGENT_WORDS,
    ("cli/src/agents/wizard.cpp", '" (tavrel agents login <kind> --workspace " + workspace'): AGENT_WORDS,
    ("cli/src/agents/workspace_sign_in.cpp", '"run `tavrel agents login " + kind + "` inside the workspace"'): AGENT_WORDS,
    ("cli/src/agents/workspace_sign_in.cpp", '"run `tavrel agents login " + kind + " --workspace "'): AGENT_WORDS,
    ("cli/src/agents/workspace_sign_in.cpp", '"try again: tavrel agents login " + kind'): AGENT_WORDS,
    ("cli/src/agents/workspace_sign_in.cpp", '"start it again: tavrel agents login " + kind'): AGENT_WORDS,
    ("cli/src/agents/workspace_sign_in.cpp", '"run tavrel agents login " + kind + again'): AGENT_WORDS,
}


# ssh reads "%x", "${NAME}", quotes and backslashes in a file's path: an option naming a file
# gets its value from `SshPath` (cli/src/base/git/tool_failure.hpp), as `ssh_file_option`,
# `argument()`, `quoted()` or `config_word()`. A literal that ends on such an option's name (or
# on the start of its value) and is continued by a value that is none of those is a finding; a
# fixed whole value ("=none") stays inside its literal and passes.
SSH_FILE_OPTION = re.compile(
    r'"[^"\n]*\b(IdentityFile|UserKnownHostsFile|GlobalKnownHostsFile|ControlPath|CertificateFile|IdentityAgent)'
    r'(=|\s+)(\\")?[^"\s\\]*"\s*\+([^;"]*)')
SSH_PATH_WRITTEN = re.compile(r"(\.|->)(quoted|config_word|argument)\(\)")
# ssh's own words that name such a file: "-i" (a key) and "-S" (the control socket), filled as
# their options are. A source that starts ssh, or gives it an "-o" option, and puts one of them
# before a value written any other way (the next word of a list, or glued on) is a finding. ("-F"
# and "-E" are read as written: ssh fills nothing in a configuration or a log file's path.)
SSH_STARTED = re.compile(r'"ssh"|"-o",')
SSH_FILE_WORD = re.compile(r'"-[iS]"\s*,\s*([^,}\n]*)|"-[iS][^"\s]*"\s*\+([^;"]*)')


def ssh_path_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        for found in SSH_FILE_OPTION.finditer(code):
            if SSH_PATH_WRITTEN.search(found.group(4)):
                continue
            i = code.count("\n", 0, found.start())
            yield "sshpaths", f"{rel}:{i + 1}: {lines[i].strip()}  (write a file's path for ssh through SshPath: ssh reads its %, quotes and backslashes)"
        if not SSH_STARTED.search(code):
            continue
        for found in SSH_FILE_WORD.finditer(code):
            if SSH_PATH_WRITTEN.search(found.group(1) or found.group(2) or ""):
                continue
            i = code.count("\n", 0, found.start())
            yield "sshpaths", f"{rel}:{i + 1}: {lines[i].strip()}  (give ssh's -i or -S a path through SshPath's argument(): ssh fills its % and reads ~ at its start)"


# A unit's setting that runs a command or sets a variable, its literal continued by a value.
# A literal is read with its escapes, so that an escaped quote (Environment=\"NAME=" + value) does
# not end it and a setting after a "\n" in it is seen.
UNIT_SETTING = re.compile(r'"(?:[^"\\\n]|\\.)*(?:\\n|\b)(Exec(Start|StartPre|StartPost|Stop|StopPost|Reload|Condition)|Environment)='
                          r'(?:[^"\\\n]|\\.)*"\s*\+'
                          r'|format\(\s*"(?:[^"\\\n]|\\.)*(?:\\n|\b)(Exec\w*|Environment)=(?:[^"\\\n]|\\.)*\{')
UNIT_SETTINGS_KEPT = {
    "cli/src/base/text/escape.cpp": "systemd_environment_line itself, which quotes the value it glues",
    "cli/src/support/support_access.cpp": "the program's own fixed folder of the support scripts",
}


# A herdr command that closes a tab, a workspace or a pane: its noun written out, or held by any
# expression that is no literal (a variable, a call, a cast), before "close", or a "close" added to
# a list of words built piece by piece. Only another literal noun ("issue" of glab) passes.
HERDR_CLOSE = re.compile(r'\{\s*(?:"(?:tab|workspace|pane)"|[A-Za-z_](?:[^,{}"]|\{[^{}"]*\})*?)\s*,\s*"close"'
                         r'|\b(?:push_back|emplace_back|insert|append)\s*\((?:[^()"]*,)?\s*"close"\s*\)')
# Each owner holds its one close: another in the same file is written past the owner's check.
HERDR_CLOSE_OWNERS = {
    "cli/src/issues/review/review_cleanup.cpp": "close_agent_tab",
    "cli/src/issues/core/agent_processes_herdr.cpp": "close_and_reap",
}
HERDR_CLOSE_PLANTED = [
    ('  run_herdr_session_command(runner, herdr, {"tab", "close", *slot.tab});', 1),
    ('  run_herdr_session_command(runner, herdr, {noun, "close", id});', 1),
    ('  run_herdr_session_command(runner, herdr, {std::string{kind}, "close", id});', 1),
    ('  args.push_back("close");', 1),
    ('  glab(runner, {"issue", "close", std::string(iid), "-R", project});', 0),
    ('  auto closed = linked_file_call(agent, name, "close", {{"handle", *handle}});', 0),
]


def herdr_close_lines(rel, lines):
    code = "\n".join(l.split("//", 1)[0] for l in lines)
    for found in HERDR_CLOSE.finditer(code):
        i = code.count("\n", 0, found.start())
        yield i, f"{rel}:{i + 1}: {lines[i].strip()}  (close a tab through close_agent_tab or close_and_reap)"


def herdr_close_findings(root):
    for line, want in HERDR_CLOSE_PLANTED:
        got = len(list(herdr_close_lines("cli/src/work/planted.cpp", [line])))
        if got != want:
            yield "tabs", f"the planted line {line.strip()!r} gives {got} findings of the check of closed tabs, not {want}"
    for rel, lines in program_sources(root, FOLDERS):
        found = list(herdr_close_lines(rel, lines))
        if rel in HERDR_CLOSE_OWNERS:
            if not found:
                yield "tabs", f"{rel}: {HERDR_CLOSE_OWNERS[rel]} closes no tab any more: a kept owner that is gone"
            found = found[1:]
        yield from (("tabs", item) for _, item in found)


LAB_TOKEN_READ = re.compile(r'"TAVREL_GITLAB_TOKEN"')
LAB_TOKEN_READS_KEPT = {
    "cli/src/work/work_checkout.cpp": "person_gitlab_token, the one reader",
    "cli/src/base/host/command_runner.hpp": "the program's own secrets, which no child of code from outside gets: no read",
    "cli/src/describe/describe_document.cpp": "the catalogue's description of the variable, no read",
}
LAB_TOKEN_TAKEN = re.compile(r"\bperson_gitlab_token\s*\(")
NAMED_HOST_FOLDERS = ("cli/src/work/", "cli/src/fix/")


def lab_token_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            where = f"{rel}:{i + 1}: {line.strip()}"
            if LAB_TOKEN_READ.search(code) and rel not in LAB_TOKEN_READS_KEPT:
                yield "labtoken", where + "  (take the person's GitLab token from person_gitlab_token)"
            if (LAB_TOKEN_TAKEN.search(code) and rel.startswith(NAMED_HOST_FOLDERS)
                    and rel not in ("cli/src/work/work_checkout.cpp", "cli/src/work/work_checkout.hpp")):
                yield "labtoken", where + "  (a host an address named gets its token from gitlab_token_for)"


# A credential attribute's literal, at the start of the literal or of one of its lines, continued by
# a value.
CREDENTIAL_LINE = re.compile(r'"(?:[^"\n]*\\n)?(?:username|password|protocol|host|path|url|password_expiry_utc)=[^"\n]*"\s*\+'
                             r'|format\(\s*"(?:[^"\n]*\\n)?(?:username|password|protocol|host|path|url)=[^"\n]*\{')
CREDENTIAL_LINES_KEPT = {
    "cli/src/services/hypervisor/libvirt.cpp": "virt-install's --disk option (path=...,format=...), no credential",
}


def credential_line_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        if rel in CREDENTIAL_LINES_KEPT:
            continue
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        for found in CREDENTIAL_LINE.finditer(code):
            i = code.count("\n", 0, found.start())
            yield "credentials", f"{rel}:{i + 1}: {lines[i].strip()}  (write git's credential lines with credential_lines)"


def unit_setting_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        found = [code.count("\n", 0, m.start()) for m in UNIT_SETTING.finditer(code)]
        # The line that glues the setting is the one that must take its words from the helper.
        found = [i for i in found if "systemd_exec_line(" not in lines[i] and rel not in UNIT_SETTINGS_KEPT]
        yield from (("units", f"{rel}:{i + 1}: {lines[i].strip()}  (write a unit's command line with systemd_exec_line, a variable with systemd_environment_line)")
                    for i in found)


def shown_command_lines(rel, lines):
    code = "\n".join(l.split("//", 1)[0] for l in lines)
    for found in RAW_SHOWN_COMMAND.finditer(code):
        i = code.count("\n", 0, found.start())
        if any(rel == kept and text in lines[i] for kept, text in SHOWN_COMMAND_LINES_KEPT):
            continue
        yield f"{rel}:{i + 1}: {lines[i].strip()}  (build a shown command with shown_command: it quotes each word)"


def shown_command_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        if rel not in SHOWN_PATTERNS_KEPT:
            yield from (("commands", item) for item in shown_command_lines(rel, lines))
    for planted in SHOWN_COMMAND_PLANTED:
        if not list(shown_command_lines("cli/src/dev/planted.cpp", planted.split("\n"))):
            yield "commands", f"the planted line {planted.strip()!r} passes the check of shown commands"
    for line in SHOWN_COMMAND_PASSING:
        for item in shown_command_lines("cli/src/dev/planted.cpp", [line]):
            yield "commands", f"the planted line {line.strip()!r} is refused by the check of shown commands: {item}"


def plain_change_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        if rel not in ASKED_READS_KEPT:
            for i, line in enumerate(lines):
                if ASKED_READ.search(line.split("//", 1)[0]):
                    yield "changes", f"{rel}:{i + 1}: {line.strip()}  (a POST read as a read must change nothing: list it, or send it with send_portal_change)"
        if rel.startswith(PLAIN_REQUEST_DEFINED):
            continue
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        if not rel.startswith("cli/src/services/portal/") and rel not in PORTAL_TOKENS_KEPT:
            for call in PORTAL_TOKEN_BY_HAND.finditer(code):
                line = code.count("\n", 0, call.start())
                yield "changes", (f"{rel}:{line + 1}: {lines[line].strip()}  (a portal request gets its credential "
                                  "through OwnClientChange or the portal's roads)")
        for call in PLAIN_REQUEST.finditer(code):
            line = code.count("\n", 0, call.start())
            yield "changes", f"{rel}:{line + 1}: {lines[line].strip()}  (send a read with send_portal_read, a change with send_portal_change)"


# The development runs, the services that take a checkout path, the agents' files a run puts
# into its checkout (and `agents unlink`, which takes them back), the context file of a fix
# worktree and the fleet's offline edits of its shared checkout.
CHECKOUT_FOLDERS = ("cli/src/dev/", "cli/src/services/toolchain/", "cli/src/services/editor_files/",
                    "cli/src/services/dev_deps/", "cli/src/services/env_core/", "cli/src/services/dev_run/",
                    "cli/src/agents/dev_agent_files.cpp", "cli/src/agents/skills.cpp", "cli/src/agents/unlink.cpp",
                    "cli/src/fix/fix_context.cpp", "cli/src/fleet/")
CHECKOUT_WRITER = "cli/src/services/dev_run/written_files.cpp"
CHECKOUT_WRITE = re.compile(
    r"(?P<call>std::o?fstream|\b(?:write_file_inside|write_state_file|write_state_file_shown_as|write_state_file_via"
    r"|write_new_state_file|write_new_file|replace_person_file|append_line_cutting_torn_tail|fopen|_wfopen"
    r"|append_to_file|copy_file|rename|renameat2?|create_directories|create_directory|mkdirat?|remove|remove_all"
    r"|remove_tree|unlink|unlinkat|link|linkat|permissions|f?chmod|create_symlink|create_directory_symlink"
    r"|create_hard_link|resize_file|symlink|symlinkat|f?truncate|(?<![.>])try_lock_file|wait_lock_file"
    r"|folder_following_link)"
    r"|(?:fs|filesystem)::copy)(?:\s+\w+)?\s*\(\s*(?P<arg>[^,()]*)")
STRING_LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')
# An open that may create or write a file, which the names above do not show.
CHECKOUT_OPEN = re.compile(r"(?P<call>::open(?:at)?|_wsopen_s|CreateFileW)\s*\(\s*(?P<arg>[^,()]*)"
                           r"(?=.*\b_?(?:O_CREAT|O_WRONLY|O_RDWR|O_TRUNC|O_APPEND|GENERIC_WRITE)\b)")
# (file, the write and its first argument) -> where it writes, which is no checkout.
CHECKOUT_WRITES_KEPT = {
    ("cli/src/dev/site/site_connect.cpp", "write_state_file(target"): "the site's CA bundle in the configuration folder",
    ("cli/src/dev/site/vm_copy.cpp", "std::ofstream(local / file"): "a verified NuGet package in the VM's staging folder",
    ("cli/src/dev/site/vm_copy.cpp", "std::ofstream(file"): "a snapshot's file in the export folder",
    ("cli/src/services/toolchain/toolchain.hpp", "write_new_file(const std::filesystem::path& path"):
        "the new-file write, which no checkout write calls",
    ("cli/src/services/toolchain/toolchain.cpp", "write_new_file(const std::filesystem::path& path"):
        "the new-file write, which no checkout write calls",
    ("cli/src/services/toolchain/toolchain.cpp", "write_new_state_file(path"): "the new-file write itself",
    ("cli/src/services/editor_files/editor_files.cpp", "write_state_file(path"):
        "the workspace file beside the checkout, outside it",
    ("cli/src/services/dev_deps/identity.cpp", "write_state_file(file"): "a file of the dependency cache",
    ("cli/src/services/dev_deps/source.cpp", "write_new_state_file(marker"):
        "the install's marker inside the node_modules or the cache entry the install made",
    ("cli/src/services/dev_deps/source.cpp", "write_state_file(file"): "the npm configuration in the dependency cache",
    ("cli/src/services/dev_deps/verified.cpp", "remove_tree(path"): "a stale environment of the cache, removed as itself",
    ("cli/src/services/dev_deps/installer.cpp", "create_directories(folder"): "an installer's cache in the run's state folder",
    ("cli/src/services/dev_deps/npm.cpp", "remove(job.marker"):
        "the install's own marker, after the check that no link stands in node_modules",
    ("cli/src/services/dev_deps/python.cpp", "create_directory(copy"): "the isolated source copy, a fresh folder in the cache",
    ("cli/src/services/dev_deps/python.cpp", "create_directories(target.parent_path"): "a folder of that copy",
    ("cli/src/services/dev_deps/python.cpp", "create_directory(chosen"): "a fresh environment folder in the cache",
    ("cli/src/services/dev_deps/source.cpp", "create_directories(folder"): "the dependency cache's own folders",
    ("cli/src/services/dev_run/run_files.cpp", "remove(path"): "a run's file in dev-runs",
    ("cli/src/services/dev_run/run_files.cpp", "remove(it->path"): "a leftover run file in dev-runs",
    ("cli/src/agents/skills.cpp", "create_directories(folder"):
        "the skills folder the person names (or the agent's own); below it only the held folder writes",
    ("cli/src/dev/clone/clone.cpp", "create_directories(src"):
        "the person's own source folder the clones go into; all below it is held from it",
    ("cli/src/dev/site/vm_copy.cpp", "create_directory(local"): "a fresh staging folder of NuGet packages for the VM",
    ("cli/src/dev/site/vm_copy.cpp", "remove_tree(path"): "that staging folder, removed as itself",
    ("cli/src/dev/site/vm_copy.cpp", "create_directories(file.parent_path"): "a folder of a snapshot in the export folder",
    ("cli/src/dev/site/vm_copy.cpp", "create_directory(directory"): "the fresh export folder of a VM copy",
    ("cli/src/dev/site/vm_copy.cpp", "create_directories(directory / root / side"): "a side of a snapshot in it",
    ("cli/src/dev/site/vm_copy.cpp", "remove(patch"): "an empty patch git wrote in that export folder",
    ("cli/src/services/dev_deps/python.cpp", "copy_file(file"): "the isolated source copy in the cache",
    ("cli/src/services/dev_run/run_files.cpp", "write_state_file(path"): "a run's file in dev-runs",
}


# The loop's plain writes of a file, none into a place an agent sees. (file, the write and its
# first argument) -> where it writes.
AGENT_WRITES_KEPT = {
    ("cli/src/issues/watch/watch_promotion.cpp", "write_state_file(*promotion.state_file"): "the watch's own state",
    ("cli/src/issues/review/review_watch_events.cpp", "write_state_file(path"): "the review watch's state file",
    ("cli/src/services/loop_delivery/ci_verify.cpp", 'write_state_file(folder / ".git" / "objects" / "info" / "alternates"'):
        "the loop's own checkout of a head, made afresh where no run reaches",
    ("cli/src/services/loop_delivery/ci_verify.cpp", "write_state_file(record"):
        "the verify run's record in the loop's state folder, which no run sees",
    ("cli/src/issues/core/author_sandbox.cpp", "write_state_file(files.plan"):
        "the verify run's sandbox plan in the loop's state folder, which no run sees",
}


# A write of a whole file, the kind an agent could redirect through a link at its name (the
# loop's folders made and removed go through `remove_tree` and the held folders' own rules).
AGENT_FILE_WRITE = re.compile(
    r"(?P<call>std::o?fstream|\b(?:write_file_inside|write_state_file|write_state_file_shown_as|write_state_file_via"
    r"|write_new_state_file|write_new_file|replace_person_file|append_line_cutting_torn_tail|fopen"
    r"|append_to_file|copy_file))(?:\s+\w+)?\s*\(\s*(?P<arg>[^,()]*)")


def agent_write_findings(root):
    for rel, lines in program_sources(root, CLONE_FOLDERS, suffixes=(".cpp",)):
        for i, line in enumerate(lines):
            for write in AGENT_FILE_WRITE.finditer(line.split("//", 1)[0]):
                key = (rel, f"{write.group('call')}({write.group('arg').strip()}")
                if key not in AGENT_WRITES_KEPT:
                    yield "held", (f"{rel}:{i + 1}: {line.strip()}  (write into an agent's places through BotFolder "
                                     "or a HeldFolder: the folder held, no link followed)")


# The git runs and child starts that could run in an agent's checkout without `AgentClone`.
CLONE_FOLDERS = ("cli/src/issues", "cli/src/services/loop_delivery", "cli/src/work")
BARE_GIT = re.compile(r'\b(run_git_output|run_git_capture|run_git_capture_or_reason|git_succeeds|run_git_checked|'
                      r'run_git_paths|git_command|build_command|run_captured)\s*\(|\.program\s*=\s*"git"')
CLONE_SAID = ("shared-clone:", "no-agent-clone:")


def clone_findings(root):
    for rel, lines in program_sources(root, CLONE_FOLDERS, suffixes=(".cpp",)):
        for i, line in enumerate(lines):
            near = "\n".join(lines[max(0, i - 2):i + 1])
            if not BARE_GIT.search(line.split("//", 1)[0]) or any(said in near for said in CLONE_SAID):
                continue
            yield "clones", (f"{rel}:{i + 1}: {line.strip()}  (run git in an agent's checkout through AgentClone, or "
                             "say where this runs with // shared-clone: <why> or // no-agent-clone: <why>)")


GUEST_SEND = re.compile(r"(?:\.|->)\s*send_files\s*\(")
GUEST_SEND_OWNER = "cli/src/dev/site/guest_send.cpp"
# (file, the call) -> why its folder is no checkout.
GUEST_SENDS_KEPT = {
    ("cli/src/dev/site/vm_copy.cpp", "channel.send_files(files, local, feed)"):
        "the NuGet packages verified here, in a folder this run made",
}


def guest_send_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        if rel == GUEST_SEND_OWNER:
            continue
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if not GUEST_SEND.search(code):
                continue
            if any(rel == kept_rel and call in code for kept_rel, call in GUEST_SENDS_KEPT):
                continue
            yield "sends", (f"{rel}:{i + 1}: {line.strip()}  (send a checkout's files with send_checkout_files: "
                            "each read through its folders held)")


# A tar of this computer's started to pack: its program named, "-c" among the words near it.
LOCAL_PACK = re.compile(r'"tar"')
PACK_WORD = re.compile(r'"-c"')
# file -> why the folder it packs needs no copy of its own.
LOCAL_PACKS_KEPT = {
    "cli/src/services/hypervisor/guest_channel.cpp":
        "packs the folder its callers hand it: send_checkout_files' staged copy, or one the program made",
}


def local_pack_findings(root):
    for rel, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        if rel in LOCAL_PACKS_KEPT:
            continue
        code = [l.split("//", 1)[0] for l in lines]
        if "StagedCopy" in "\n".join(code):
            continue
        for i, line in enumerate(code):
            if LOCAL_PACK.search(line) and any(PACK_WORD.search(l) for l in code[max(0, i - 3):i + 4]):
                yield "sends", (f"{rel}:{i + 1}: {lines[i].strip()}  (pack a checkout's files from a StagedCopy: "
                                "tar packs by path, and a link swapped in since the listing takes what it names)")


SCANNER_RUN = re.compile(r'"gitleaks"')


def scan_rule_findings(root):
    for rel, lines in program_sources(root, CLONE_FOLDERS, suffixes=(".cpp",)):
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        if SCANNER_RUN.search(code) and "scan_rules(" not in code:
            yield "scans", rel + "  (give gitleaks the main checkout's rules with scan_rules: its own look finds the agent's)"


# A git command line's verb found by skipping the words that start with "-": git's options that
# take the next word as their value ("-c name=value", "-C folder", "--git-dir folder") hide it.
HAND_FOUND_VERB = re.compile(r"""\bverb\b.*starts_with\(\s*['"]-['"]\s*\)|starts_with\(\s*['"]-['"]\s*\).*\bverb\b""")
VERB_FINDER = "cli/src/base/host/git_place.cpp"


def verb_findings(root):
    for rel, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp")):
        if rel == VERB_FINDER:
            continue
        for i, line in enumerate(lines):
            if HAND_FOUND_VERB.search(line.split("//", 1)[0]):
                yield "verbs", (f"{rel}:{i + 1}: {line.strip()}  (find a git command line's verb with git_verb_index: "
                                "it knows which of git's options take a value)")


# The callers of the one road back from a held folder to a path: file -> why the folder is the
# program's or the person's own.
OWN_PATHS_KEPT = {
    "cli/src/base/store/held_folder.hpp": "the road itself",
    "cli/src/base/store/held_folder.cpp": "the road itself",
    "cli/src/dev/clone/clone.cpp": "git fills the temporary checkout in the person's source folder, no agent's",
    "cli/src/base/git/agent_clone.cpp": "git rewrites the configuration's copy in this run's own private folder",
    "cli/src/work/worktree_archive.cpp": "mise's cache in this run's own private folder, where the scan's confinement lets it write",
    "cli/src/base/store/staged_copy.cpp": "tar packs the copy read through a checkout's folders held, in this run's own private folder",
    "cli/src/setup/git_setup.cpp": "git edits the copy of the person's git configuration in this run's own private folder",
}
OWN_PATH = re.compile(r"\bown_path\s*\(")


def own_path_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        for i, line in enumerate(lines):
            if OWN_PATH.search(line.split("//", 1)[0]) and rel not in OWN_PATHS_KEPT:
                yield "owned", (f"{rel}:{i + 1}: {line.strip()}  (act through the held folder; a path handed on "
                                "is own_path's, for a folder no other party changes, listed with why)")


def checkout_write_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        if not rel.startswith(CHECKOUT_FOLDERS) or rel == CHECKOUT_WRITER:
            continue
        for i, line in enumerate(lines):
            code = STRING_LITERAL.sub('""', line.split("//", 1)[0])
            for write in list(CHECKOUT_WRITE.finditer(code)) + list(CHECKOUT_OPEN.finditer(code)):
                key = (rel, f"{write.group('call')}({write.group('arg').strip()}")
                if key not in CHECKOUT_WRITES_KEPT:
                    yield "checkouts", (f"{rel}:{i + 1}: {line.strip()}  (write into a checkout with write_checkout_file: "
                                        "no link followed, only the runs' own file replaced)")


# A listener's calls however they are spelled: through "::" or an acceptor, or bare with the
# arguments only a socket call takes (a backlog, a peer's address or none).
SERVER = re.compile(r"::listen\s*\(|\.listen\s*\(|::accept4?\s*\(|#\s*include\s*<boost/(asio|beast)\b"
                    r"|\b(WSAAccept|AcceptEx|accept4)\s*\("
                    r"|(?<![\w.>:])listen\s*\(\s*\w+\s*,\s*(SOMAXCONN|\d+|\w*backlog\w*)\s*\)"
                    r"|(?<![\w.>:])accept\s*\(\s*\w+\s*,\s*(nullptr|NULL|0|&|reinterpret_cast|\(\s*struct)")
SERVERS_KEPT_PREFIX = "cli/src/services/http_server/"
SERVERS_KEPT = {
    "cli/src/base/host/tcp_forward_posix.cpp": "the host-only forward: bytes relayed, no HTTP",
    "cli/src/base/host/tcp_forward_win.cpp": "the host-only forward: bytes relayed, no HTTP",
    "cli/src/base/host/tcp_forward_relay.hpp": "the host-only forward's loop, shared by both systems",
    "cli/src/base/host/tcp_forward_sockets_posix.hpp": "the host-only forward's POSIX sockets",
    "cli/src/base/host/sandbox_net_posix.cpp": "an agent's sandbox's relays and the loop's forwarder: bytes relayed, "
                                               "of the proxy only its one request head read",
}


def server_findings(root):
    for rel, lines in program_sources(root, THREAD_ROOTS, fixtures=True):
        if rel.startswith(SERVERS_KEPT_PREFIX) or rel in SERVERS_KEPT:
            continue
        for i, line in enumerate(lines):
            if SERVER.search(line.split("//", 1)[0]):
                yield "servers", f"{rel}:{i + 1}: {line.strip()}  (serve through services/http_server: one answer a connection, lanes, the cap)"


ALLOCATION_DEFINED = re.compile(r"^\s*(?:void\*?\s*\*?|[\w:]+\*)\s*operator\s+(?:new|delete)\b")
ALLOCATION_OWNER = "testing/replaced_allocation.hpp"
PROC_LISTED = re.compile(r'directory_iterator\w*\s*[({]\s*"/proc/?"\s*[),}]')
PROC_OWNER = "testing/proc_listing.hpp"


# A single quote doubled by hand: `c == '\''` and, on that line or the next, another quote added.
HAND_QUOTED = re.compile(r"""==\s*'\\''\s*\)?\s*(?:\?\s*std::string\("''"\)|\{?\s*\w+\s*(?:\+=\s*"''"|\+=\s*'\\''"""
                         r"""|\.push_back\('\\''\)|\.append\("''"\)))""")
# Files that double a single quote themselves: file -> why.
HAND_QUOTED_KEPT = {
    "devkit/src/powershell/powershell_text.cpp": "quote_powershell itself",
    "cli/src/services/site/site_data.cpp": "nlit: a T-SQL N'' literal, in which only ' ends the text",
}


def quote_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        if rel in HAND_QUOTED_KEPT:
            continue
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if "'\\''" not in code:
                continue
            pair = code + " " + (lines[i + 1].split("//", 1)[0] if i + 1 < len(lines) else "")
            if HAND_QUOTED.search(pair):
                yield "quotes", f"{rel}:{i + 1}: {line.strip()}  (quote a PowerShell string with quote_powershell or powershell_literal)"


# A cmdlet that takes a provider path, and its -Path named or its path given by position (the
# first word after it and its switches that is no parameter).
PATH_CMDLET = (r"\b(?:Get-Content|Set-Content|Add-Content|Clear-Content|Test-Path|Remove-Item|Move-Item|Copy-Item|"
               r"Rename-Item|Get-Item|Get-ChildItem|Get-ItemProperty|Set-ItemProperty|Remove-ItemProperty|"
               r"Resolve-Path|Select-String|Get-FileHash|Get-Acl|Set-Acl|Expand-Archive|Out-File|Import-Csv|"
               r"Export-Csv|Invoke-Item)\b")
WILDCARD_PATH = re.compile(r"(?<![\w-])-Path\b")
POSITIONAL_PATH = re.compile(PATH_CMDLET + r"(?:\s+-(?:Raw|Force|NoNewline|Recurse|File|Directory|Quiet|SimpleMatch))*"
                             r"\s+(?=[$(\'\"]|\\?\")")
# The path written by the helper: the script's text ends and the helper's argument follows.
HELPER_PATH = re.compile(r'"\s*\+?\s*\+?\s*\w*literal_path\(')
CMDLET_NAME = re.compile(r"\b[A-Z][a-z]+-[A-Z]\w*")
# The cmdlets whose -Path names what they create, read as it is.
LITERAL_PATH_CMDLETS = ("New-Item", "New-VHD")
PATH_FOLDERS = ("cli/src", "devkit/src")


def wildcard_path_findings(root):
    for rel, lines in program_sources(root, PATH_FOLDERS):
        if rel.startswith("cli/src/issues/"):
            continue
        for i, line in enumerate(lines):
            code = re.sub(r"^\s*//.*", "", line)
            for found in WILDCARD_PATH.finditer(code):
                cmdlets = CMDLET_NAME.findall(code[:found.start()])
                if not cmdlets or cmdlets[-1] not in LITERAL_PATH_CMDLETS:
                    yield "wildcards", f"{rel}:{i + 1}: {line.strip()}  (name the path with -LiteralPath: powershell_literal_path)"
            after = POSITIONAL_PATH.search(code)
            joined = code[after.end():] + " " + (lines[i + 1].strip() if i + 1 < len(lines) else "") if after else ""
            if after and not HELPER_PATH.match(joined):
                yield "wildcards", f"{rel}:{i + 1}: {line.strip()}  (a path by position is read as -Path: name it with -LiteralPath)"


CREATE_PROCESS = re.compile(r"\bCreateProcessW?\s*\(")
LAUNCH_MADE = re.compile(r"\b(?:windows_launch|windows_command_line)\s*\(")
# The C runtime's quoting of a word: backslashes doubled before a quote, one more for the quote.
OWN_COMMAND_LINE = re.compile(r"\*\s*2\s*\+\s*1\b")
LAUNCH_OWNER = "cli/src/base/host/windows_command_line.cpp"


CLIPBOARD_SET = re.compile(r"\bSetClipboardData\s*\(")
CLIPBOARD_OWNER = "desktop/src/frame/clipboard_text_win.cpp"


def launch_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        if CREATE_PROCESS.search(code) and not LAUNCH_MADE.search(code):
            yield "launches", rel + "  (make a Windows command line with windows_launch: a batch file's words go through cmd.exe)"
        if rel != LAUNCH_OWNER:
            for found in OWN_COMMAND_LINE.finditer(code):
                i = code.count("\n", 0, found.start())
                yield "launches", f"{rel}:{i + 1}: {lines[i].strip()}  (quote a Windows command line's words with windows_launch)"


# The programs that open an address in the person's browser, named as a program to start.
BROWSER_OPENER = re.compile(r'"xdg-open"|"url\.dll,FileProtocolHandler"')
# A call of the judgement, not its definition.
BROWSER_JUDGED = re.compile(r"(?<!bool )\bis_web_address_to_open\s*\(")


# The desktop's openers of an address, the system's default handler (and the Windows form's one
# helper round the shell's), and their judgement.
DESKTOP_OPENER = re.compile(r"\b(g_app_info_launch_default_for_uri|gtk_show_uri\w*|g_app_info_launch_uris\w*|"
                            r"ShellExecute(Ex)?[AW]?|shell_open)\s*\(")
DESKTOP_JUDGED = re.compile(r"(?<![\w:])address_to_open\s*\(")
# The functions that call an opener with no address of a page's: (file, function) -> what they open.
DESKTOP_OPENERS_KEPT = {
    ("desktop/src/frame/desktop_services_gtk.cpp", "open_folder"):
        "a file address that g_filename_to_uri made from a folder of this computer",
    ("desktop/src/frame/desktop_services_win.cpp", "shell_open"):
        "the shell's opener itself: each call of it is judged as an opener's",
    ("desktop/src/frame/desktop_services_win.cpp", "open_folder"):
        "a folder of this computer, which \"explore\" shows in the file browser",
}
FUNCTION_NAME = re.compile(r"(\w+)\s*\(")


def function_at(lines, i):
    """(first line, name) of the function whose body holds line `i`: the nearest line at the
    margin above it (or it) that names a function; (-1, "") when none does."""
    for j in range(i, -1, -1):
        line = lines[j]
        if line and not line[0].isspace() and line[0] not in "/#{}":
            name = FUNCTION_NAME.search(line.split("//", 1)[0])
            if name:
                return j, name.group(1)
    return -1, ""


def desktop_opener_findings(rel, lines, kept=DESKTOP_OPENERS_KEPT):
    """Each opener called outside a function that asks `address_to_open` and is not kept; the
    kept ones it meets go into `used` of the answer's second member."""
    found, used = [], set()
    for i, line in enumerate(lines):
        if not DESKTOP_OPENER.search(line.split("//", 1)[0]):
            continue
        head, name = function_at(lines, i)
        if head == i:
            continue  # the opener's own definition
        body = "\n".join(l.split("//", 1)[0] for l in lines[max(head, 0):i + 1])
        if DESKTOP_JUDGED.search(body):
            continue
        if (rel, name) in kept:
            used.add((rel, name))
            continue
        found.append(f"{rel}:{i + 1}: {line.strip()}  (judge the address with address_to_open in this function "
                     f"before the system's handler takes it)")
    return found, used


# Planted sources of the desktop's openers: (lines, how many findings).
DESKTOP_OPENERS_PLANTED = [
    (["std::expected<void, std::string> open_address(std::string_view text) {",
      "  auto address = address_to_open(text);",
      "  if (!g_app_info_launch_default_for_uri(address->c_str(), nullptr, &error)) return fail();",
      "}",
      "",
      "std::expected<void, std::string> open_link(std::string_view text) {",
      "  // address_to_open( named in a comment is no judgement",
      "  gtk_show_uri_on_window(nullptr, std::string(text).c_str(), GDK_CURRENT_TIME, &error);",
      "}"], 1),
    (["std::expected<void, std::string> open_page(std::string_view text) {",
      "  return shell_open(L\"open\", widen(text), \"the address could not be opened\");",
      "}"], 1),
]


def desktop_opener_self_test():
    failures = []
    for lines, want in DESKTOP_OPENERS_PLANTED:
        found, _ = desktop_opener_findings("desktop/src/frame/planted.cpp", lines)
        if len(found) != want:
            failures.append(f"opens: the planted opener source gives {len(found)} findings, not {want}: {found}")
    return failures


def opener_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        code = "\n".join(l.split("//", 1)[0] for l in lines)
        if BROWSER_OPENER.search(code) and not BROWSER_JUDGED.search(code):
            yield "opens", rel + "  (judge the address with is_web_address_to_open before a browser opener takes it)"
    used = set()
    for rel, lines in program_sources(root, DESKTOP_FOLDERS):
        found, kept = desktop_opener_findings(rel, lines)
        used |= kept
        for item in found:
            yield "opens", item
    for rel, name in sorted(set(DESKTOP_OPENERS_KEPT) - used):
        yield "opens", f"{rel}: {name} is listed as an opener kept but opens nothing there: take it off the list"
    for failure in desktop_opener_self_test():
        yield "opens", failure


# A GitLab job's log, asked by its path.
JOB_TRACE = re.compile(r'jobs/\{\}/trace')
JOB_TRACE_OWNER = "cli/src/services/loop_gitlab/ci_jobs.cpp"
# The readers that quote nothing of the log: what they take, and why it is no secret.
JOB_TRACES_KEPT = {
    "cli/src/disk_watch/main_watch.cpp",  # the names of the failing tests, for the alert's title and rows
}


def trace_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        if rel == JOB_TRACE_OWNER or rel in JOB_TRACES_KEPT:
            continue
        for i, line in enumerate(lines):
            if JOB_TRACE.search(line.split("//", 1)[0]):
                yield "traces", f"{rel}:{i + 1}: {line.strip()}  (read a job's log with read_job_log: it masks what the job printed)"


# The worker's record of its runner changes only through the hold of its lock (WorkerRecordHold):
# a change made beside it is one a second `worker on` or `off` at once can undo. Its path is named
# by its owner alone, so no write, removal or rename of it can be made elsewhere, whichever writer
# it goes through and whether the path is kept in a variable first.
WORKER_RECORD_NAMED = re.compile(r'\bworker_state_path\s*\(|"worker\.json"')
WORKER_RECORD_OWNERS = ("cli/src/worker/worker_state.cpp", "cli/src/worker/worker_state.hpp")
# Planted lines of a worker source, each naming the record's path beside its owner.
WORKER_RECORD_PLANTED = [
    '  const auto record = worker_state_path(ctx.config_dir);',
    '  (void)write_state_file_via(worker_state_path(dir), text, mode);',
    '  std::filesystem::remove(ctx.config_dir / "worker.json", ec);',
]


# Where children run code from outside, and the only ways a child is made there.
OUTSIDE_CODE_PLACES = ("cli/src/services/dev_deps/", "cli/src/services/toolchain/", "cli/src/services/dev_telemetry/",
                       "cli/src/work/worktree_archive.cpp", "cli/src/agents/signed_in.cpp",
                       "cli/src/agents/agents_command.cpp")
OUTSIDE_CODE_RAW = re.compile(
    r"\bRunRequest\s*[{(]|\bRunRequest\s+\w+\s*(?:;|\{|\(|=(?!\s*outside_code_run\(\)))|\bChildCode::kOwn\b"
    r"|\bChildSpec\s*[{(]|\bChildSpec\s+\w+\s*(?:;|\{|\(|=(?!\s*run_request_child\())|\bbuild_command\("
    r"|\b(?:run_program|run_with_timeout|run_with_input|run_with_minimal_env|run_attached|run_attached_status"
    r"|spawn_streaming|spawn_quiet|spawn_detached|spawn_detached_with_input|start_detached|start_dialogue|run_pipe"
    r"|run_captured|run_piped|run_attached_child|start_detached_child|spawn_detached_child|spawn_watched_child"
    r"|spawn_streaming_child|spawn_quiet_child|start_dialogue_child)\s*\(")
OUTSIDE_CODE_PLANTED = [
    "  RunRequest request;",
    "  RunRequest probe{};",
    "  RunRequest copy = request;",
    "  auto ran = runner.run(RunRequest{program, args});",
    "  ChildSpec launch{request.program, request.args, supervised.env, request.cwd};",
    "  ChildSpec launch = build_command(env.vars(), program, args);",
    "  auto ran = runner.run_with_timeout(program, args, limit);",
    "  auto child = runner.spawn_streaming(\"npm\", {\"ci\"});",
    "  auto ran = runner.run(RunRequest());",
    "  request.code = ChildCode::kOwn;",
    "  auto status = runner.run_attached_status(program, args);",
]


def outside_code_lines(rel, lines):
    for i, line in enumerate(lines):
        if OUTSIDE_CODE_RAW.search(line.split("//", 1)[0]):
            yield (f"{rel}:{i + 1}: {line.strip()}  (a run of code from outside is made by outside_code_run, "
                   "its supervised child by run_request_child: it gets none of the program's own secrets)")


def outside_code_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        if rel.startswith(OUTSIDE_CODE_PLACES):
            yield from (("outside", item) for item in outside_code_lines(rel, lines))
    for line in OUTSIDE_CODE_PLANTED:
        if not list(outside_code_lines("cli/src/services/dev_deps/planted.cpp", [line])):
            yield "outside", f"the planted line {line.strip()!r} passes the check of code from outside"
    for line in ("  RunRequest request = outside_code_run();", "  const ChildSpec launch = run_request_child(env, request);",
                 "  auto ran = runner.run(request);", "  void run(const RunRequest& request);",
                 "  auto status = runner.run_attached_outside(program, args);"):
        if list(outside_code_lines("cli/src/services/dev_deps/planted.cpp", [line])):
            yield "outside", f"the planted line {line.strip()!r} is refused by the check of code from outside"


def worker_record_lines(rel, lines):
    for i, line in enumerate(lines):
        if WORKER_RECORD_NAMED.search(line.split("//", 1)[0]):
            yield (f"{rel}:{i + 1}: {line.strip()}  (change worker.json through the WorkerRecordHold "
                   "hold_worker_record gives: another run may be at work on it)")


# A portal path's literal put after a value by "+": GitLab's "/api/v4" and other peers' versioned
# APIs are no portal paths.
PORTAL_PATH_JOINED = re.compile(r'(?:\+=?\s*(?:std::string(?:_view)?\()?"|format\(\s*"\{\})'
                                r'/(?:api/(?!v\d)|ca\.crt"|cli[/"]|install\.sh")')
# Joins that are no portal address, by file and the text of the line: another line of the same
# file is checked as any other.
PORTAL_PATHS_KEPT = {
    ("cli/src/people_hooks/people_hooks_service.cpp", 'base + "/api/users"'): "Netbird's management API, no portal",
    ("cli/src/people_hooks/people_hooks_service.cpp", 'base + "/api/peers"'): "Netbird's management API, no portal",
    ("cli/src/services/release/component.cpp", 'base += "/cli";'):
        "the release base's \"/cli\", after base_address_refusal judged it",
}
PORTAL_PATH_PLANTED = [
    '    request.url = portal + "/api/dev/cli";',
    '  const std::string url = std::string(trim_trailing_slashes(portal)) + "/api/config";',
    '  auto probe = facts.portal + "/ca.crt";',
    '  const std::string base = std::string(portal) + "/cli";',
    '  get(base +\n      "/api/me");',
    '  const auto url = fmt::format("{}/api/dev/environments/{}", portal, id);',
    '  base += "/cli/SHA256SUMS";',
]


def portal_path_lines(rel, lines):
    code = "\n".join(l.split("//", 1)[0] for l in lines)
    for found in PORTAL_PATH_JOINED.finditer(code):
        i = code.count("\n", 0, found.start())
        yield f"{rel}:{i + 1}: {lines[i].strip()}  (make a portal address with portal_address: it judges the base first)"


def portal_path_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        kept = [text for (file, text) in PORTAL_PATHS_KEPT if file == rel]
        for item in portal_path_lines(rel, lines):
            if not any(text in item for text in kept):
                yield "portals", item
    for planted in PORTAL_PATH_PLANTED:
        if not list(portal_path_lines("cli/src/doctor/planted.cpp", planted.split("\n"))):
            yield "portals", f"the planted line {planted.strip()!r} passes the check of portal addresses"


def worker_record_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        if rel not in WORKER_RECORD_OWNERS:
            yield from (("worker", item) for item in worker_record_lines(rel, lines))
    for line in WORKER_RECORD_PLANTED:
        if not list(worker_record_lines("cli/src/worker/planted.cpp", [line])):
            yield "worker", f"the planted line {line.strip()!r} passes the check of the worker's record"


def kit_findings(root):
    tops = ("cli", "desktop", "devkit", "testing", "tests", "bench", "fuzz")
    for rel, lines in program_sources(root, tops, tests=True):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if ALLOCATION_DEFINED.search(code) and rel != ALLOCATION_OWNER:
                yield "allocation", f"{rel}:{i + 1}: {line.strip()}  (replace the allocation functions through {ALLOCATION_OWNER})"
            if PROC_LISTED.search(code) and rel != PROC_OWNER:
                yield "processes", f"{rel}:{i + 1}: {line.strip()}  (list the processes with listed_processes, {PROC_OWNER})"


# A failure's message set whole from a text read out of an answer, not put on one line.
RAW_REFUSAL_WORDS = re.compile(r'\.message\s*=\s*(?:\*\w+|\w+(?:->|\.)get(?:_ref)?<[^>]*>\(\))\s*;')


def refusal_findings(root):
    for rel, lines in program_sources(root, FOLDERS + DESKTOP_FOLDERS):
        for i, line in enumerate(lines):
            if RAW_REFUSAL_WORDS.search(line.split("//", 1)[0]):
                yield "refusals", f"{rel}:{i + 1}: {line.strip()}  (put the peer's words on one line: one_line(...))"


# A write of a file in place, which a run reading it meanwhile finds empty or cut: a stream or an
# open that truncates (appending is not writing in place). Only for a file that no other run reads
# while it is written. (file, the write and its first argument) -> that file.
IN_PLACE_WRITE = re.compile(r"(?P<call>std::ofstream(?![^;]*ios(?:_base)?::app)|::open|_wsopen_s)(?:\s+\w+)?\s*\(\s*"
                            r"(?P<arg>[^,()]*(?:\([^()]*\)[^,()]*)*)(?P<rest>[^;]*)")
IN_PLACE_TRUNCATES = re.compile(r"\b_?O_TRUNC\b")
IN_PLACE_WRITES_KEPT = {
    ("cli/src/dev/site/vm_copy.cpp", "std::ofstream(local / file"): "a verified NuGet package in a fresh staging folder",
    ("cli/src/dev/site/vm_copy.cpp", "std::ofstream(file"): "a snapshot's file in a fresh export folder",
    ("cli/src/dbdelve/dbdelve_install.cpp", "std::ofstream(file"):
        "the archive in the install's download folder, written and read under dbdelve-install.lock",
    ("cli/src/dbdelve/dbdelve_launch.cpp", "std::ofstream(log"): "DBDelve's log, emptied before it starts",
    ("cli/src/describe/snapshot_main.cpp", "std::ofstream(argv[1]"): "the build's generated file, written by one step",
    ("devkit/src/catalog_data/catalog_pack_main.cpp", "std::ofstream(argv[1]"): "the build's generated file",
    ("cli/src/base/host/process_posix.cpp", "::open(log.c_str()"): "a watched child's own new log",
    ("cli/src/base/zip/zip_reader.cpp", "std::ofstream(target"): "a file unpacked into the folder made for the archive",
    ("cli/src/check/ratchet.cpp", "std::ofstream(copy"): "a scratch copy for one check",
    ("cli/src/pack/pack_command.cpp", "std::ofstream(out"): "the archive the person asked for, at the path they named",
}


def in_place_write_findings(root):
    for rel, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        if rel.startswith("cli/src/base/store/"):
            continue
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            for write in IN_PLACE_WRITE.finditer(code):
                if write.group("call") != "std::ofstream" and not IN_PLACE_TRUNCATES.search(write.group("rest")):
                    continue
                if (rel, f"{write.group('call')}({write.group('arg').strip()}") not in IN_PLACE_WRITES_KEPT:
                    yield "in place", (f"{rel}:{i + 1}: {line.strip()}  (replace a file another run reads with "
                                       "write_state_file or replace_person_file: it sees the old file or the new one)")


PRESENCE_LOCK = re.compile(r'\bwrite_new_state_file\s*\([^;]*lock', re.IGNORECASE)
PRESENCE_LOCKS_KEPT = {"cli/src/setup/git_setup.cpp"}


def presence_lock_findings(root):
    for rel, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp")):
        if rel.startswith("cli/src/base/store/") or rel in PRESENCE_LOCKS_KEPT:
            continue
        for i, line in enumerate(lines):
            if PRESENCE_LOCK.search(line.split("//", 1)[0]):
                yield "locks", (f"{rel}:{i + 1}: {line.strip()}  (take a lock with try_lock_file or wait_lock_file: "
                                "a file's presence outlives a killed holder)")


def raw_json_findings(root):
    for rel, lines in program_sources(root, RAW_JSON_FOLDERS, fixtures=True):
        for i, line in enumerate(lines):
            if not RAW_JSON.search(line.split("//", 1)[0]):
                continue
            if RAW_JSON_MARK in line or (i > 0 and RAW_JSON_MARK in lines[i - 1]):
                continue
            yield "json", (f"{rel}:{i + 1}: {line.strip()}  (read outside JSON with records::parse_outside_json: its "
                           f"nesting is bounded; a parse of the program's own text says so with {RAW_JSON_MARK})")


# A project answer read by a GitLab reader that does not check for a list (`call_gitlab_project`,
# `get_gitlab_project_list`), then asked whether it is one or read by a helper that takes what is
# no list for an empty one (the readers of lists themselves ask). The read may wrap onto the line after the assignment.
GITLAB_ANSWER = re.compile(r"\b(\w+)\s*=\s*(?:TAVREL_TRY\(\s*)?(call_gitlab_project|get_gitlab_project_list)\(")
GITLAB_WRAPPED = re.compile(r"\b(\w+)\s*=\s*(?:TAVREL_TRY\(\s*)?$")
GITLAB_WRAPPED_READ = re.compile(r"^\s*(?:TAVREL_TRY\(\s*)?(call_gitlab_project|get_gitlab_project_list)\(")
GITLAB_LIST_FOLDERS = ("cli/src",)
# Helpers that read an answer that is no list as an empty one.
GITLAB_LIST_MAKERS = r"(?:as_list|parse_pipeline_jobs|read_pipeline_jobs)"
# The words of the array readers' failure, written anywhere else: a list checked by hand.
GITLAB_NOT_A_LIST = re.compile(r'did not answer a list"')
# The one paged reader of GitLab lists, and a page read that does not check for a list.
GITLAB_PAGER = re.compile(r"\bread_gitlab_pages\(")
GITLAB_UNCHECKED_READ = re.compile(r"\b(call_gitlab_project|get_gitlab_project_list)\(")
# A read that does not check for a list, of a path that names a list: its last piece one of
# GitLab's listings ("/issues/{}/notes", base + "/diffs", "/approval_rules"), not one record.
GITLAB_LIST_PATH = re.compile(r'"(?:[^"]*/)?(?:notes|diffs|discussions|approval_rules|resource_label_events|pipelines|'
                              r'jobs|merge_requests|issues|commits|statuses|links|members|labels|events|closed_by)"'
                              r'\s*[,)]')


def gitlab_answer(lines, i):
    code = lines[i].split("//", 1)[0]
    answer = GITLAB_ANSWER.search(code)
    if answer:
        return answer.group(1), answer.group(2)
    wrapped = GITLAB_WRAPPED.search(code)
    if wrapped and i + 1 < len(lines):
        read = GITLAB_WRAPPED_READ.search(lines[i + 1].split("//", 1)[0])
        if read:
            return wrapped.group(1), read.group(1)
    return None


def gitlab_list_findings(root):
    for rel, lines in program_sources(root, GITLAB_LIST_FOLDERS):
        if rel == "cli/src/services/loop_gitlab/gitlab_api.cpp":
            continue
        for i in range(len(lines)):
            code = lines[i].split("//", 1)[0]
            if GITLAB_NOT_A_LIST.search(code):
                yield "gitlists", (f"{rel}:{i + 1}: {lines[i].strip()}  (a list's check is the array readers' own: "
                                   f"read it with call_gitlab_project_array or get_gitlab_project_array)")
            if GITLAB_PAGER.search(code):
                window = "\n".join(l.split("//", 1)[0] for l in lines[i:i + 6])
                if GITLAB_UNCHECKED_READ.search(window):
                    yield "gitlists", (f"{rel}:{i + 1}: {lines[i].strip()}  (read each page with "
                                       f"get_gitlab_project_array: the pager takes the items before a page "
                                       f"that is no list for the whole list)")
            read = GITLAB_UNCHECKED_READ.search(code)
            if read:
                call = (code[read.start():] + "\n" + "\n".join(l.split("//", 1)[0] for l in lines[i + 1:i + 3]))
                call = call.split(";", 1)[0]
                if GITLAB_LIST_PATH.search(call):
                    yield "gitlists", (f"{rel}:{i + 1}: {lines[i].strip()}  (a list is read with "
                                       f"call_gitlab_project_array or get_gitlab_project_array, or "
                                       f"call_gitlab_project_list_or_none where no list is none: a success "
                                       f"that is no list fails)")
            answer = gitlab_answer(lines, i)
            if not answer:
                continue
            name, _ = answer
            word = re.escape(name)
            asked = re.compile(r"\b" + word + r"\b\)?(->|\.)is_array\(|\b" + GITLAB_LIST_MAKERS + r"\(\s*\**\(?\**"
                               + word + r"\b")
            for j in range(i, min(i + 12, len(lines))):
                if asked.search(lines[j].split("//", 1)[0]):
                    yield "gitlists", (f"{rel}:{j + 1}: {lines[j].strip()}  (read a list with "
                                       f"call_gitlab_project_array or get_gitlab_project_array: a success "
                                       f"that is no list fails)")


# A people service answer's value asked whether it is a list: a list read by hand.
PEOPLE_LIST_BY_HAND = re.compile(r"\.value\)?(->|\.value\(\)\.)is_array\(|\(\*\w+\.value\)\.is_array\(")


def people_list_findings(root):
    for rel, lines in program_sources(root, ("cli/src/people_hooks",)):
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            # The one reader's own check ends in its own failure words.
            if PEOPLE_LIST_BY_HAND.search(code) and "kNotAList" not in code:
                yield "peoplelists", (f"{rel}:{i + 1}: {line.strip()}  (read a list with read_list, gitlab_list or "
                                      f"keycloak_list: a success that is no list fails)")


CONFIRM_REFUSAL = re.compile(r'"[^"\n]*(?:not done|not started|no checkpoint taken|nothing changed) without --yes')
CONFIRM_OWNERS = re.compile(r"\b(?:refused_without_yes|with_confirmation_hint)\(")
CONFIRM_WORDS = re.compile(r'"tavrel [^"\n]*--yes\b[^"\n]*"|"\s+--yes\b[^"\n]*"|"--yes"')
CONFIRM_OWNER_FILE = "cli/src/base/context/confirmation.cpp"
# The usage lines of the command catalogues show each command's form, not a hint.
CONFIRM_CATALOGUES = ("cli/src/describe/", "cli/src/registry/")
CONFIRM_REFUSALS_KEPT = {
    "cli/src/vm/state/vm_plan.cpp": "the apply gate's next is two commands, the plan first, then the apply of that name",
    "cli/src/fleet/fleet_run.cpp": "an adoption's refusal has no next hint",
    "cli/src/vm/restore/restore_mapping.cpp":
        "a restore's next names the plan's own backups in their order, each once, with each --target: no word is lost",
}
CONFIRM_WORDS_KEPT = {
    ("cli/src/admin/admin_users.cpp", '"--yes"'): "a group preview's next: the set of the plan it shows",
    ("cli/src/disk_watch/watch_alerts.cpp", '"--yes"'): "glab's own flag in its issue update",
    ("cli/src/work/worktree_create.cpp", '"--yes"'): "the worktree tool's own flag",
    ("cli/src/vm/images/image_lines.cpp", '"--yes"'): "an interrupted update's way on: continue, or roll back",
    ("cli/src/vm/images/image_component.cpp", '"--yes"'): "what vm recreate does next, in a plan's text",
    ("cli/src/vm/update/rollback_record.cpp", '"--yes"'):
        "an interrupted update's way on (continue, or roll back), and the rollback a checkpoint taken makes possible",
    ("cli/src/vm/update/rollback.cpp", '"--yes"'): "a rollback that stopped after the VM went back: the same rollback again",
    ("cli/src/vm/update/update_run.cpp", '"--yes"'): "an interrupted update's way on, and the rollback an update makes possible",
    ("cli/src/vm/update/update_plan.cpp", '"--yes"'): "an update's next names the applications of the plan shown, or reinstalls them",
    ("cli/src/vm/state/vm_apply.cpp", '"--yes"'): "a VM to make again: vm apply of the described one",
    ("cli/src/vm/state/vm_plan.cpp", '"--yes"'): "a plan's next, and what vm apply or vm recreate does next, in a plan's text",
    ("cli/src/vm/enrol/agent_install.cpp", '"--yes"'): "the reinstall of the applications an enrolment left missing",
    ("cli/src/vm/site_health/local_site.cpp", '"--yes"'): "the reinstall of the applications a site check finds missing",
    ("cli/src/vm/restore/restore_guest.cpp", '"--yes"'): "the undo a restore makes possible",
    ("cli/src/vm/restore/restore_mapping.cpp", '"--yes"'): "a restore's next names the plan's own backups in their order",
}


def masked_strings(code):
    """The code with every string literal's characters but its quotes as "x": a ";" in a message
    ends no statement."""
    return re.sub(r'"(?:[^"\\\n]|\\.)*"', lambda m: '"' + "x" * (len(m.group(0)) - 2) + '"', code)


def confirm_refusal_lines(rel, lines):
    """The lines of a refusal for want of --yes whose next is not the run's own command: from its
    message to the end of the next return statement, no owner of the hint is called."""
    if rel == CONFIRM_OWNER_FILE or rel in CONFIRM_REFUSALS_KEPT:
        return
    code = "\n".join(l.split("//", 1)[0] for l in lines)
    masked = masked_strings(code)
    for found in CONFIRM_REFUSAL.finditer(code):
        at = masked.find("return", found.start())
        if at < 0:
            at = found.start()
        end = masked.find(";", at)
        window = masked[found.start():len(masked) if end < 0 else end + 1]
        back = max(masked.rfind(";", 0, found.start()), masked.rfind("{", 0, found.start()),
                   masked.rfind("}", 0, found.start()))
        window = masked[back + 1:found.start()] + window
        if not CONFIRM_OWNERS.search(window):
            i = code.count("\n", 0, found.start())
            yield i


def confirm_findings(root):
    for rel, lines in program_sources(root, FOLDERS):
        for i in confirm_refusal_lines(rel, lines):
            yield "confirms", f"{rel}:{i + 1}: {lines[i].strip()}  (refuse it with refused_without_yes or with_confirmation_hint: the hint is the command given)"
        if rel == CONFIRM_OWNER_FILE or rel.startswith(CONFIRM_CATALOGUES):
            continue
        for i, line in enumerate(lines):
            for found in CONFIRM_WORDS.finditer(line.split("//", 1)[0]):
                if (rel, found.group(0)) not in CONFIRM_WORDS_KEPT:
                    yield "confirms", f"{rel}:{i + 1}: {line.strip()}  (a confirming command is the one given: with_confirmation_hint)"


CONFIRMS_PLANTED = [
    (['return fail(with_next_hint(new_command_error(exit_code::kRefused, "disconnecting: not done without --yes"),',
      '                           "tavrel gitlab disconnect --yes"));'], 2),
    (['CommandError error = new_command_error(exit_code::kRefused, name + " would restore " + list + ": not done without --yes");',
      'error.next = next + " --yes";',
      'return error;'], 2),
    (['std::string message = "nothing changed without --yes; it would:";',
      'for (const auto& e : plan) message += "; " + e;',
      'return with_next_hint(new_command_error(exit_code::kRefused, message), confirm);'], 1),
    (['return fail(refused_without_yes("disconnecting GitLab"));'], 0),
    (['CommandError error = with_confirmation_hint(',
      '    new_command_error(exit_code::kRefused, name + " would put back " + names + "; all of it: not done without --yes"));',
      'return error;'], 0),
    (['std::string message = "nothing changed without --yes; it would:";',
      'for (const auto& e : plan) message += "; " + e;',
      'return with_error_data(with_confirmation_hint(new_command_error(exit_code::kRefused, message)), data);'], 0),
]


def confirm_self_test():
    failures = []
    for lines, want in CONFIRMS_PLANTED:
        refusals = list(confirm_refusal_lines("cli/src/planted/planted.cpp", lines))
        words = [m.group(0) for l in lines for m in CONFIRM_WORDS.finditer(l.split("//", 1)[0])]
        if len(refusals) + len(words) != want:
            failures.append(f"confirms: the planted source {lines[0].strip()!r} gives {refusals} and {words}, not {want} findings")
    return failures


def findings(root):
    yield from confirm_findings(root)
    yield from lab_token_findings(root)
    yield from gitlab_list_findings(root)
    yield from people_list_findings(root)
    yield from in_place_write_findings(root)
    yield from presence_lock_findings(root)
    yield from raw_json_findings(root)
    yield from kit_findings(root)
    yield from quote_findings(root)
    yield from wildcard_path_findings(root)
    yield from launch_findings(root)
    yield from opener_findings(root)
    yield from trace_findings(root)
    yield from worker_record_findings(root)
    yield from portal_path_findings(root)
    yield from outside_code_findings(root)
    yield from refusal_findings(root)
    yield from thread_findings(root)
    yield from server_findings(root)
    yield from checkout_write_findings(root)
    yield from guest_send_findings(root)
    yield from local_pack_findings(root)
    yield from scan_rule_findings(root)
    yield from own_path_findings(root)
    yield from clone_findings(root)
    yield from verb_findings(root)
    yield from agent_write_findings(root)
    yield from link_findings(root)
    yield from path_list_findings(root)
    yield from diff_header_findings(root)
    yield from peer_line_findings(root)
    yield from member_findings(root)
    yield from plain_change_findings(root)
    yield from shown_command_findings(root)
    yield from unit_setting_findings(root)
    yield from credential_line_findings(root)
    yield from herdr_close_findings(root)
    yield from ssh_path_findings(root)
    yield from list_findings(root)
    for rel, lines in program_sources(root, DESKTOP_FOLDERS):
        for i, line in enumerate(lines):
            if DETACHED.search(line.split("//", 1)[0]) and rel not in DETACHED_KEPT:
                yield "programs", f"{rel}:{i + 1}: {line.strip()}  (start a program for the person with start_program)"
            if INTO_WORDS.search(line.split("//", 1)[0]) and rel not in INTO_WORDS_KEPT:
                yield "lines", f"{rel}:{i + 1}: {line.strip()}  (read a run's line with parse_answer_line: it counts the line first)"
            if CLIPBOARD_SET.search(line.split("//", 1)[0]) and rel != CLIPBOARD_OWNER:
                yield "clipboard", f"{rel}:{i + 1}: {line.strip()}  (place the text with place_text_out_of_history)"
            if CATALOGUE_ASKED.search(line.split("//", 1)[0]) and rel != "desktop/src/core/cli_version.cpp":
                yield "catalogue", f"{rel}:{i + 1}: {line.strip()}  (ask for the catalogue with ask_cli_catalogue)"
    for rel, lines in program_sources(root, FOLDERS, fixtures=True):
        text = "\n".join(lines)
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            where = f"{rel}:{i + 1}: {line.strip()}"
            if DEVICE_SSH_FOLDER.search(code) and rel != "cli/src/base/host/folders.cpp":
                yield "ssh", where + "  (name the device's SSH folder with device_ssh_folder)"
            if ANSWER_READ.search(code) and rel not in ANSWER_READS_KEPT:
                yield "answers", where + "  (read the answer with answer_json, or through the portal's or GitLab's readers)"
            if RAW_PORTAL.search(code) and not rel.startswith("cli/src/services/portal/portal_request."):
                yield "answers", where + "  (send_portal_request_once is the portal client's own step)"
            if SPAWN.search(code) and rel not in SPAWN_KEPT:
                yield "git", where + "  (start children through the runner: its spawn gives them git's limits)"
            if STALL.search(code) and rel not in STALL_KEPT:
                yield "git", where + "  (the stall limit is set once, in every child's environment)"
            if GIT_REQUEST.search(code):
                window = "\n".join(l.split("//", 1)[0] for l in lines[i:i + 15])
                if "kNoTimeLimit" in window:
                    yield "git", where + "  (a git run without limit: give it git_transfer_limit())"
            if MADE_UP_REASON.search(code) and rel != "cli/src/base/host/start_failure.hpp":
                yield "starts", where + "  (end the message with StartReason's text: the system's reason)"
            else:
                for bare in BARE_START.finditer(code):
                    if (rel, bare.group(0)) not in BARE_STARTS_KEPT:
                        yield "starts", where + "  (a failed start says why: add StartReason's text)"
            if (CLOCK_NAME.search(code) and rel not in CLOCK_KEPT and not CLOCK_ROAD.search(code)
                    and not CLOCK_SKIP.search(code)):
                yield "clock", where + "  (read a restart's or a cap's times through issue_event_times)"
            if RUN_FOLDER.search(code) and rel not in RUN_FOLDER_KEPT:
                yield "folders", where + "  (name a run's folder with run_folder_name, place it with run_folders_root)"
            if FACTS_ROAD.search(code) and rel not in FACTS_KEPT:
                yield "facts", where + "  (read the stored facts with read_setup_facts: it refuses facts that fail the checks)"
            if INCIDENT_LOOK.search(code) and rel not in INCIDENT_KEPT:
                yield "incident", where + "  (ask is_loop_red_main_incident: a look-alike is anyone's with the bot's token)"
            if READING_MADE.search(code) and rel not in READINGS_KEPT:
                yield "transcripts", where + "  (take the pass's UsageLimitReading: a new one reads every transcript again)"
            if LOOP_AGENT_HOME.search(code) and rel != "cli/src/services/connect_shared/run_homes.cpp":
                yield "transcripts", where + "  (find a run's transcripts through TranscriptPlaces)"
            if RUN_HOME_ROAD.search(code) and rel not in RUN_HOME_TAKERS:
                yield "transcripts", where + "  (reach what a run wrote in its HOME through TranscriptPlaces or VerifyMarkerPlaces: they follow no link its agent put there)"
            if AGENT_FILE_RAW.search(code) and rel.startswith(AGENT_FILE_READERS):
                yield "transcripts", where + "  (list an agent's files through TranscriptPlaces, read them through AgentFileLines, their values through agent_line_json)"
            if FLEET_LAYER_RAW.search(code) and rel.startswith(FLEET_LAYER_READERS):
                yield "fleetread", where + "  (read the fleet checkout through read_fleet_yaml: its folders held, no link followed)"
            if (INPUT_SET.search(code) and rel.startswith(INPUT_FOLDERS) and rel not in INPUT_KEPT
                    and "input_must_arrive = true" not in "\n".join(l.split("//", 1)[0] for l in lines[max(0, i - 8):i + 8])):
                yield "input", where + "  (a run fed on its input sets input_must_arrive: a child that took part of it has not answered)"
            if LISTING_PATH.search(code) and rel not in LISTING_KEPT and not LISTING_CREATED.search(code):
                yield "listing", where + "  (read the workspace listing through request_workspace_list(ing): it judges the listed ids)"
            if FLEET_RAW_ENCODE.search(code) and rel.startswith(FLEET_FOLDERS):
                yield "segments", where + "  (a query value of a fleet address is encoded by percent_encode_strict)"
            if (RECORD_READER.search(code) and rel.startswith(STRICT_RECORD_FOLDERS)
                    and "deny_unknown()" not in reader_body(lines, i)):
                yield "records", where + "  (a record of the loop refuses members it does not list: call deny_unknown())"
            if RUN_RECORD_READ.search(code) and rel not in RUN_RECORD_READS:
                yield "runs", where + "  (read an agent-run answer through request_run_record: it refuses a member given twice)"
            if READER_REFUSAL.search(code):
                yield "usage", where + "  (a reader's refusal is usage_error(...): it carries the usage hint)"
            if KEPT_LINES_RAW.search(code) and rel.startswith(KEPT_LINES_RUNS):
                yield "services", where + "  (keep a run's last lines with remember_recent_lines)"
            if ENDED_RAW.search(code) and rel.startswith(ENDED_RUNS) and rel != ENDED_DEFINED:
                yield "services", where + "  (word how a run's process ended with child_end_text)"
            if AGENT_RUN.search(code) and rel.startswith(AGENT_FOLDER) and rel != AGENT_RUN_DEFINED:
                yield "agents", where + "  (run an agent program through run_agent_program: the whole run ends at its limit)"
            if (ENV_READ.search(code) and rel not in SETTINGS_KEPT
                    and NUMBER_PARSE.search("\n".join(l.split("//", 1)[0] for l in lines[i:i + 6]))):
                yield "settings", where + "  (read a number setting with read_number_setting: its bounds, no wrap)"
            if GUEST_CALL.search(code) and rel.startswith(GUEST_RUNS) and rel not in GUEST_CALLS_KEPT:
                yield "guest", where + "  (call the guest through TimedGuest: its time lands in the phase's dev.guest records)"
            if SERVICE_CHILD.search(code) and rel not in SERVICE_CHILD_KEPT:
                yield "services", where + "  (a Python service runs as its verified interpreter: python_service_child)"
        code_text = "\n".join(l.split("//", 1)[0] for l in lines)
        if LET_GO_START.search(code_text) and WAIT_A_WHILE.search(code_text):
            yield "watches", rel + "  (watch a detached start through the handle start_detached gives)"
        if (rel in SERVICE_CHILD_KEPT and rel not in SERVICE_CHILD_DEFINED and SERVICE_CHILD.search(text)
                and not PYTHON_SERVICE_CHILD.search(text)):
            yield "services", rel + "  (starts services but has no road for a Python one: python_service_child)"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for road, item in found:
        print(f"{road}: {item}")
    missing = [(road, rel) for road, kept in (("answers", ANSWER_READS_KEPT), ("clock", CLOCK_KEPT),
                                                 ("incident", INCIDENT_KEPT), ("input", INPUT_KEPT),
                                                 ("facts", FACTS_KEPT),
                                                 ("transcripts", READINGS_KEPT), ("programs", DETACHED_KEPT),
                                                 ("folders", RUN_FOLDER_KEPT), ("guest", GUEST_CALLS_KEPT),
                                                 ("settings", SETTINGS_KEPT), ("threads", THREADS_KEPT),
                                                 ("servers", SERVERS_KEPT), ("commands", SHOWN_PATTERNS_KEPT), ("units", UNIT_SETTINGS_KEPT),
                                                 ("credentials", CREDENTIAL_LINES_KEPT),
                                                 ("changes", ASKED_READS_KEPT), ("listing", LISTING_KEPT),
                                                 ("quotes", HAND_QUOTED_KEPT),
                                                 ("owned", OWN_PATHS_KEPT), ("sends", LOCAL_PACKS_KEPT),
                                                 ("traces", JOB_TRACES_KEPT))
               for rel in kept if not os.path.exists(os.path.join(root, rel))]
    for road, rel in missing:
        print(f"{road}: {rel} is listed as kept but is gone: take it off the list")
    for rel, option in PATH_LISTS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or f'"{option}"' not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("paths", rel))
            print(f"paths: {rel} no longer lists paths with {option}: take it off the list")
    for rel, write in CHECKOUT_WRITES_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or write.split("(", 1)[1] not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("checkouts", rel))
            print(f"checkouts: {rel} no longer holds {write}: take it off the list")
    for rel, text in PORTAL_PATHS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or text not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("portals", rel))
            print(f"portals: {rel} no longer holds {text}: take it off the list")
    for rel, text in SHOWN_COMMAND_LINES_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or text not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("commands", rel))
            print(f"commands: {rel} no longer holds {text}: take it off the list")
    for rel, code in RAW_LISTS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or code not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("lists", rel))
            print(f"lists: {rel} no longer holds {code}: take it off the list")
    for rel, call in GUEST_SENDS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or call not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("sends", rel))
            print(f"sends: {rel} no longer holds {call}: take it off the list")
    for rel, literal in BARE_STARTS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or literal not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("starts", rel))
            print(f"starts: {rel} no longer holds {literal}: take it off the list")
    for failure in confirm_self_test():
        missing.append(("confirms", failure))
        print(failure)
    for (rel, literal), _why in CONFIRM_WORDS_KEPT.items():
        path = os.path.join(root, rel)
        if not os.path.exists(path) or literal not in open(path, encoding="utf-8", errors="replace").read():
            missing.append(("confirms", rel))
            print(f"confirms: {rel} no longer holds {literal}: take it off the list")
    for rel in CONFIRM_REFUSALS_KEPT:
        path = os.path.join(root, rel)
        if not os.path.exists(path) or not CONFIRM_REFUSAL.search(open(path, encoding="utf-8", errors="replace").read()):
            missing.append(("confirms", rel))
            print(f"confirms: {rel} no longer refuses for want of --yes: take it off the list")
    if found or missing:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
