### Tavrel desktop words: English.
### The three catalogues (English, French, Spanish) hold the same message ids in the same order,
### each with the same variables.

## The tray: menu, tooltip and notifications

tray-checking = Checking…
tray-connected = Connected
tray-connected-ends = Connected · VPN sign-in ends { $when }
tray-vpn-off = VPN off
tray-vpn-sign-in-ended = VPN sign-in ended
tray-vpn-not-installed = VPN not installed
tray-vpn-other-profile = VPN on another profile
tray-session-expired = Signed out
tray-no-routes = Lab not reachable
tray-portal-down = Portal not answering
tray-gitlab-down = GitLab not answering
tray-needs-repair = Needs repair
tray-needs-look = Needs a look
tray-cli-missing = tavrel is missing
tray-cli-outdated = tavrel is out of date
tray-unknown-state = State unknown
tray-check-failed = Could not check: { $reason }
tray-tooltip = Tavrel · { $state }
tray-in-days =
    { $n ->
        [one] in { $n } day
       *[other] in { $n } days
    }
tray-in-hours = in { $n } h
tray-in-minutes = in { $n } min
tray-ends-on =
    { $day ->
        [today] today at { $time }
        [tomorrow] tomorrow at { $time }
        [mon] on Monday at { $time }
        [tue] on Tuesday at { $time }
        [wed] on Wednesday at { $time }
        [thu] on Thursday at { $time }
        [fri] on Friday at { $time }
        [sat] on Saturday at { $time }
       *[sun] on Sunday at { $time }
    }
tray-repair = Repair
tray-review-checks = Review the checks
tray-sign-in = Sign in
tray-sign-in-vpn = Sign in to the VPN
tray-turn-on-vpn = Turn the VPN on
tray-finish-setup = Finish the setup
tray-update = Update
tray-update-to = Update Tavrel to { $version }
tray-vpn = VPN
tray-start-at-login = Start at login
tray-my-site = My site
tray-site-running = { $name } · running
tray-site-stopped = { $name } · stopped
tray-start = Start
tray-stop = Stop
tray-open-site = Open the site
tray-open-ng = Open the new interface
tray-create-vm = Create my site
tray-tools = Tools
tray-tool-portal = Portal
tray-tool-portal-later = Portal (known once you sign in)
tray-all-tools = All tools
tray-open-tavrel = Open Tavrel
tray-open-portal = Open the portal
tray-open-portal-later = Open the portal (known once you sign in)
tray-admin = Administration
tray-version = Tavrel { $version }
tray-quit = Quit
tray-note-outdated = tavrel { $cli } is older than this app ({ $app })
tray-button-update = Update
tray-note-vpn-ends = Your VPN sign-in ends { $when }
tray-note-vpn-ends-body = Renew it now to stay connected.
tray-button-renew = Renew
tray-note-vpn-ended = Your VPN sign-in ended
tray-note-vpn-ended-body = Sign in again to reach the lab.
tray-button-sign-in-again = Sign in again
tray-note-session-ends = Your Tavrel session ends soon
tray-note-ends-body = It ends { $when }: sign in again to keep working.
tray-note-session-ended = Your Tavrel session ended
tray-note-session-ended-body = Sign in again to keep working.
tray-button-sign-in = Sign in
tray-note-needs-you = { $task } needs you
tray-note-details = Open Tavrel for the details.
tray-button-open = Open
tray-note-vm-stopped = Your site stopped
tray-note-confirm-browser = Confirm in your browser
tray-note-confirm-browser-body = A sign-in page waits for you in your browser.
tray-note-vm-stopped-body = { $name } is not running any more.
tray-note-whats-new = What's new in Tavrel { $version }
tray-note-whats-new-body = See what changed in this version.
tray-button-whats-new = What's new
tray-note-task-failed = Not finished: { $task }
tray-note-app-update = Tavrel { $version } is available
tray-note-app-update-body = Update now: it takes a minute.
tray-note-app-package-body = Update it with your system's package manager.
tray-button-update-app = Update the app
tray-note-updates-available =
    { $n ->
        [one] { $n } update available
       *[other] { $n } updates available
    }
tray-note-updates-available-body = Ready to install: { $items }.
tray-note-site-repair = Your site needs a repair
tray-note-site-repair-body = { $name } did not answer at its address. Open My VM to repair its network.
tray-note-site-busy = Your site is busy
tray-note-site-busy-body = { $task } is still going on: try again when it ends.
tray-note-app-update-ready = Update { $version } ready
tray-note-app-update-waits-task = It installs when “{ $task }” ends: nothing stops before.
tray-note-dev-resumes = Your development session starts again
tray-note-dev-resumes-body = Your development session on { $vm } starts again with the same folder.
tray-note-auto-update-fails = Automatic updates did not work
tray-note-auto-update-fails-body = Open Tavrel to update by hand.
tray-task-vpn-on = Turning the VPN on
tray-done-vpn-on = The VPN is on
tray-task-vpn-off = Turning the VPN off
tray-done-vpn-off = The VPN is off
tray-task-repair = Repairing
tray-done-repair = Repaired
tray-task-sign-in = Signing in
tray-done-sign-in = Signed in
tray-task-renew = Renewing the VPN sign-in
tray-done-renew = The VPN sign-in is renewed
tray-task-setup = Setting up this computer
tray-done-setup = This computer is set up
tray-task-update = Updating Tavrel
tray-done-update = Tavrel is up to date
tray-task-vm-start = Starting the site
tray-done-vm-start = The site is running
tray-task-vm-stop = Stopping the site
tray-done-vm-stop = The site is stopped
tray-task-vm-create = Creating your VM
tray-done-vm-create = Your VM is ready
tray-task-vm-apply = Applying the VM's settings
tray-done-vm-apply = The VM's settings are applied
tray-task-components = Updating the components
tray-done-components = The components are up to date
tray-task-ws-start = Starting the workspace
tray-done-ws-start = The workspace is running
tray-task-ws-open = Opening the workspace
tray-done-ws-open = The workspace is open
tray-task-site-copy = Copying the site
tray-done-site-copy = The site is copied
tray-task-db-open = Opening the database
tray-done-db-open = The database is open
tray-task-vm-rdp = Opening the remote desktop
tray-done-vm-rdp = The remote desktop is open
tray-task-vm-powershell = Opening PowerShell on the VM
tray-done-vm-powershell = PowerShell is open on the VM
tray-task-vm-update = Updating the site
tray-done-vm-update = The site is updated
tray-task-vm-rollback = Rolling the site back
tray-done-vm-rollback = The site is rolled back
tray-task-site-repair = Repairing the site's network
tray-done-site-repair = The site's network is repaired
tray-task-support-open = Opening remote help
tray-done-support-open = Remote help is on
tray-task-support-close = Closing remote help
tray-done-support-close = Remote help is off
tray-task-vm-restore = Restoring the databases
tray-done-vm-restore = The databases are restored
tray-task-site-dev = Starting development
tray-done-site-dev = Development is running
tray-task-dev-fix = Fixing the development setup
tray-done-dev-fix = The development setup is fixed
tray-task-dev-defender = Excluding the folder from scans
tray-done-dev-defender = The folder is excluded from scans
tray-task-vm-recreate = Recreating the VM
tray-done-vm-recreate = The VM is recreated
tray-task-site-db-copy = Copying the database
tray-done-site-db-copy = The database is copied
tray-task-site-db-open = Opening the database tool
tray-done-site-db-open = The database tool is open
tray-task-site-db-repair = Repairing the database
tray-done-site-db-repair = The database is repaired
tray-task-site-db-access = Granting database access
tray-done-site-db-access = Database access is granted
tray-task-vm-restore-read = Reading the backups
tray-done-vm-restore-read = The backups are read
tray-task-vm-restore-undo = Undoing the restore
tray-done-vm-restore-undo = The restore is undone
tray-task-vm-remove = Removing the VM
tray-done-vm-remove = The VM is removed
tray-tooltip-support = Remote help on: { $minutes } min left
tray-tooltip-support-unlimited = Remote help on: until you stop it
tray-stop-remote-help = Stop remote help
task-partial = { $what }: partly done

