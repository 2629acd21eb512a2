// Interoperability: the official MCP TypeScript SDK client against the server,
// over Streamable HTTP and over the legacy SSE transport. It connects, lists
// and calls tools, pings, and ends its session; any protocol error the client
// reports fails the run.
//
//   node interop.mjs http://127.0.0.1:PORT
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const base = process.argv[2];
if (!base) {
  console.error("usage: node interop.mjs http://host:port");
  process.exit(2);
}

// exercise connects through `transport`, runs the common checks and answers
// the client (still connected).
async function exercise(name, transport, wantVersion) {
  const client = new Client({ name: "quillfen-e2e", version: "1.0.0" });
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  await client.connect(transport);

  assert.equal(client.getServerVersion()?.name, "quillfen-mcp", `${name}: server name`);
  assert.ok(client.getServerCapabilities()?.tools, `${name}: tools capability`);
  assert.ok(client.getInstructions()?.startsWith("Quillfen host agent."), `${name}: instructions`);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["about", "echo", "fail"], `${name}: tool names`);
  assert.equal(tools[1].inputSchema.type, "object", `${name}: input schema`);

  const echoed = await client.callTool({ name: "echo", arguments: { text: "<b>&</b>", n: 1.5 } });
  assert.equal(echoed.isError, undefined, `${name}: echo is not an error`);
  assert.deepEqual(JSON.parse(echoed.content[0].text), { echo: { text: "<b>&</b>", n: 1.5 } });

  const failed = await client.callTool({ name: "fail", arguments: {} });
  assert.equal(failed.isError, true, `${name}: fail is an error`);
  assert.deepEqual(JSON.parse(failed.content[0].text), { error: "boom" });

  const about = await client.callTool({ name: "about" });
  assert.equal(JSON.parse(about.content[0].text).service, "quillfen-testserver");

  await assert.rejects(client.callTool({ name: "nope" }), /Unknown tool: nope/, `${name}: unknown tool`);
  await client.ping();

  if (wantVersion) assert.equal(transport.protocolVersion, wantVersion, `${name}: protocol version`);
  assert.deepEqual(errors, [], `${name}: client reported errors`);
  return { client, errors };
}

async function streamable() {
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp"));
  const { client, errors } = await exercise("streamable", transport, "2025-06-18");
  const sessionId = transport.sessionId;
  assert.match(sessionId ?? "", /^sess-[A-Za-z0-9_-]{32}$/, "streamable: session id");

  await transport.terminateSession();
  await client.close();
  assert.deepEqual(errors, [], "streamable: errors while ending the session");

  // the ended session is gone for good
  const after = await fetch(base + "/mcp", {
    method: "POST",
    headers: { "Content-Type": "application/json", "Mcp-Session-Id": sessionId },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 404, "streamable: ended session answers 404");
  console.log("ok streamable: initialize, tools/list, tools/call, ping, DELETE");
}

async function legacy() {
  const transport = new SSEClientTransport(new URL(base + "/mcp/sse"));
  const { client, errors } = await exercise("legacy", transport, null);
  // give the stream a moment to deliver anything stray (an answer to a
  // notification would arrive here and be reported as an error)
  await new Promise((resolve) => setTimeout(resolve, 300));
  await client.close();
  assert.deepEqual(errors, [], "legacy: errors on the event stream");
  console.log("ok legacy sse: initialize, tools/list, tools/call, ping, close");
}

const deadline = setTimeout(() => {
  console.error("FAIL interop: timed out");
  process.exit(1);
}, 60_000);

try {
  await streamable();
  await legacy();
  clearTimeout(deadline);
} catch (err) {
  console.error("FAIL interop:", err?.stack ?? err);
  process.exit(1);
}
