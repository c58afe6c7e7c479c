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
tray-create-vm = Create my VM
tray-tools = Tools
tray-tool-portal = Portal
tray-all-tools = All tools
tray-open-tavrel = Open Tavrel
tray-open-portal = Open the portal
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

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development