## The panels and the wizard

wizard-note-done = Your Tavrel site is ready
wizard-note-needs_you = Setting up this PC needs you
wizard-note-done_body = Open the wizard to open it and see what comes next.
wizard-note-needs_you_body = Everything done so far is kept.
wizard-note-open = Open
component-cli-name = Tavrel command line
component-desktop-name = Tavrel app
component-netbird-name = NetBird VPN
component-herdr-name = herdr

## The panel page: frame, store, tasks, Activity and its pages

nav-overview = Overview
nav-components = Components
nav-site = My site
nav-today = Today
nav-environments = Environments
nav-apps = Applications
nav-profiles = Profiles
nav-changes = Changes
nav-fleet_settings = Fleet settings
nav-sites = Sites
nav-diagnostic = Help and diagnostic
nav-tools = Tools
nav-profile = My profile
nav-settings = Settings
nav-whatsnew = What's new
overview-title = Overview
components-title = Components
site-title = My site
today-title = Today
environments-title = Environments
apps-title = Applications
profiles-title = Profiles
changes-title = Changes
fleet_settings-title = Fleet settings
sites-title = Sites
diagnostic-title = Help and diagnostic
tools-title = Tools
profile-title = My profile
settings-title = Settings
whatsnew-title = What's new
nav-label = Sections
nav-group-mywork = My work
nav-group-operate = Operate
nav-group-pc = This PC
start-asking = Asking tavrel what it can do…
start-no_answer = tavrel did not answer.
common-cancel = Cancel
common-dismiss = Dismiss
common-retry = Retry
error-title = This could not be loaded
task-state-running = In progress
task-state-done = Done
task-state-needs_you = Needs your action
task-state-failed = Failed
task-state-stopped = Stopped
task-state-partial = Partly done
step-state-todo = to do
step-state-now = in progress
step-state-done = done
step-state-failed = failed
role-admin = Administrator
role-operator = Operator
role-developer = Developer
session-banner-expired = Your session expired: sign in again to see your data.
session-banner-signed_out = You are not signed in to the portal on this PC.
session-chip-expired = Session expired
session-chip-signed_out = Not signed in
session-page-signed_out = You are not signed in to the portal on this PC: sign in to see this page.
session-page-expired = Your session expired: sign in again to see this page.
session-signing_in = Confirm the sign-in in your browser…
session-sign_out_needed = Sign out of Windows and back in to finish.
session-reboot_needed = Restart this PC to finish.
session-sign_out_now = Sign out now
session-reboot_now = Restart now
action-sign_in = Sign in again
action-update_tavrel = Update Tavrel
action-vpn_on = Turn on VPN
action-vpn_renew = Sign in again
action-repair_all = Repair
action-setup = Set up this PC
action-install = Install
action-update = Update
action-repair = Repair
action-update_vm = Update my site
action-rollback = Roll back
banner-outdated = tavrel { $cli } is older than this app ({ $app }). Update it to use the app.
banner-missing = tavrel is not installed or does not answer: { $why }
version-build = { $release } · build { $build }
version-release = { $release }
version-built = built { $date }
version-newer_image = Newer image
version-plain = { $v }
version-none = Not installed
version-untracked = No newer version
version-untracked_why = This component has no release feed: it stays as installed.
version-not_checked = Not checked
whatsnew-lead = What changed for you on this PC, update by update.
whatsnew-none = The notes of this release cannot be read yet.
whatsnew-current = Current
whatsnew-internal =
    { $n ->
        [one] { $n } internal change
       *[other] { $n } internal changes
    }
whatsnew-nothing = Nothing to tell for this update.
whatsnew-before = Before { $date }
whatsnew-more =
    { $n ->
        [one] { $n } more change
       *[other] { $n } more changes
    }
