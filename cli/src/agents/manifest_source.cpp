// The maintained source of the agents manifest, carried whole: the workspace image renders
// /etc/tavrel/agents.json from it, and the built-in hermes kind takes its sign-in probe from it.

#include "cli/src/agents/manifest.hpp"

namespace tavrel {

namespace {
// The text must stay valid JSON and must not contain the raw string's closing mark. A syntax error
// still compiles, but builtin_signed_in_probe then finds nothing and the built-in hermes kind
// loses its probe. That lookup reads just "kind" and "signed_in". In a manifest, parse_agent_kind
// also takes name, binary, login, auth_paths, version, account and herdr, and ignores keys such as
// mcp, integration and notes. Editing a login here leaves builtin_rows unchanged: claude signs in
// with "claude auth login" here, but its built-in row starts plain "claude".
constexpr std::string_view kAgentsManifestSource = R"json({
  "_comment": "Source of /etc/tavrel/agents.json (render-agents.sh keeps the agents whose binary is installed and swaps version_var for the pinned version). A trailing slash in auth_paths marks a directory. Paths in auth_paths and mcp.path are relative to $HOME; 'instructions' is the file name, 'instructions_home' where the agent reads its user-level copy. mcp.command, when set, is an argv prefix that registers the tavrel server (the caller appends the server arguments). integration declares required hook targets or reviewed screen/service identities and reasons for pinned Herdr. 'unverified' lists fields that are best guesses until a real login was tested (#74).",
  "version": 1,
  "agents": [
    {
      "kind": "claude",
      "name": "Claude Code",
      "binary": "claude",
      "version_var": "CLAUDE_CODE_VERSION",
      "login": {
        "argv": [
          "claude",
          "auth",
          "login"
        ],
        "mode": "paste_code"
      },
      "signed_in": {
        "argv": [
          "claude",
          "auth",
          "status"
        ],
        "ok_exit": 0
      },
      "auth_paths": [
        ".claude/.credentials.json"
      ],
      "account": "claude",
      "integration": {
        "mode": "required",
        "target": "claude"
      },
      "mcp": {
        "path": ".claude.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "CLAUDE.md",
      "instructions_home": ".claude/CLAUDE.md",
      "unverified": [
        "login.mode"
      ],
      "notes": "`claude auth status` fails when signed out; the login waits for a pasted code."
    },
    {
      "kind": "codex",
      "name": "OpenAI Codex",
      "binary": "codex",
      "version_var": "CODEX_VERSION",
      "login": {
        "argv": [
          "codex",
          "login"
        ],
        "mode": "localhost_callback",
        "port": 1455
      },
      "signed_in": {
        "argv": [
          "codex",
          "login",
          "status"
        ],
        "ok_exit": 0
      },
      "auth_paths": [
        ".codex/auth.json"
      ],
      "account": "chatgpt",
      "integration": {
        "mode": "required",
        "target": "codex"
      },
      "mcp": {
        "path": ".codex/config.toml",
        "format": "toml",
        "key": "mcp_servers.tavrel",
        "command": [
          "codex",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".codex/AGENTS.md",
      "unverified": [],
      "notes": "`codex login status` exits 1 when signed out; callback on localhost:1455."
    },
    {
      "kind": "agy",
      "name": "Google Antigravity CLI",
      "binary": "agy",
      "version_var": "AGY_VERSION",
      "login": {
        "argv": [
          "agy"
        ]
      },
      "signed_in": null,
      "auth_paths": [],
      "account": "google",
      "integration": {
        "mode": "required",
        "target": "antigravity-cli"
      },
      "mcp": {
        "path": ".gemini/config/mcp_config.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".gemini/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths",
        "mcp.path",
        "mcp.key",
        "instructions"
      ],
      "notes": "Google sign-in on first start; credential place unknown."
    },
    {
      "kind": "omp",
      "name": "Oh My Pi",
      "binary": "omp",
      "version_var": "OMP_VERSION",
      "login": {
        "argv": [
          "omp"
        ]
      },
      "signed_in": null,
      "auth_paths": [
        ".omp/agent/agent.db"
      ],
      "account": "own_key",
      "integration": {
        "mode": "required",
        "target": "omp"
      },
      "mcp": {
        "path": ".omp/agent/mcp.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".omp/agent/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths",
        "instructions"
      ],
      "notes": "Keys in a SQLite database under ~/.omp/agent."
    },
    {
      "kind": "pi",
      "name": "Pi",
      "binary": "pi",
      "version_var": "PI_VERSION",
      "login": {
        "argv": [
          "pi"
        ]
      },
      "signed_in": null,
      "auth_paths": [
        ".pi/agent/auth.json"
      ],
      "account": "own_key",
      "integration": {
        "mode": "required",
        "target": "pi"
      },
      "mcp": {
        "path": ".pi/agent/mcp.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": [
          "pi",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".pi/agent/AGENTS.md",
      "unverified": [
        "login.mode",
        "auth_paths",
        "instructions"
      ],
      "notes": "Type /login in pi; PI_CODING_AGENT_DIR moves ~/.pi/agent."
    },
    {
      "kind": "opencode",
      "name": "OpenCode",
      "binary": "opencode",
      "version_var": "OPENCODE_VERSION",
      "login": {
        "argv": [
          "opencode",
          "auth",
          "login"
        ]
      },
      "signed_in": null,
      "auth_paths": [
        ".local/share/opencode/auth.json"
      ],
      "account": "own_key",
      "integration": {
        "mode": "required",
        "target": "opencode"
      },
      "mcp": {
        "path": ".config/opencode/opencode.json",
        "format": "json",
        "key": "mcp.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".config/opencode/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in"
      ],
      "notes": "`opencode auth list` always exits 0: the file is the signal."
    },
    {
      "kind": "gemini",
      "name": "Gemini CLI",
      "binary": "gemini",
      "version_var": "GEMINI_VERSION",
      "login": {
        "argv": [
          "gemini"
        ],
        "mode": "paste_code"
      },
      "signed_in": null,
      "auth_paths": [
        ".gemini/oauth_creds.json"
      ],
      "account": "google",
      "integration": {
        "mode": "screen",
        "identity": "gemini",
        "reason": "Herdr 0.9.5 bundles screen detection; no integration-install target."
      },
      "mcp": {
        "path": ".gemini/settings.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": [
          "gemini",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "GEMINI.md",
      "instructions_home": ".gemini/GEMINI.md",
      "unverified": [
        "login.mode",
        "signed_in"
      ],
      "notes": "Google sign-in on first start; waits for the code."
    },
    {
      "kind": "copilot",
      "name": "GitHub Copilot CLI",
      "binary": "copilot",
      "version_var": "COPILOT_VERSION",
      "login": {
        "argv": [
          "copilot",
          "login"
        ],
        "mode": "device_code"
      },
      "signed_in": null,
      "auth_paths": [
        ".copilot/config.json"
      ],
      "account": "github",
      "integration": {
        "mode": "required",
        "target": "copilot"
      },
      "mcp": {
        "path": ".copilot/mcp-config.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".copilot/copilot-instructions.md",
      "unverified": [
        "signed_in",
        "auth_paths",
        "instructions_home"
      ],
      "notes": "GitHub's device flow: github.com/login/device."
    },
    {
      "kind": "cursor",
      "name": "Cursor Agent",
      "binary": "cursor-agent",
      "version_var": "CURSOR_AGENT_VERSION",
      "login": {
        "argv": [
          "cursor-agent",
          "login"
        ],
        "mode": "device_code"
      },
      "signed_in": {
        "argv": [
          "cursor-agent",
          "status"
        ],
        "ok_exit": 0
      },
      "auth_paths": [
        ".config/cursor/auth.json"
      ],
      "account": "cursor",
      "integration": {
        "mode": "required",
        "target": "cursor"
      },
      "mcp": {
        "path": ".cursor/mcp.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".cursor/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths",
        "instructions_home"
      ],
      "notes": "`cursor-agent status` fails when signed out."
    },
    {
      "kind": "amp",
      "name": "Amp",
      "binary": "amp",
      "version_var": "AMP_VERSION",
      "login": {
        "argv": [
          "amp",
          "login"
        ]
      },
      "signed_in": null,
      "auth_paths": [
        ".local/share/amp/secrets.json"
      ],
      "account": "sourcegraph",
      "integration": {
        "mode": "screen",
        "identity": "amp",
        "reason": "Herdr 0.9.5 bundles screen detection; no integration-install target."
      },
      "mcp": {
        "path": ".config/amp/settings.json",
        "format": "json",
        "key": "amp.mcpServers.tavrel",
        "command": [
          "amp",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".config/amp/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths"
      ],
      "notes": "Token in secrets.json under the XDG data folder."
    },
    {
      "kind": "droid",
      "name": "Factory Droid",
      "binary": "droid",
      "version_var": "DROID_VERSION",
      "login": {
        "argv": [
          "droid"
        ],
        "mode": "device_code"
      },
      "signed_in": null,
      "auth_paths": [
        ".factory/auth.encrypted"
      ],
      "account": "factory",
      "integration": {
        "mode": "required",
        "target": "droid"
      },
      "mcp": {
        "path": ".factory/mcp.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": [
          "droid",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".factory/AGENTS.md",
      "unverified": [
        "signed_in",
        "auth_paths",
        "instructions_home"
      ],
      "notes": "Device code on first start; encrypted credentials."
    },
    {
      "kind": "grok",
      "name": "Grok Build",
      "binary": "grok",
      "version_var": "GROK_VERSION",
      "login": {
        "argv": [
          "grok",
          "login"
        ]
      },
      "signed_in": null,
      "auth_paths": [
        ".grok/auth.json"
      ],
      "account": "xai",
      "integration": {
        "mode": "required",
        "target": "grok"
      },
      "mcp": {
        "path": ".grok/config.toml",
        "format": "toml",
        "key": "mcp_servers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".grok/AGENTS.md",
      "unverified": [
        "login.argv",
        "login.mode",
        "signed_in",
        "auth_paths",
        "mcp.key",
        "instructions_home"
      ],
      "notes": "Sign-in not tried here yet."
    },
    {
      "kind": "kimi",
      "name": "Kimi Code",
      "binary": "kimi",
      "version_var": "KIMI_VERSION",
      "login": {
        "argv": [
          "kimi"
        ],
        "mode": "device_code"
      },
      "signed_in": null,
      "auth_paths": [
        ".kimi-code/credentials/"
      ],
      "account": "moonshot",
      "integration": {
        "mode": "required",
        "target": "kimi"
      },
      "mcp": {
        "path": ".kimi-code/mcp.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": null
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".kimi-code/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in"
      ],
      "notes": "One file per account in a credentials folder."
    },
    {
      "kind": "qwen",
      "name": "Qwen Code",
      "binary": "qwen",
      "version_var": "QWEN_VERSION",
      "login": {
        "argv": [
          "qwen"
        ],
        "mode": "device_code"
      },
      "signed_in": null,
      "auth_paths": [
        ".qwen/oauth_creds.json"
      ],
      "account": "qwen",
      "integration": {
        "mode": "required",
        "target": "qwen"
      },
      "mcp": {
        "path": ".qwen/settings.json",
        "format": "json",
        "key": "mcpServers.tavrel",
        "command": [
          "qwen",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "QWEN.md",
      "instructions_home": ".qwen/QWEN.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths"
      ],
      "notes": "OAuth device flow on the first run."
    },
    {
      "kind": "hermes",
      "name": "Hermes Agent",
      "binary": "hermes",
      "version_var": "HERMES_VERSION",
      "login": {
        "argv": [
          "hermes",
          "model"
        ]
      },
      "signed_in": {
        "argv": [
          "hermes",
          "status"
        ],
        "ok_exit": 0,
        "line": "Providers:",
        "none": [
          "none connected"
        ],
        "unknown": [
          "unknown"
        ]
      },
      "auth_paths": [
        ".hermes/auth.json"
      ],
      "account": "own_key",
      "integration": {
        "mode": "required",
        "target": "hermes"
      },
      "mcp": {
        "path": ".hermes/config.yaml",
        "format": "yaml",
        "key": "mcp_servers.tavrel",
        "command": [
          "hermes",
          "mcp",
          "add",
          "tavrel"
        ]
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".hermes/AGENTS.md",
      "unverified": [
        "login.mode",
        "auth_paths",
        "instructions_home"
      ],
      "notes": "`hermes status` lists providers; HERMES_HOME moves ~/.hermes."
    },
    {
      "kind": "pellow",
      "name": "Pellow Agent Gateway",
      "binary": "pellow",
      "version_var": "PELLOW_VERSION",
      "login": {
        "argv": [
          "pellow",
          "--help"
        ],
        "port": 3425
      },
      "signed_in": null,
      "auth_paths": [],
      "account": "own_key",
      "integration": {
        "mode": "service",
        "identity": "pellow",
        "reason": "Local model gateway, not an interactive Herdr kind."
      },
      "instructions": "AGENTS.md",
      "instructions_home": ".config/pellow/AGENTS.md",
      "unverified": [
        "login.mode",
        "signed_in",
        "auth_paths"
      ],
      "herdr": false,
      "notes": "Listens on 127.0.0.1:3425; it manages providers and agent backends."
    }
  ]
}
)json";
}  // namespace

// Returns a view of static storage, so it stays valid for the whole run and nothing is copied. The
// text is unparsed: "version_var" names are still in place of versions, and each caller has to
// parse it and check its shape, as builtin_signed_in_probe does.
std::string_view agents_manifest_source() { return kAgentsManifestSource; }

}  // namespace tavrel
