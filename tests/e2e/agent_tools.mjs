// The agent binary as MCP clients meet it: the official MCP TypeScript SDK
// client initialises over Streamable HTTP and over the legacy SSE transport,
// lists the tools and calls each of the five agent tools, checking the
// documents they return against the server information of the same process.
//
//   node agent_tools.mjs http://127.0.0.1:PORT TOKEN PID [both|legacy-only]
//
// "legacy-only" is for an agent whose path leaves no room for a Streamable
// endpoint: nothing it hands out may advertise one.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { toolNames } from "./service_tools.mjs";

const [base, token, pidText, mode = "both"] = process.argv.slice(2);
if (!base || !token || !pidText) {
  console.error("usage: node agent_tools.mjs http://host:port TOKEN PID [both|legacy-only]");
  process.exit(2);
}
const agentPid = Number(pidText);

const identityKeys = [
  "advertiseSource", "agentId", "endpoint", "fqdn", "hostId", "hostname", "instanceId",
  "listen", "mcpPath", "mcpStreamPath", "name", "service", "streamEndpoint", "systemId",
  "version",
];
const agentTools = toolNames.filter((n) => n.startsWith("agent."));
const noArguments = { type: "object", properties: {}, additionalProperties: false };
const ociHint =
  "Containers: container.list \u2192 get/create/start/stop/delete. " +
  "Images: image.list / registry.probe first; pull/remove use reference from list.";
const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/;

// tap records every message the transport hands the client, before the
// SDK's schemas drop members they do not know (serverInfo keeps only a few).
function tap(transport) {
  const seen = [];
  let handler;
  Object.defineProperty(transport, "onmessage", {
    configurable: true,
    get: () => handler && ((message, extra) => { seen.push(message); handler(message, extra); }),
    set: (h) => { handler = h; },
  });
  return seen;
}

async function callJSON(client, name, args = {}) {
  const res = await client.callTool({ name, arguments: args });
  assert.notEqual(res.isError, true, `${name}: ${JSON.stringify(res.content)}`);
  assert.equal(res.content.length, 1, `${name}: one content item`);
  assert.equal(res.content[0].type, "text", `${name}: text content`);
  return JSON.parse(res.content[0].text);
}