whatsnew-notice = Tavrel was updated ({ $version }).
whatsnew-see = See what's new
notes-title = What changes
notes-internal = Internal fixes and improvements
notes-all = See all ({ $n })
notes-added = { $name } { $version } (new)
notes-removed = { $name } { $version } (removed)
app_update-ask_title = Update the app now?
app_update-ask_body = The app restarts to install the update. What runs now is stopped or waited for first.
app_update-ask_dev = Your development session pauses and starts again after the update.
app_update-ask_waits = The update waits for “{ $task }” to end.
app_update-ask_yes = Stop and update
task-failed = { $what }: it did not work
task-question = { $what }: a question for you
task-stopped = { $what }: stopped
task-did_not_work = That did not work
task-busy = Your site is busy: { $what }
task-waits_for = Waits for: { $what }
task-working = Working…
task-step_of = { $step } ({ $n } of { $of })
task-minutes = { $n } min
task-needs_browser = A sign-in page waits for you in your browser.
task-needs_you_more = It needs you: see the details in Activity.
task-browser_failed = The sign-in in the browser did not finish.
task-see_details = See the technical details in Activity.
task-copy_refused = The clipboard refused the copy.
task-view = View
task-answer = Answer
task-open_again = Open the page again
task-try_again = Try again
task-stop = Stop
task-details = Technical details
task-site_dev-ready = Development is running
task-vm_create-warning = Your site is made but not ready
toast-clears = Copied: the clipboard clears in { $s } s.
toast-paste_clears = Password copied: paste it, the clipboard clears in { $s } s.
setup-needs_terminal = A few steps need a terminal window on this PC.
ws-terminal = Terminal
site-cert_untrusted = This PC does not trust the site’s certificate yet: Repair fixes it.
site-enrollment_warning = The site is not enrolled yet: Repair finishes it.
site-not_member_hint = Your account needs Hyper-V access to run the VM.
site-no_network_hint = The VM network of this PC is missing.
site-grant_hyperv_retry = Grant Hyper-V access & retry
site-no_network_retry = Make the VM network & retry
site-not_booting = Your VM did not boot: nothing moved for 5 minutes. Try again; if it still does not start, restart this PC.
site-not_booting_reboot = Your VM did not boot, and Windows waits for a restart: restart this PC first.
site-repair = Repair
site-dev-reinstall_description = The dependencies of { $service } would be installed again.
site-dev-checkout_required = Choose a branch to work on first.
db-install = Install DBDelve
db-open-dbdelve_missing = DBDelve is not installed.
db-open-dbdelve_running = DBDelve is already open.
db-open-dbdelve_no_graphics = DBDelve cannot open a window here.
repair-nothing = Nothing needed a repair
repair-nothing_sub = Every check of this PC passed.
repair-choose_title = Choose your site
repair-choose_vm = Several VMs are here: pick the one to repair on My site.
repair-fixed = Repaired: { $what }
repair-none_fixed = nothing yet
repair-pending = Still to do: { $what }
repair-no_auto = this cannot be repaired by itself
drawer-title = Activity
drawer-close = Close Activity
drawer-empty = Nothing happened yet.
drawer-keeps = Tasks in progress keep running if you close the window; the tray icon shows their progress.
drawer-repeated = { $n } times, last at { $time }
outcome-no_reason = The app was not told why. The technical details are in Activity.
site-age_now = just now
site-age_m = { $n } min ago
site-age_h = { $n } h ago
site-age_d =
    { $n ->
        [one] { $n } day ago
       *[other] { $n } days ago
    }
time-ended = already ended
time-ends = ends { $when }
overview-timeout = The check is taking too long. Try again.
restart_pc-button = Restart this PC
restart_pc-confirm = Restarting closes every app open on this PC and stops your VM: save your work first. Restart now?
restart_pc-yes = Restart now
restart_pc-failed = The restart could not start: restart this PC from the Start menu.
reboot_first-title = A restart of this PC is pending
reboot_first-why = Windows is waiting for a restart (an update or an installation). Until it is done, the VM may not start.
reboot_first-restart = Restart the PC first
reboot_first-anyway = Try anyway
support-title = Ask for remote help
support-lead = The lab’s administrator can connect to this PC through the VPN for the time you choose.
support-duration = For how long
support-minutes-30 = 30 minutes
support-minutes-60 = 1 hour
support-minutes-120 = 2 hours
support-unlimited = Until I stop it
support-unlimited_note = The session stays open, even after a restart, until you stop it.
support-elevation = Windows asks once to confirm as administrator.
support-failed = Remote help could not open
support-opening = Confirm in the administrator window that just opened…
support-start = Ask for remote help
support-stop = Stop now
support-left = { $n } min left
support-unlimited_chip = Until stopped
support-banner = Remote help is on: the administrator can connect to this PC until { $time } ({ $left }).
support-banner_unlimited = Remote help is on: the administrator can connect to this PC until you stop it.
support-open_until = Remote help is open until { $time }.
support-open_unlimited = Remote help is open until you stop it.
support-give_admin = Give the administrator this command:
support-copy = Copy
support-copied = Command copied
support-events_title = Connections
support-events_unknown = The connections cannot be read: your session expired.
support-events_unreachable = The connections cannot be read right now.
support-no_events = Nobody has connected yet.
support-event-connected = Connected
support-event-command = Command
support-event-disconnected = Disconnected
support-audit-ssh_log = Every connection and command is logged on this PC and in the lab.
gitlab-connect = Connect GitLab
gitlab-connect_failed = Connecting GitLab could not start.
gitlab-waiting = Accept in your browser: this checks again by itself.
gitlab-connected = GitLab connected
setup-step-git_identity = Set your git identity
check-detail = Technical details
check-state-ok = ok
check-state-warn = warning
check-state-fail = failed
check-state-skip = skipped
check-action-connect_gitlab = Your GitLab account is not connected to the portal. Press Connect GitLab and accept in your browser.
check-action-restart_pc = Windows waits for a restart of this PC.
check-session = Portal session
check-netbird_connected = VPN
check-netbird_session = VPN sign-in
check-netbird_expiry = VPN sign-in end
check-setup = Setup of this PC
check-site = My site
check-gitlab = GitLab account
check-reboot_pending = Restart pending
check-portal = Portal
check-netbird_routes = Lab routes
check-agents = Coding agents
check-ca = Lab certificate authority
check-ca_store = Trusted certificates
check-cli_copies = Copies of tavrel
check-cli_pinned = tavrel version
check-defender_dev = Defender and development folders
check-dev_forward = Development forwarding
check-git_helper = Git sign-in
check-git_identity = Git identity
check-lab_network = Lab network
check-long_paths = Long paths
check-netbird_installed = VPN app
check-netbird_range = VPN addresses
check-os = Operating system
check-tailscale = Tailscale
check-workspace = Workspace
check-msg-netbird_expiry-warn = Netbird sign-in ends soon.
check-msg-netbird_connected-problem = The VPN is off: the lab cannot be reached.
check-msg-session-problem = You are not signed in to the portal.
check-hint-netbird_routes = Turn the VPN off and on again; if it stays, send a diagnostic.
checks-attention =
    { $n ->
        [one] { $n } needs attention
       *[other] { $n } need attention
    }
checks-passed =
    { $n ->
        [one] { $n } check passed
       *[other] { $n } checks passed
    }
