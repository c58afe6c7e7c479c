/*
 * Compiles one YAML document into the program as a string constant and hands out a read-only view
 * of it, so getting the text opens no file and cannot fail at run time. Nothing here parses or
 * checks the YAML: a slip in it still compiles and shows up only when a caller parses the text.
 * The sections refer to each other by application id, so renaming an id under applications means
 * changing it in the product members and checks too.
 */
#include "cli/src/services/try_document/try_document.hpp"

namespace tavrel {
namespace {

// The raw string ends only at a parenthesis followed by yaml and a quote, so the quotes and
// parentheses of the SQL need no escaping. Lines starting with # are part of the text, not C++
// comments. Indentation counts, and the unit test fixes the order of the top-level keys. In
// users.list, ">-" folds the lines into one statement without a final newline. Its third column
// joins path=role pairs with semicolons, as in "/ng/=Operator;/portal/=Administrator"; ISNULL
// makes it empty, not NULL, for a user with no authorization left once Role_ID 4 is excluded.
constexpr std::string_view kTryFile = R"yaml(# The environments in which the lab's site can be tried. The portal reads this file (or the one
# PORTAL_TRY_FILE names): an application, a user or a check is changed here, not in code. tavrel
# carries the same text and reads only `users`.

# The version of this file's format.
format: 1

# The site's applications, by the fleet's ids: display name, where each answers on the site (the
# first path is what "Open" opens) and the line "Build your own" shows.
applications:
  portal:
    name: Portal
    path: /portal/
    offer: The site's home, sign-in and account pages
  valdrix:
    name: Valdrix
    path: /portal/security/
    offer: Users, roles and instances of the site
  tavrel-ng:
    name: Tavrel NG
    path: /ng/home
    offer: The web front end of the site's applications
  quarlen:
    name: Quarlen
    path: /ng/quarlen
    offer: Planning and scheduling
  lexovin:
    name: Lexovin
    path: /lexovin/
    offer: Documents and their approval
  auth:
    name: Auth
    path: /auth/
  ledger:
    name: Ledger
    path: /ledger/
    offer: Accounts and bookings
  reports:
    name: Reports
    path: /ng/reports
  admin:
    name: Administration
    path: /ng/admin
  scheduler:
    name: Scheduler
    path: /scheduler/
  notifier:
    name: Notifier
    path: /notifier/
  archive:
    name: Archive
    path: /archive/
  gateway:
    name: API gateway
    path: /api/
  devices:
    name: Devices
    path: /devices/

# Products: fleet applications updated and rolled back together, and how people sign in there.
products:
  site:
    name: Site
    members: [portal, valdrix]
    open: portal
    sign_in: portal
  ng:
    name: Tavrel NG
    members: [tavrel-ng, reports, admin]
    instances: [/ng/]
  quarlen:
    name: Quarlen
    members: [quarlen, scheduler]
    instances: [/ng/quarlen]
  lexovin:
    name: Lexovin
    members: [lexovin, archive]
    sign_in: keycloak
  money:
    name: Ledger
    members: [ledger, auth]
  devices:
    name: Devices
    members: [devices, notifier, gateway]
    sign_in: device
    about: Services that the site's devices call; no person signs in here

# Site infrastructure without a page for people.
platform: [traefik]

# Where the site's root sends people.
home: /portal/

# Ready-made scenarios besides the generated ones.
ready_made:
  - id: site-today
    title: The site as it runs today
    description: Every application at the version production runs
    apps: production

# The data pack's users: how to list them and where their passwords go.
users:
  database: LAB_VALDRIX
  list: >-
    SET NOCOUNT ON;
    SELECT u.Login, CAST(u.Is_Access_Granted AS int),
    ISNULL((SELECT STRING_AGG(CONVERT(nvarchar(max), i.Path + '=' + r.Name), ';')
    FROM dbo.[Authorization] a JOIN dbo.Instance i ON i.ID = a.Instance_ID
    JOIN dbo.Role r ON r.ID = a.Role_ID
    WHERE a.User_ID = u.ID AND a.Role_ID <> 4), '')
    FROM dbo.Users u ORDER BY u.ID
  table: dbo.Users
  login_column: Login
  password_column: Password

# How a user signs in.
sign_in:
  path: /portal/security/oauth2/v1/login
  username_field: username
  password_field: password
  refused: [401, 403]
  whoami:
    path: /portal/me
    field: Login
  authorize: /portal/security/oauth2/v1/authorize
  token: /portal/security/oauth2/v1/token
  ready_within: 90

# What must answer for each application, signed in.
checks:
  portal:
    - path: /portal/
      assets: true
    - path: /portal/me
      login_field: Login
  valdrix:
    - path: /portal/security/users
      authorized: true
      users_field: Login
  tavrel-ng:
    - path: /ng/home
      assets: true
      token:
        client_id: tavrel-ng
        instance: /ng/
        roles: [Administrator, Operator]
)yaml";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers may keep it
// without copying. Each call returns the same characters, ending with the newline after the last
// YAML line.
std::string_view builtin_try_file() { return kTryFile; }

}  // namespace tavrel
