// Drives `tavrel mcp` with the stock MCP client over its stdio transport and prints what it saw
// as one JSON line. argv: the program; TAVREL_CHILD_ENV: the server's environment as JSON (the
// transport hands the child only a short default list of variables otherwise).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const env = JSON.parse(process.env.TAVREL_CHILD_ENV ?? "{}");
const transport = new StdioClientTransport({ command: program, args: ["mcp"], env, stderr: "pipe" });
const client = new Client({ name: "tavrel-e2e", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const whoami = await client.callTool({ name: "whoami", arguments: {} });
let unknown = null;
try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
} catch (error) {
  unknown = { code: error.code, message: error.message };
}
const server = client.getServerVersion();
await client.close();
console.log(JSON.stringify({ server, tools: listed.tools.map((t) => t.name), whoami, unknown }));