checks-skipped = { $n } skipped
settings-lead = How the app behaves on this PC.
settings-general = General
settings-language = Language
lang-system = System
lang-es = Español
lang-fr = Français
lang-en = English
settings-autostart = Start at login
settings-autostart_explain = The same switch as in the tray menu.
settings-error_reports = Send crash reports
settings-error_reports_explain = When something fails in the app, a report goes to the lab.
settings-notifications = Notifications
settings-notify_vpn_expiry = Before the VPN sign-in ends
settings-notify_vm_stopped = When my site stops
settings-updates = Updates
settings-auto_check = Check for updates automatically
settings-check_every = How often
settings-every-1 = Every hour
settings-every-6 = Every 6 hours
settings-every-24 = Every day
settings-auto_update = Install updates automatically (once a day)
settings-vm = My VM
settings-vm_lead = What a new VM of this PC gets.
settings-memory = Memory (GiB)
settings-cpus = CPUs
settings-variant = Windows variant
settings-vm_save = Save
settings-vm_saved = Defaults saved
settings-start_vm = Start my site when the app opens
settings-advanced = Advanced
settings-cli_path = Command line
settings-logs = Logs
settings-settings_file = Settings file
settings-open_logs = Open the logs folder
settings-export = Export a diagnostic
settings-saved = Settings saved
channel-title = Update channel
channel-stable = Stable
channel-beta = Beta
channel-explain = Beta gets new versions first; Stable gets them once they proved themselves.
channel-no_stable = No stable release is available yet.
channel-unknown = The channel is not known.
channel-confirm = Switch to { $channel } and update now?
channel-switch = Switch
profile-lead = Who you are for the portal, and what this PC is connected to.
profile-open_fleet = Manage fleet
profile-username = User name
profile-name = Name
profile-email = E-mail
profile-roles = Roles
profile-no_roles = No role
profile-connections = Connections
profile-session = Portal session
profile-session_ends = Signed in · ends { $when }
profile-session_on = Signed in
profile-vpn = This PC on the VPN
profile-vpn_device = device { $device }
profile-vpn_network = network { $network }
vpn-ends = sign-in ends { $when }
profile-gitlab = GitLab account
profile-gitlab_not_configured = The portal has no GitLab set up.
profile-gitlab_connected = Connected as { $user }
profile-gitlab_groups = Groups: { $groups }
profile-gitlab_disconnect = Disconnect
profile-gitlab_confirm = Disconnect your GitLab account from the portal?
profile-gitlab_disconnected = GitLab disconnected
profile-gitlab_reconnect = The link to GitLab must be made again.
profile-gitlab_not_connected = Not connected
profile-lab = My lab
profile-lab_state = { $project } · { $state }
profile-lab-running = running
profile-lab-stopped = stopped
profile-lab-missing = not made yet
profile-sessions = Signed in everywhere
profile-sessions_explain = Every place where your account is signed in.
profile-sessions_error = The sessions could not be read.
profile-sessions_none = No session.
profile-sessions_unknown = Unknown client
profile-client-lab-portal = Portal in a browser
profile-client-tavrel-cli = Tavrel on a PC
profile-session_online = Browser session
profile-session_offline = Long-lived session
profile-session_used = last used { $when }
profile-session_this = This PC
profile-session_revoke = Revoke
profile-session_revoke_confirm = Sign this session out?
profile-session_revoked = Session revoked
profile-sign_out = Sign out
profile-sign_out_explain = Signs you out of the portal on this PC. The VPN stays on.
profile-sign_out_confirm = Sign out of the portal on this PC?
profile-sign_out_everywhere = Sign out everywhere
profile-sign_out_everywhere_confirm = End every session of your account, this PC’s included?
profile-signed_out = Signed out
profile-signed_out_everywhere = Signed out everywhere
status-loading = Loading…
vpn-state-connected = Connected
vpn-state-down = Off
vpn-state-expired = Sign-in ended
components-lead = Everything the system installs on this PC.
components-update =
    { $n ->
        [one] Update { $n } component
       *[other] Update { $n } components
    }
components-all_current = Everything is up to date
components-check = Check for updates
components-checking = Checking for updates, VM images included…
components-checked = Checked at { $time }
components-images_included = VM images included
components-channel = Channel: { $channel }
components-change_channel = Change it in Settings
components-col-component = Component
components-col-installed = Installed
components-col-available = Available
components-col-status = Status
components-updating = Updating…
components-update_vm_note = Making the site again from the newer image loses what was entered on it.
state-up_to_date = Up to date
state-update_available = Update available
state-missing = Missing
state-broken = Broken
state-unused = Not used
state-installed = Installed
state-not_checked = Not checked
admin-reason = Asks for your password: { $reason }
admin-folder = Asks for your password: it is installed in a system folder
component-vm-image-name = Site VM image
component-dbdelve-name = DBDelve
component-dbdelve-about = Database browser
component-hostonly-network-name = VM network
diagnostic-lead = Prepare a report of this computer’s checks, see exactly what is sent, and send it as an issue.
diagnostic-prepare = Prepare the diagnostic
diagnostic-unchecked = tavrel { $cli } and this app ({ $app }) were not both built by the release pipeline, so their versions were not compared.
diagnostic-summary_title = This computer
diagnostic-all_fine = Every check passed.
diagnostic-show_fine = Fine checks ({ $n })
diagnostic-what_title = What is sent
diagnostic-what_text = Exactly this, with e-mail addresses, user and machine names and your personal folder replaced by labels.
diagnostic-destination = It goes to { $repo } with your GitLab account.
diagnostic-destination_portal = It goes to { $repo } through the portal, in your name.
diagnostic-send = Send
diagnostic-sent = Diagnostic sent
diagnostic-sent_where = Sent to { $repo }.
diagnostic-open_issue = Open the issue
diagnostic-failed-rate_limited = You sent several diagnostics in the last hour. Try again in { $min } min.
diagnostic-failed-not_configured = The portal takes no diagnostics.
diagnostic-failed-signed_out = Sign in again to send the diagnostic.
diagnostic-failed-unreachable = The portal cannot be reached. Check the VPN and try again.
diagnostic-failed-refused = The portal refused the diagnostic.
diagnostic-failed-other = The diagnostic could not be sent. The details are in Activity.
tools-lead = Every tool of the platform you may use.
tools-unavailable = The portal did not list your tools. Check the Overview, or sign in again.
tools-none = No tool is listed for you.
tools-open = Open
tools-who = Who may use it
tools-who-everyone = Everyone
tools-who-operator = operators
tools-who-admin = admins
tools-who-developer = developers
tools-group-portal = Portal
tools-group-code = Code
tools-group-operations = Operations
tools-group-account = Account
tools-group-other = Other
tools-group-desktop = On this computer
tools-gitlab-name = GitLab
tools-gitlab-what = The code, its reviews and pipelines.
tools-dbdelve-what = Browse the databases of your site.
overview-checking = Checking your connection
overview-refreshing = Updating status…
overview-refresh_failed = Could not update. Showing the last known status.
overview-status-title = This PC's state
overview-status-hide = Hide
overview-status-lab = Lab
overview-session-dev = Development session running
overview-workspaces = My workspaces
status-checked = Checked at { $time }
status-check_again = Check again
hero-connected = All good
hero-attention = Needs a look
hero-degraded = Works, with problems
hero-gitlab = GitLab not connected
hero-netbird_down = VPN off
hero-no_routes = Lab not reachable
hero-session_expired = Signed out
hero-setup_left = Setup not finished
hero-unknown = State unknown
hero-update_needed = Update needed
hero-vpn_expired = VPN sign-in ended
hero-vpn_missing = VPN not installed
hero-degraded-sub = Some checks failed: Repair fixes what it can.
hero-gitlab-sub = Connect your GitLab account to the portal.
hero-netbird_down-sub = Turn the VPN on to reach the lab.
hero-no_routes-sub = The VPN is on but the lab does not answer.
hero-session_expired-sub = Your portal session ended: sign in again.
hero-setup_left-sub = A few steps of the setup are left on this PC.
hero-unknown-sub = The checks could not tell how this PC stands.
hero-vpn_expired-sub = Sign in again to reach the lab.
hero-vpn_missing-sub = Repair installs the VPN.
lab-reachable = Connected
lab-unreachable = Can't be reached
lab-unknown = Unknown
lab-unknown_why = Turn the VPN on to reach it
vpn-waiting = Waiting for your confirmation
vpn-switch = VPN on or off
vm-title = My VM
vm-stopped = Stopped
vm-running = Running
vm-none = No site yet
vm-none_why = Your own copy of the lab’s site runs in a VM on this PC.
vm-none_prepare = Setup stopped before your dev site was ready. It goes on where it stopped.
vm-apps =
    { $n ->
        [one] { $n } application
       *[other] { $n } applications
    }
