// The official TypeScript client 2.x against the agent in each of its three
// ways to settle a revision: the default (initialize, a 2025-11-25
// session), "auto" (a server/discover probe first, then stateless requests
// at 2026-07-28) and pinned to 2026-07-28. In each it lists the tools, calls
// agent.ping, pulls an image through the slow door to the local registry
// with progress, removes it, and aborts a second pull at its first progress
// message: the pull ends at once and the image never arrives. Every call is
// written to CALLS as "tool result" lines, as the agent's audit trail must
// hold them.
//
//   node client_modes.mjs URL TOKEN CALLS modes SLOW_IMAGE_REF
import assert from "node:assert/strict";
import fs from "node:fs";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { toolNames } from "../e2e/service_tools.mjs";

const [base, token, callsFile, , ref] = process.argv.slice(2);
if (!base || !token || !callsFile || !ref) {
  console.error("usage: node client_modes.mjs URL TOKEN CALLS modes SLOW_IMAGE_REF");
  process.exit(2);
}
const calls = [];
const notes = [];

const modes = [
  { name: "default", negotiation: undefined, era: "legacy", version: "2025-11-25" },
  { name: "auto", negotiation: { mode: "auto" }, era: "modern", version: "2026-07-28" },
  { name: "pinned", negotiation: { mode: { pin: "2026-07-28" } }, era: "modern", version: "2026-07-28" },
];

async function call(client, name, args, options) {
  const res = await client.callTool({ name, arguments: args }, options);
  calls.push(`${name} ${res.isError ? "failure" : "success"}`);
  return res;
}

async function exercise(mode) {
  const at = (what) => `${mode.name}: ${what}`;
  const options = mode.negotiation ? { versionNegotiation: mode.negotiation } : {};
  const client = new Client({ name: "quillfen-e2e-modes", version: "1.0.0" }, options);
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  assert.equal(client.getProtocolEra(), mode.era, at("era"));
  assert.equal(client.getNegotiatedProtocolVersion(), mode.version, at("revision"));
  assert.equal(client.getServerVersion()?.name, "quillfen-oci", at("server name"));
  if (mode.era === "modern") {
    assert.equal(transport.sessionId, undefined, at("a stateless client holds no session"));
    assert.deepEqual(client.getDiscoverResult()?.supportedVersions?.[0], "2026-07-28", at("discover"));
  }

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), toolNames, at("every tool, in name order"));

  const ping = await call(client, "agent.ping", {});
  assert.notEqual(ping.isError, true, at(`agent.ping: ${ping.content?.[0]?.text}`));

  // A pull through the slow door outlasts the request timeout; its progress
  // keeps the request alive.
  const seen = [];
  const started = Date.now();
  const pulled = await call(client, "image.pull", { reference: ref }, {
    timeout: 3000,
    resetTimeoutOnProgress: true,
    onprogress: (p) => seen.push(p),
  });
  const took = Date.now() - started;
  assert.notEqual(pulled.isError, true, at(`pull failed: ${pulled.content?.[0]?.text}`));
  assert.ok(seen.length >= 2, at(`progress messages: ${JSON.stringify(seen)}`));
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, at("progress grows"));
  const removed = await call(client, "image.remove", { id: ref });
  assert.notEqual(removed.isError, true, at(`remove failed: ${removed.content?.[0]?.text}`));

  const abort = new AbortController();
  const aborted = Date.now();
  const pulling = client.callTool({ name: "image.pull", arguments: { reference: ref } }, {
    signal: abort.signal,
    timeout: 60_000,
    onprogress: (p) => {
      if (/^Copying blob /.test(p.message)) abort.abort("changed my mind");
    },
  });
  await assert.rejects(pulling, at("the aborted pull must not resolve"));
  calls.push("image.pull failure");
  const abortTook = Date.now() - aborted;
  assert.ok(abortTook < took, at(`the aborted pull took ${abortTook} ms, the whole pull ${took} ms`));
  // Waiting out a whole pull first proves the cancel, not a slow engine,
  // kept the image away.
  await new Promise((r) => setTimeout(r, took));
  const inspected = await call(client, "image.inspect", { id: ref });
  assert.equal(inspected.isError, true, at(`the cancelled pull stored the image: ${inspected.content?.[0]?.text}`));

  assert.deepEqual(errors, [], at("client reported errors"));
  await client.close();
  notes.push(at(`${mode.version}, pull of ${took} ms with ${seen.length} progress messages, abort after ${abortTook} ms`));
}

try {
  for (const mode of modes) await exercise(mode);
} finally {
  fs.writeFileSync(callsFile, calls.join("\n") + "\n");
}
console.log(`client 2.x in three modes, ${calls.length} calls (${notes.join("; ")})`);
