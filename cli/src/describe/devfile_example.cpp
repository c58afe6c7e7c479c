/*
 * Holds a complete sample devfile as a constant built into the program and gives callers a view of
 * it, with no file read and no text assembled at run time. The sample is real input as well as
 * documentation: the catalogue tests run it through the devfile parser and checker and expect no
 * complaint. They also fix its line count, its environment name, the frontend's port and the
 * number of keys per kind of source, so an edit to the YAML usually needs an edit there too.
 */
#include "cli/src/describe/describe.hpp"

namespace tavrel::describe {

namespace {

// A whole devfile for the next-generation product that shows every source a configuration key
// can take: rendered keys and templates, the environment's host, URLs on it, fixed values and
// Vault secrets, then the process's own environment.
constexpr std::string_view kExample = R"yaml(# .tavrel/dev.yaml for tavrelng: `tavrel dev frontend --target lab` runs the Next.js frontend on the laptop and everything else
# in the developer's environment <user>-<branch>.<domain> (docs/design/developer-experience.md, B1).
# Schema: portal/devkit/src/devfile; `tavrel describe --json` prints it; docs/runbooks/developer-frontend.md.
version: 1
environment: tavrelng  # the environment definition (miltrane, lab/environments/definitions.yaml)
profile: full  # a clone of a reference site (every NG service and the legacy site)
services:
  frontend:
    description: Next.js frontend (frontend/apps/tavrel), hot reload on the laptop
    # A1: the route lives under the environment's host, since the portal's session cookie is host-only
    routes:
      - path: /ng  # = basepath
        except: [/ng/auth, /ng/api/v1]  # stay in the environment: its Keycloak and tavrelng's APIs
    port: 3000  # next dev
    # A3: this is the fleet's frontend service, which the fleet tool `ov` stops while this one runs
    replaces: [frontend]
    dir: frontend
    run: npm run dev
    config:  # A2: what frontend/.ov/run.ps1 sets from values.json, with the laptop's differences
      file: frontend/apps/tavrel/.env.development.local
      format: dotenv
      render: frontend  # `ov config render frontend` for the environment: values.json keys
      keys:
        # As run.ps1 maps them (values.json key → variable) --------------------------------
        BASEPATH: { render: basepath }
        NEXT_PUBLIC_BASEPATH: { render: basepath }
        CANONICAL_URL: { render: "https://{domain_name}" }
        NEXT_PUBLIC_CANONICAL_URL: { render: "https://{domain_name}" }
        API_CLASSIFICATION_ROOT_PATH: { render: "{basepath}{api_classification_root_path}" }
        NEXT_PUBLIC_API_CLASSIFICATION_ROOT_PATH: { render: "{basepath}{api_classification_root_path}" }
        API_CATALOG_ROOT_PATH: { render: "{basepath}{api_catalog_root_path}" }
        NEXT_PUBLIC_API_CATALOG_ROOT_PATH: { render: "{basepath}{api_catalog_root_path}" }
        API_DOCUMENTS_ROOT_PATH: { render: "{basepath}{api_documents_root_path}" }
        NEXT_PUBLIC_API_DOCUMENTS_ROOT_PATH: { render: "{basepath}{api_documents_root_path}" }
        API_SEARCH_ROOT_PATH: { render: "{basepath}{api_search_root_path}" }
        NEXT_PUBLIC_API_SEARCH_ROOT_PATH: { render: "{basepath}{api_search_root_path}" }
        API_USERS_ROOT_PATH: { render: "{basepath}{api_users_root_path}" }
        NEXT_PUBLIC_API_USERS_ROOT_PATH: { render: "{basepath}{api_users_root_path}" }
        API_WORKFLOW_ROOT_PATH: { render: "{basepath}{api_workflow_root_path}" }
        NEXT_PUBLIC_API_WORKFLOW_ROOT_PATH: { render: "{basepath}{api_workflow_root_path}" }
        API_NOTIFICATIONS_ROOT_PATH: { render: "{basepath}{api_notifications_root_path}" }
        NEXT_PUBLIC_API_NOTIFICATIONS_ROOT_PATH: { render: "{basepath}{api_notifications_root_path}" }
        API_REPORTING_ROOT_PATH: { render: "{basepath}{api_reporting_root_path}" }
        NEXT_PUBLIC_API_REPORTING_ROOT_PATH: { render: "{basepath}{api_reporting_root_path}" }
        API_FILES_ROOT_PATH: { render: "{basepath}{api_files_root_path}" }
        NEXT_PUBLIC_API_FILES_ROOT_PATH: { render: "{basepath}{api_files_root_path}" }
        KEYCLOAK_REALM: { render: keycloak_realm }
        NEXT_PUBLIC_KEYCLOAK_REALM: { render: keycloak_realm }
        KEYCLOAK_ISSUER: { render: "https://{domain_name}{basepath}/auth/realms/{keycloak_realm}" }
        NEXT_PUBLIC_KEYCLOAK_ISSUER: { render: "https://{domain_name}{basepath}/auth/realms/{keycloak_realm}" }
        DEFAULT_LOCALE: { render: default_locale }
        NEXT_PUBLIC_DEFAULT_LOCALE: { render: default_locale }
        SUPPORTED_LOCALES: { render: supported_locales }
        NEXT_PUBLIC_SUPPORTED_LOCALES: { render: supported_locales }
        LEGACY_PORTAL_PATH: { render: legacy_portal_path }
        NEXT_PUBLIC_LEGACY_PORTAL_PATH: { render: legacy_portal_path }
        SESSION_MAX_AGE_SECONDS: { render: session_max_age_seconds }
        VERSION: { render: version }
        # The laptop's differences: no localhost of the site here, everything by the environment's host -----
        DOMAIN: { host: true }  # next.config.js allowedDevOrigins
        API_PARAMETERS_URL: { url: "https://{host}/parameters-core" }  # also read server side: absolute (the site: http://localhost:5010)
        API_PORTAL_URL: { url: "https://{host}/portal" }  # the site: http://localhost:5000
        KEYCLOAK_ISSUER_INTERNAL: { url: "https://{host}/ng/auth/realms/tavrel" }  # the site: http://localhost:8080/realms/tavrel
        KEYCLOAK_CLIENT_ID: { value: tavrel-frontend }  # the client the portal reads the secret of
        ENV: { value: development }
        NEXT_PUBLIC_ENV: { value: development }
        NODE_TLS_REJECT_UNAUTHORIZED: { value: "1" }  # never 0: Node trusts the lab CA
        # empty: the legacy portal adapter signs the legacy cookie and token, not the laptop
        PORTAL_COOKIE_RSA_PRIVATE_KEY: { value: "" }
        ACCESSTOKEN_RSA_LEGACY_PRIVATE_KEY: { value: "" }
        # Secrets: read by the CLI with the developer's own Vault identity, never in git --------------------
        KEYCLOAK_CLIENT_SECRET: { vault: "{id}/tavrelng#keycloak_client_secret" }  # copied from the environment
        LEGACY_API_KEY: { vault: "{id}/tavrelng#legacy_api_key" }  # copied from eph
        NEXTAUTH_SECRET: { vault: "{id}/tavrelng#nextauth_secret" }  # random per environment
        MAPS_API_KEY: { vault: "shared#maps_api_key" }  # kept under kv/tavrel/dev/shared
        SENTRY_AUTH_TOKEN: { vault: "shared#sentry_auth_token" }  # kept under kv/tavrel/dev/shared
    process_env:  # the process's environment: Node reads NODE_OPTIONS only when it starts (not from .env*)
      NODE_OPTIONS: { value: "--max-http-header-size=65536 --dns-result-order=ipv4first" }
    # NODE_EXTRA_CA_CERTS: set by `tavrel dev` (the portal's CA it pinned), with these, in the process
    # turbo 2 (strict env mode) drops both unless turbo.json lists them in globalPassThroughEnv
)yaml";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. The literal is raw: quotes, backslashes and indentation reach the reader
// exactly as typed, and only the sequence )yaml" would end it early. Indentation is therefore YAML
// structure, not code layout, and must not be reformatted. The text has 80 lines and 49
// configuration keys: 34 rendered, one host, three URLs, five from Vault and six fixed values.
// NODE_OPTIONS is not among them, as it stands under `process_env`.
std::string_view devfile_example() { return kExample; }

}  // namespace tavrel::describe