site-needs_attention = Running · needs attention
site-start = Start
site-stop = Stop
site-open = Open the site
site-open_app = Open
site-open_ng = Tavrel NG
site-share = Share
site-create = Create my site
site-prepare = Prepare my dev site
site-recreate = Make my site again
site-making-see_page = See it on My VM
site-dev-button = Develop
site-dev-title = Develop “{ $name }”
task-site_dev-running = Preparing development
task-vm_create-running = Creating your site
updates-title = Updates
updates-error = Could not check for updates
updates-checking = Checking for updates…
updates-ready =
    { $n ->
        [one] { $n } update ready
       *[other] { $n } updates ready
    }
updates-none = All up to date
updates-site_image = A newer image of your site is published
finish-title = Things to finish on this PC
finish-continue = Continue setup
finish-about = about { $n } min
setup-state-todo = to do
setup-state-needs_admin = needs an administrator
setup-state-needs_browser = needs your browser
setup-state-needs_reboot = needs a restart
quick-title = Quick actions
quick-site_copy = Copy password for { $login }
quick-ws_open = Open workspace “{ $name }” in { $how }
quick-vm_start = Start { $name }
setup-done = This PC is set up
setup-needs_you = Setup needs you
setup-admin_steps = Administrator steps
setup-step_done = done
setup-run_these = Continue setup to finish the remaining steps on this PC.
install-title = Install Tavrel
install-explain = This app works with the tavrel command line, which is not installed on this PC or does not answer.
install-no_portal = Ask your admin for your portal's address.
install-open = Open the Get started page
install-why = Details: { $why }
task-vpn_on = Turning the VPN on
task-vpn_on-running = Turning the VPN on
task-vpn_on-done = The VPN is on
task-vpn_off = Turning the VPN off
task-vpn_off-running = Turning the VPN off
task-vpn_off-done = The VPN is off
task-repair = Repairing
task-repair-running = Repairing
task-repair-done = Repaired
task-sign_in = Signing in
task-sign_in-running = Signing in
task-sign_in-done = Signed in
task-renew = Renewing the VPN sign-in
task-renew-running = Renewing the VPN sign-in
task-renew-done = The VPN sign-in is renewed
task-setup = Setting up this computer
task-setup-running = Setting up this computer
task-setup-done = This computer is set up
task-update = Updating Tavrel
task-update-running = Updating Tavrel
task-update-done = Tavrel is up to date
task-vm_start = Starting the site
task-vm_start-running = Starting the site
task-vm_start-done = The site is running
task-vm_stop = Stopping the site
task-vm_stop-running = Stopping the site
task-vm_stop-done = The site is stopped
task-vm_create = Creating your VM
task-vm_create-done = Your VM is ready
task-vm_apply = Applying the VM's settings
task-vm_apply-running = Applying the VM's settings
task-vm_apply-done = The VM's settings are applied
task-components_update = Updating the components
task-components_update-running = Updating the components
task-components_update-done = The components are up to date
task-ws_start = Starting the workspace
task-ws_start-running = Starting the workspace
task-ws_start-done = The workspace is running
task-ws_open = Opening the workspace
task-ws_open-running = Opening the workspace
task-ws_open-done = The workspace is open
task-site_copy = Copying the site
task-site_copy-running = Copying the site
task-site_copy-done = The site is copied
task-db_open = Opening the database
task-db_open-running = Opening the database
task-db_open-done = The database is open
task-vm_rdp = Opening the remote desktop
task-vm_rdp-running = Opening the remote desktop
task-vm_rdp-done = The remote desktop is open
task-vm_powershell = Opening PowerShell on the VM
task-vm_powershell-running = Opening PowerShell on the VM
task-vm_powershell-done = PowerShell is open on the VM
task-vm_update = Updating the site
task-vm_update-running = Updating the site
task-vm_update-done = The site is updated
task-vm_rollback = Rolling the site back
task-vm_rollback-running = Rolling the site back
task-vm_rollback-done = The site is rolled back
task-site_repair = Repairing the site's network
task-site_repair-running = Repairing the site's network
task-site_repair-done = The site's network is repaired
task-support_open = Opening remote help
task-support_open-running = Opening remote help
task-support_open-done = Remote help is on
task-support_close = Closing remote help
task-support_close-running = Closing remote help
task-support_close-done = Remote help is off
task-vm_restore = Restoring the databases
task-vm_restore-running = Restoring the databases
task-vm_restore-done = The databases are restored
task-site_dev = Starting development
task-site_dev-done = Development is running
task-dev_fix = Fixing the development setup
task-dev_fix-running = Fixing the development setup
task-dev_fix-done = The development setup is fixed
task-dev_defender = Excluding the folder from scans
task-dev_defender-running = Excluding the folder from scans
task-dev_defender-done = The folder is excluded from scans
task-vm_recreate = Recreating the VM
task-vm_recreate-running = Recreating the VM
task-vm_recreate-done = The VM is recreated
task-site_db_copy = Copying the database
task-site_db_copy-running = Copying the database
task-site_db_copy-done = The database is copied
task-site_db_open = Opening the database tool
task-site_db_open-running = Opening the database tool
task-site_db_open-done = The database tool is open
task-site_db_repair = Repairing the database
task-site_db_repair-running = Repairing the database
task-site_db_repair-done = The database is repaired
task-site_db_access = Granting database access
task-site_db_access-running = Granting database access
task-site_db_access-done = Database access is granted
task-vm_restore_read = Reading the backups
task-vm_restore_read-running = Reading the backups
task-vm_restore_read-done = The backups are read
task-vm_restore_undo = Undoing the restore
task-vm_restore_undo-running = Undoing the restore
task-vm_restore_undo-done = The restore is undone
task-vm_remove = Removing the VM
task-vm_remove-running = Removing the VM
task-vm_remove-done = The VM is removed

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development