// exercise runs every check through one connected client and answers the
// server information, so the two transports can be compared.
async function exercise(name, transport) {
  const seen = tap(transport);
  const client = new Client({ name: "quillfen-e2e-agent", version: "1.0.0" });
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  await client.connect(transport);
  const at = (what) => `${name}: ${what}`;

  // initialize: the identity's fifteen entries plus the instructions
  const init = seen.find((m) => m.result?.serverInfo);
  assert.ok(init, at("initialize result seen"));
  const info = init.result.serverInfo;
  assert.deepEqual(Object.keys(info).sort(), [...identityKeys, "instructions"].sort(), at("serverInfo keys"));
  assert.equal(info.name, "quillfen-oci", at("server name"));
  assert.equal(info.service, "oci", at("service"));
  assert.equal(info.hostId, info.systemId, at("hostId is systemId"));
  assert.equal(info.agentId, `${info.systemId}/oci/${info.instanceId}`, at("agentId"));
  assert.equal(client.getServerVersion()?.name, "quillfen-oci", at("SDK sees the name"));
  const instructions = client.getInstructions() ?? "";
  assert.equal(instructions, info.instructions, at("instructions in both places"));
  assert.ok(instructions.startsWith("Always start with agent.ping (auth + which system)."), at("preamble"));
  assert.ok(instructions.endsWith(ociHint), at("oci hint"));
  assert.equal(Buffer.byteLength(instructions) - Buffer.byteLength(ociHint), 418, at("preamble bytes"));
  if (mode === "legacy-only") {
    assert.equal(info.mcpStreamPath, "", at("no stream path advertised"));
    assert.equal(info.streamEndpoint, "", at("no stream endpoint advertised"));
  } else {
    assert.equal(info.mcpStreamPath, "/mcp", at("stream path"));
    assert.ok(info.streamEndpoint.endsWith("/mcp"), at("stream endpoint"));
  }

  // tools/list: the five agent tools, everything in name order
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort(), at("tools in name order"));
  assert.deepEqual(names.filter((n) => n.startsWith("agent.")), agentTools, at("agent tools"));
  for (const t of tools.filter((t) => t.name.startsWith("agent."))) {
    assert.deepEqual(t.inputSchema, noArguments, at(`${t.name} schema`));
    assert.ok(t.description.endsWith("\nNo arguments."), at(`${t.name} description`));
    const { title, ...flags } = t.annotations;
    assert.ok(title, at(`${t.name} title`));
    assert.deepEqual(flags, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
      at(`${t.name} hints: read-only`));
  }

  const ping = await callJSON(client, "agent.ping");
  assert.equal(ping.pong, true, at("pong"));
  assert.equal(ping.pid, agentPid, at("ping pid is the agent's"));
  assert.equal(Object.keys(ping).length, 16, at("ping members"));
  for (const k of identityKeys.filter((k) => k !== "name")) assert.equal(ping[k], info[k], at(`ping ${k}`));

  const health = await callJSON(client, "agent.health", { undeclared: "ignored" });
  assert.equal(health.status, "ok", at("health status"));
  assert.equal(health.service, "oci", at("health service"));
  assert.equal(health.version, info.version, at("health version"));
  assert.equal(health.hostId, info.hostId, at("health hostId"));
  assert.match(health.checkedAt, rfc3339, at("health checkedAt"));
  assert.deepEqual(health.details, {
    agentId: info.agentId, endpoint: info.endpoint, hostname: info.hostname, service: "oci",
    systemId: info.systemId,
  }, at("health details"));

  const identity = await callJSON(client, "agent.identity");
  assert.equal(identity.agentId, info.agentId, at("identity agentId"));
  assert.equal(identity.protocolVersion, "1", at("identity protocolVersion"));
  assert.equal(identity.pid, agentPid, at("identity pid"));
  // What the served tools do: every listed tool but the ones that describe
  // the agent or check before acting, the agent's own first.
  const describing = ["agent.identity", "agent.register", "container.preflight"];
  assert.deepEqual([...identity.capabilities].sort(), names.filter((n) => !describing.includes(n)),
    at("capabilities are the served tools"));
  assert.deepEqual(identity.capabilities.slice(0, 3), ["agent.ping", "agent.health", "agent.heartbeat"],
    at("capabilities order"));
  assert.deepEqual(identity.resourceKinds, ["container", "image"], at("resourceKinds"));
  assert.equal(identity.labels.systemId, info.systemId, at("systemId label"));
  assert.equal(identity.labels.hostId, info.hostId, at("hostId label"));
  assert.equal(identity.mcpStreamPath, info.mcpStreamPath || undefined, at("identity stream path"));
  assert.equal(identity.streamEndpoint, info.streamEndpoint || undefined, at("identity stream endpoint"));
  assert.ok(Number.isInteger(identity.startedAtEpochMs), at("identity start"));
  // The OCI reporter's digest: both kinds always counted, samples always lists.
  assert.deepEqual(Object.keys(identity.resources.counts), ["container", "image"], at("identity counts"));
  assert.deepEqual(Object.keys(identity.resources.samples), ["container", "image"], at("identity samples"));

  const heartbeat = await callJSON(client, "agent.heartbeat");
  for (const k of ["agentId", "systemId", "hostId", "hostname", "service", "instanceId", "listen", "endpoint"])
    assert.equal(heartbeat[k], info[k], at(`heartbeat ${k}`));
  assert.equal(heartbeat.pid, agentPid, at("heartbeat pid"));
  assert.ok(heartbeat.ts >= identity.startedAtEpochMs, at("heartbeat ts"));
  assert.deepEqual(Object.keys(heartbeat.resources.counts), ["container", "image"], at("heartbeat counts"));

  const registration = await callJSON(client, "agent.register");
  assert.deepEqual(Object.keys(registration), ["identity", "startedAtEpochMs", "startedAt"], at("registration members"));
  assert.equal(registration.identity.agentId, info.agentId, at("registration identity"));
  assert.equal(registration.identity.startedAtEpochMs, identity.startedAtEpochMs, at("process start kept"));
  assert.ok(registration.startedAtEpochMs >= identity.startedAtEpochMs, at("registration time"));
  assert.match(registration.startedAt, rfc3339, at("registration startedAt"));

  assert.deepEqual(errors, [], at("client reported errors"));
  return { client, info };
}

async function streamable() {
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const { client, info } = await exercise("streamable", transport);
  // The SDK client asks for 2025-11-25, the newest revision with sessions.
  assert.equal(transport.protocolVersion, "2025-11-25", "streamable: protocol version");
  await transport.terminateSession();
  await client.close();
  console.log("ok agent tools over streamable HTTP");
  return info;
}

async function legacy(path) {
  const transport = new SSEClientTransport(new URL(base + path), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const { client, info } = await exercise("legacy", transport);
  await client.close();
  console.log(`ok agent tools over legacy SSE (${path})`);
  return info;
}

const deadline = setTimeout(() => {
  console.error("FAIL agent tools: timed out");
  process.exit(1);
}, 60_000);

try {
  if (mode === "legacy-only") {
    await legacy("/mcp");
  } else {
    const a = await streamable();
    const b = await legacy("/mcp/sse");
    assert.equal(a.agentId, b.agentId, "one process behind both transports");
  }
  clearTimeout(deadline);
} catch (err) {
  console.error("FAIL agent tools:", err?.stack ?? err);
  process.exit(1);
}
