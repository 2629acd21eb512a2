// Interoperability: the official MCP TypeScript SDK client against the server,
// over Streamable HTTP (at /mcp, and at the event-stream URL as a client
// probing for it meets it) and over the legacy SSE transport. It connects, lists
// and calls tools, pings, and ends its session; any protocol error the client
// reports fails the run. Admission is checked the way a browser and a
// client without the token meet it.
//
//   node interop.mjs http://127.0.0.1:PORT TOKEN
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [base, token] = process.argv.slice(2);
if (!base || !token) {
  console.error("usage: node interop.mjs http://host:port TOKEN");
  process.exit(2);
}
const authorized = { headers: { Authorization: `Bearer ${token}` } };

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
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp"), { requestInit: authorized });
  // The SDK client asks for 2025-11-25, the newest revision with sessions.
  const { client, errors } = await exercise("streamable", transport, "2025-11-25");
  const sessionId = transport.sessionId;
  assert.match(sessionId ?? "", /^sess-[A-Za-z0-9_-]{32}$/, "streamable: session id");

  await transport.terminateSession();
  await client.close();
  assert.deepEqual(errors, [], "streamable: errors while ending the session");

  // the ended session is gone for good
  const after = await fetch(base + "/mcp", {
    method: "POST",
    headers: { ...authorized.headers, "Content-Type": "application/json", "Mcp-Session-Id": sessionId },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 404, "streamable: ended session answers 404");
  console.log("ok streamable: initialize, tools/list, tools/call, ping, DELETE");
}

// A client that follows the revisions' backward-compatibility probe posts
// initialize to the URL it was given, here the event-stream one, and takes
// success for Streamable HTTP: it gets a session there, as on /mcp.
async function probe() {
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp/sse"), { requestInit: authorized });
  const { client, errors } = await exercise("streamable at /mcp/sse", transport, "2025-11-25");
  const sessionId = transport.sessionId;
  assert.match(sessionId ?? "", /^sess-[A-Za-z0-9_-]{32}$/, "streamable at /mcp/sse: session id");
  await transport.terminateSession();
  await client.close();
  assert.deepEqual(errors, [], "streamable at /mcp/sse: errors while ending the session");
  const after = await fetch(base + "/mcp/sse", {
    method: "POST",
    headers: { ...authorized.headers, "Content-Type": "application/json", "Mcp-Session-Id": sessionId },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 404, "streamable at /mcp/sse: ended session answers 404");
  console.log("ok streamable at the event-stream URL: initialize, tools, ping, DELETE");
}

async function legacy() {
  const transport = new SSEClientTransport(new URL(base + "/mcp/sse"), { requestInit: authorized });
  const { client, errors } = await exercise("legacy", transport, null);
  // give the stream a moment to deliver anything stray (an answer to a
  // notification would arrive here and be reported as an error)
  await new Promise((resolve) => setTimeout(resolve, 300));
  await client.close();
  assert.deepEqual(errors, [], "legacy: errors on the event stream");
  console.log("ok legacy sse: initialize, tools/list, tools/call, ping, close");
}

// admission: no token, no service; the health check and pre-flights need none
async function admission() {
  const initialize = JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "x", version: "0" } },
  });
  // RFC 6750: the realm always; "invalid_token" only for a token offered and refused.
  const realm = 'Bearer realm="quillfen-oci"';
  const refusals = [
    [undefined, realm],
    ["Basic dXNlcjpwYXNz", realm],
    ["Bearer wrong-token", `${realm}, error="invalid_token"`],
  ];
  for (const [path, method] of [["/mcp", "POST"], ["/mcp/sse", "GET"]]) {
    for (const [auth, challenge] of refusals) {
      const res = await fetch(base + path, {
        method,
        headers: { "Content-Type": "application/json", ...(auth ? { Authorization: auth } : {}) },
        ...(method === "POST" ? { body: initialize } : {}),
      });
      const what = `admission: ${method} ${path} with ${auth ?? "no token"}`;
      assert.equal(res.status, 401, `${what} is refused`);
      assert.equal(await res.text(), '{"error":"unauthorized"}\n', `${what}: 401 body`);
      assert.equal(res.headers.get("vary"), "Origin", `${what}: Vary on the refusal`);
      assert.equal(res.headers.get("www-authenticate"), challenge, `${what}: challenge`);
    }
  }
  const health = await fetch(base + "/healthz");
  assert.equal(health.status, 200, "admission: health check without a token");
  const preflight = await fetch(base + "/mcp", {
    method: "OPTIONS",
    headers: { Origin: "http://localhost:5173", "Access-Control-Request-Method": "POST" },
  });
  assert.equal(preflight.status, 204, "admission: loopback pre-flight");
  assert.equal(preflight.headers.get("access-control-allow-origin"), "http://localhost:5173");
  assert.equal(preflight.headers.get("access-control-allow-credentials"), null);
  const foreign = await fetch(base + "/mcp", { method: "OPTIONS", headers: { Origin: "https://evil.example" } });
  assert.equal(foreign.status, 403, "admission: foreign pre-flight");
  console.log("ok admission: 401 without the token, health and pre-flights without it");
}

const deadline = setTimeout(() => {
  console.error("FAIL interop: timed out");
  process.exit(1);
}, 60_000);

try {
  await admission();
  await streamable();
  await probe();
  await legacy();
  clearTimeout(deadline);
} catch (err) {
  console.error("FAIL interop:", err?.stack ?? err);
  process.exit(1);
}