## My site
site-lead = Develop and test applications on your local dev machine.
site-state-starting = Starting…
site-state-not_responding = Not responding
site-size = { $cpus } CPUs · { $gib } GiB
site-more = More actions
site-rdp = Remote Desktop
site-powershell = PowerShell
site-connect_off = Start the site first
site-name_problem = Your site does not answer at its address: { $detail }
site-recreate-offer = Repair could not fix your site. You can make it again from its image.
site-warning_check_again = Check again in a minute; if it stays so, restart your site
site-warning_hyperv_access = Grant Hyper-V Administrator access, then sign out of Windows and sign back in
site-warning_sign_out = Sign out of Windows and sign back in
site-warning_restart_site = restart your site
site-not_responding = Your VM is not responding
site-not_responding_why = Windows inside the VM stopped answering, so your site cannot answer either. Restarting the VM usually fixes it.
site-restart = Restart
site-restart_confirm = Restarting turns the VM off at once: unsaved work inside the VM is lost. Restart it now?
site-restart_yes = Restart now

## Making the site
site-making-phase-download = Download the site
site-making-phase-prepare = Prepare the VM
site-making-phase-windows = Start Windows
site-making-phase-fleet = Register the VM with the lab
site-making-phase-install = Install the site
site-making-what-download = The site’s image comes from the lab once; later sites start from it.
site-making-what-prepare = The VM is made on this PC from the image.
site-making-what-windows = Windows starts inside the VM for the first time.
site-making-what-fleet = The lab learns of your VM and gives it its own address.
site-making-what-install = The site’s applications are installed with their sample data.
site-making-why-vm-waiting_guest = Windows finishes its first start; this takes a few minutes.
site-making-why-vm-renaming = Windows takes the VM’s own name and restarts once.
site-making-why-vm-eph_registering = The lab registers the VM; no line comes from it meanwhile.
site-making-why-vm-eph_install = The lab installs the site on the VM.
site-making-ready_unknown = The end time shows once the download has a speed
site-making-ready_at = Ready around { $time }
site-making-longer_last = Longer than usual: this is the last step.
site-making-longer = Longer than usual: about { $time } more after this step.
site-making-of = { $done } of { $total }
site-making-decoding = Unpacking: { $done } of { $total }
site-making-left = about { $time } left
site-making-minutes = { $n } min
site-making-hours = { $h } h
site-making-hours_minutes = { $h } h { $m } min
site-making-estimate = An estimate, from the last times on this PC.
site-making-pc_free = Your PC stays usable meanwhile, and you can close this window: the creation goes on.
site-making-goes_on = Your PC stays usable meanwhile, and you can close this window: it goes on.
site-making-state-done = Done
site-making-state-now = In progress
site-making-state-todo = Next
site-making-state-failed = Failed
site-making-state-stopped = Paused
site-making-already = Already on this PC: nothing to download
site-making-resumes = If you close Tavrel or turn the PC off, the download resumes where it stopped.
site-making-pause = Pause
site-making-pause_hint = Pause keeps what is already downloaded; Resume goes on where it stopped.
site-making-cancel = Cancel the creation
site-making-cancel_download = Cancel the download
site-making-cancel_ask = Cancel? The { $size } already downloaded will be deleted from this PC, and everything will have to be downloaded again.
site-making-cancel_yes = Delete the download
site-making-cancel_no = Keep going
site-making-cancelled = Creation cancelled: { $size } freed on this PC
site-making-paused_title = Download paused
site-making-paused = { $done } of { $total } are kept on this PC. Resume goes on where it stopped, even after closing Tavrel or restarting the PC.
site-making-resume = Resume
site-making-get_title = What you will get
site-making-get_apps = The applications of the site, with sample data.
site-making-get_users = Test users: syn.operator, administrator of every Tavrel Portal instance; syn.user and syn.reader to test roles; syn.blocked, which must be refused. Their passwords are made on this PC and never leave it.
site-making-get_address = The site’s own address in the lab’s name space, which opens only this PC’s VM.
site-making-guide = Read the local site guide
site-making-no_guide = The documentation’s address is not known: sign in to the portal.
site-making-ready_text = Open it and sign in as { $user }. The test users’ passwords are in the Access tab.

## Make my site again
site-back = Back to My VM
site-recreate-title = Make “{ $name }” again
site-recreate-lead = When your site does not work and Repair could not fix it, it can be made again from its image, as it was when it was created.
site-recreate-loses = Everything on the site is replaced: its data becomes the image's sample data and its users the image's test users. What you entered or changed on the site is lost.
site-recreate-keeps = It keeps its name, its size and the test users' passwords. When a newer image exists it is downloaded first, which can take a while.
site-recreate-works = Your site was made again and it works.
site-recreate-still = Your site was made again, but it does not work yet: { $why }
site-recreate-failed = Your site could not be made again.
site-recreate-busy = Another action is running on your site. Wait for it to end.
site-recreate-confirm_title = Replace everything on “{ $name }”?
site-recreate-confirm_body = The site's data is replaced by the image's sample data and test users. This cannot be undone.
site-recreate-confirm = Make it again

## Creating the site
site-no_vm = You have no site on this computer yet.
site-no_vm_why = Your site runs Tavrel's applications in a VM on this PC, with test users.
site-create_title = Create my site?
site-create_lead = It runs in the background: you can keep using the app.
site-create_image = Site image
site-create_line_released = released versions
site-create_download_label = Download
site-create_on_pc = Already on this PC
site-create_about = about { $size }
site-create_disk_label = Disk space needed
site-create_free_label = Free disk
site-create_free_low = Not enough
site-create_free_ok = Enough
site-create_time_label = Estimated time
site-create_time_local = about 5 minutes
site-create_time_download = 20–90 minutes depending on your connection
site-create_low = Not enough free disk: { $free } free, about { $size } needed.

## The fleet pages: environments, changes and their times
fleet-environment-lab = Lab
fleet-environment-preprod = Pre-production
fleet-environment-production = Production
fleet-text-all = all applications
fleet-text-deploy = Deploy { $application } { $version } to { $environment }
fleet-text-deploy-step = Deploy { $application } { $version }
fleet-text-update_many =
    { $count ->
        [one] Deploy one application to { $environment }: { $applications }
       *[other] Deploy { $count } applications to { $environment }: { $applications }
    }
fleet-text-back = Put { $application } back to { $version } in { $environment }
fleet-text-pause = Pause the updates of { $applications } on { $servers }
fleet-text-pause-step = Pause the updates of { $application }
fleet-text-resume = Resume the updates of { $applications } on { $servers }
fleet-text-resume-step = Resume the updates of { $application }
fleet-text-retire = Retire { $server }
fleet-text-retire-step = Uninstall { $application }
fleet-text-unretire = Bring { $server } back
fleet-text-unretire-step = Install { $application } again
fleet-text-forget = Forget { $server }
fleet-text-forget-step = Take the server out of the fleet
fleet-text-moved_needs_approval = Moved: it needs a new approval
fleet-error-frozen = Frozen until { $until }: { $reason }
fleet-error-bad_time = Pick a time from now to 90 days ahead.
fleet-error-outside_window = That time is outside the maintenance windows. Next window: { $next }
fleet-error-no_windows = This environment has no maintenance window.
fleet-error-wrong_state = The change has moved on meanwhile; it is shown as it is now.
fleet-error-forbidden = The portal does not let you do this.
fleet-state-awaiting_approval = Awaiting approval
fleet-state-approved = Approved
fleet-state-running = Running
fleet-state-done = Done
fleet-state-failed = Failed
fleet-state-rejected = Rejected
fleet-state-cancelled = Cancelled
fleet-state-expired = Expired
fleet-server-pending_approval = Waiting for approval
fleet-server-unobserved = Not seen yet
fleet-server-unreachable = Unreachable
fleet-server-failing = Failing
fleet-server-retiring = Retiring
fleet-server-retired = Retired
fleet-schedule-at = Starts on { $when }
fleet-schedule-window = Next maintenance window: { $when }
fleet-when-none = in more than 90 days
fleet-problems-summary =
    { $n ->
        [one] { $n } fleet file could not be read; what it defines is not shown
       *[other] { $n } fleet files could not be read; what they define is not shown
    }

## The Environments page and an environment's page
environments-lead = The fleet's environments: what each runs and what waits.
sites-back = Back
operate-go_environments = Go to Environments
profiles-soon-title = Profiles come later
profiles-soon-body = The servers' profiles will be edited here. Until then, environments show what every server runs.
fleet_settings-soon-title = Fleet settings come later
fleet_settings-soon-body = The fleet's own settings will be edited here. Until then, environments hold their rules.
fleet-envs-title = Environments
fleet-envs-error-next = The environments could not be read. Try again in a moment.
fleet-envs-none = No environment yet
fleet-envs-none_next = The fleet defines none that you may see.
fleet-envs-retry = Ask again
fleet-envs-risk-low = Low risk
fleet-envs-risk-medium = Medium risk
fleet-envs-risk-high = High risk
fleet-envs-state-no_servers = No servers
fleet-envs-state-failed = Last change failed
fleet-envs-state-no_change = No change yet
fleet-envs-state-up_to_date = Up to date
fleet-env-counts =
    { $servers ->
        [one] { $servers } server
       *[other] { $servers } servers
    } · { $applications ->
        [one] { $applications } application
       *[other] { $applications } applications
    }
fleet-env-approval = Changes need an approval
fleet-env-no_approval = Changes need no approval
fleet-env-pending =
    { $n ->
        [one] { $n } change waits
       *[other] { $n } changes wait
    }
fleet-defined-status = Defined · not connected yet
fleet-defined-connect = Connect a machine
fleet-defined-summary = { $servers } in { $places }
fleet-defined-one_server = { $n } server
fleet-defined-many_servers = { $n } servers
fleet-defined-one_place = { $n } place
fleet-defined-many_places = { $n } places
fleet-defined-approval = Once connected, its changes need an approval.
fleet-defined-no_approval = Once connected, its changes need no approval.
fleet-defined-servers = Servers by place
fleet-defined-no_place = No place
fleet-defined-role = Role
fleet-defined-copy_of = copy of { $place }
fleet-back_to = Back to { $env }
fleet-deploy-button = Update
fleet-waiting-title =
    { $n ->
        [one] { $n } change waits or runs
       *[other] { $n } changes wait or run
    }
fleet-recent-title = Last changes
fleet-change-by = by { $who }, { $when }
fleet-change-see = See
fleet-site-none = No site
fleet-server-role = role { $role }
fleet-server-in_maintenance = In maintenance
fleet-server-reboot_pending = Restart pending
fleet-server-nothing = Nothing runs here yet.
fleet-server-paused = Updates paused
fleet-server-more = More for { $server }
fleet-server-add = Add an application
fleet-server-maintenance = Maintenance
fleet-server-resume = Resume updates
fleet-server-change_role = Change the role
fleet-server-retire = Retire the server
fleet-server-unretire = Bring it back
fleet-server-forget = Forget the server
fleet-server-retiring_lead = This server is leaving service: its applications are being uninstalled.
fleet-server-retired_lead = This server has left service.
fleet-app-desired = wanted { $version }
fleet-app-going = going to { $version }
fleet-app-more = More for { $app }
fleet-app-deploy = Deploy another version
fleet-back-button = Put back the previous version
fleet-app-resume = Resume its updates
fleet-app-pause = Pause its updates
fleet-app-remove = Remove from this server

## The change dialog and its plan
fleet-deploy-title = Update in { $env }
fleet-deploy-application = Application
fleet-deploy-version = Version
fleet-deploy-servers = Servers
fleet-version-on =
    { $n ->
        [one] runs on { $n } server
       *[other] runs on { $n } servers
    }
fleet-version-unpublished = not published
fleet-version-unsigned = not signed
fleet-version-asking = Reading the versions…
sites-approve-pick = Choose…
fleet-plan-see = See the plan
fleet-plan-blockers =
    { $n ->
        [one] { $n } thing stops this change:
       *[other] { $n } things stop this change:
    }
fleet-plan-approval = Someone else approves it before it starts.
fleet-plan-edit = Change the choice
fleet-plan-request = Ask for the change

## A server's life-cycle dialog
fleet-back-title = Put back the previous version of { $app }?
fleet-ask-deploy = Deploy { $application } { $version }?
fleet-ask-add_which = What will { $servers } run too?
fleet-ask-add_role = Add everything of the role { $role } to { $servers }?
fleet-ask-add = Add { $applications } to { $servers }?
fleet-ask-remove = Uninstall { $applications } from { $servers }?
fleet-ask-pause = Pause the updates of { $applications } on { $servers }?
fleet-ask-resume = Resume the updates of { $applications } on { $servers }?
fleet-ask-pause_all = Stop updating { $servers } for now?
fleet-ask-resume_all = Update { $servers } again?
fleet-ask-role = What role will { $servers } have?
fleet-ask-retire = Uninstall everything from { $servers }?
fleet-ask-unretire = Put { $servers } back in service?
fleet-ask-forget = { $servers } is retired. Remove it from the fleet?
fleet-ask-servers = { $n } servers
fleet-ask-retire_lead = Every application of { $servers } is uninstalled, in every environment, and it leaves service.
fleet-ask-forget_lead = { $servers } leaves the fleet for good; this cannot be undone.
fleet-ask-type_name = Type { $servers } to confirm
fleet-ask-retire_request = Ask for the retirement
fleet-ask-forget_request = Ask for it to leave the fleet
fleet-ask-role_request = Ask for the new role
fleet-pick-roles = Roles
fleet-pick-current = current role
fleet-pick-no_roles = The roles could not be read.
fleet-pick-applications = Applications
fleet-pick-all = None ticked: all of them.
fleet-pick-none_add = Every application already runs there.
fleet-pick-none = Nothing runs there to choose from.
fleet-pick-role = Everything of a role

## A fleet change's page
fleet-progress-title = Progress
fleet-step-commit = Change written
fleet-step-merge = Change accepted
fleet-step-build = Preparing the version
fleet-step-apply = Applying to the environment
fleet-step-server = On { $server }
fleet-result-ok = Result: done
fleet-result-failed = Result: failed
fleet-result-server_ok = done
fleet-result-server_failed = failed
fleet-change-approved_by = approved by { $who }, { $when }
fleet-change-rejected_by = rejected by { $who }: { $reason }
fleet-change-details = Technical details
fleet-approve-button = Approve
fleet-approve-other = Waiting for someone else to approve it.
fleet-reject-button = Reject
fleet-reject-title = Reject this change?
fleet-reject-reason = Why (the person who asked will read it)
fleet-cancel-button = Cancel the change
fleet-cancel-title = Cancel this change?
fleet-undo-button = Undo
fleet-plan-title = Plan

## When a fleet change starts, and moving it
fleet-when-legend = When
fleet-when-now = Now
fleet-when-next_window = In the next maintenance window
fleet-when-at = At a date and time
fleet-when-zone = Time in { $zone }
fleet-when-pick = Pick a date and time.
fleet-when-soon = It starts as soon as it is approved.
fleet-when-window = It starts in the next window: { $when }.
fleet-when-window_later = It starts in the next window, later than the calendar shows.
fleet-when-starts = It starts on { $when }.
fleet-move-title = Move this change to another time
fleet-move-button = Move
fleet-move-reapproval = It is approved: once moved, it needs a new approval.

## A fleet environment's agenda, windows and freezes
fleet-agenda-title = Next { $weeks } weeks
fleet-agenda-window = Maintenance window { $start }–{ $end }
fleet-agenda-empty = Nothing scheduled in these weeks.
fleet-windows-edit = Edit the windows
fleet-windows-some = Maintenance windows: { $windows } ({ $zone })
fleet-windows-none = No maintenance windows: changes start at any time.
fleet-windows-title = Maintenance windows
fleet-windows-lead = Changes start only inside these windows. An end before the start ends the next day.
fleet-windows-one = Window { $n }
fleet-windows-start = From
fleet-windows-end = To
fleet-windows-remove = Remove
fleet-windows-add = Add a window
fleet-windows-zone = Time zone
fleet-windows-save = Save
fleet-freeze-add = Freeze
fleet-freeze-chip = Frozen
fleet-freeze-span = From { $from } until { $until }
fleet-freeze-end = End the freeze
fleet-freeze-end_title = End this freeze?
fleet-freeze-title = Freeze the changes
fleet-freeze-lead = No change starts during a freeze, except going back to the previous version.
fleet-freeze-from = From (empty: now)
fleet-freeze-to = Until
fleet-freeze-reason = Why

## The fleet's places
place-places = Places
place-lab = Lab places ({ $n })
place-edit = Edit
place-edit_name = Edit { $place }
place-hours_missing = no office hours
place-servers =
    { $n ->
        [one] { $n } server
       *[other] { $n } servers
    }
place-environments = in { $environments }
place-no_environments = in no environment
place-back_places = Back to the places
place-not_found = No place { $id }.
place-used_title = Where it is used
place-used_none = No environment or server uses it.
place-used_environments = Environments: { $environments }
place-used_servers = Servers: { $servers }
place-labels = Labels
place-country = Country
place-zone = Time zone
place-local_time = Local time there: { $time }
place-weekend = Weekend
place-office_hours = Office hours on working days
place-hours_set = Set office hours
place-from = From
place-to = To
place-not_set = Not set
place-save = Save
place-saving = Saving…
place-proposed = Proposed as merge request !{ $iid }
place-unchanged = Nothing changed
place-done = Done
