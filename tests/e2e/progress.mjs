// Long pulls as an MCP client makes them: the official TypeScript SDK client
// pulls through a slow door to the local registry (slow_registry.mjs), so the
// pull outlasts the client's request timeout. With resetTimeoutOnProgress the
// engine's progress keeps the request alive and the pull succeeds; a second
// pull, aborted at its first progress message, ends at once, and the agent's
// audit trail records it as cancelled. Both transports, and first a pull by a
// Streamable client at the event-stream URL. Every call is written
// to CALLS as "tool result" lines, as oci_tools.mjs does.
//
//   node progress.mjs URL TOKEN CALLS progress SLOW_IMAGE_REF
import assert from "node:assert/strict";
import fs from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { overBothTransports } from "./both_transports.mjs";

const [base, token, callsFile, , ref] = process.argv.slice(2);
if (!base || !token || !callsFile || !ref) {
  console.error("usage: node progress.mjs URL TOKEN CALLS progress SLOW_IMAGE_REF");
  process.exit(2);
}
// Shorter than the pull through the slow door, longer than any pause in
// its progress.
const requestTimeout = 3000;
const calls = [];
const seenNotes = [];

async function pullWithProgress(client, at) {
  const seen = [];
  const started = Date.now();
  const res = await client.callTool({ name: "image.pull", arguments: { reference: ref } }, undefined, {
    timeout: requestTimeout,
    resetTimeoutOnProgress: true,
    onprogress: (p) => seen.push(p),
  });
  const took = Date.now() - started;
  calls.push(`image.pull ${res.isError ? "failure" : "success"}`);
  assert.notEqual(res.isError, true, at(`pull failed: ${res.content?.[0]?.text}`));
  assert.equal(JSON.parse(res.content[0].text).image.runtime, "podman", at("the pulled image"));
  assert.ok(took > requestTimeout, at(`the pull took ${took} ms, not longer than the timeout`));
  assert.ok(seen.length >= 2, at(`progress messages: ${JSON.stringify(seen)}`));
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, at("progress grows"));
  assert.ok(seen.some((p) => /^Copying blob /.test(p.message)), at(`messages: ${JSON.stringify(seen)}`));
  seenNotes.push(at(`pull of ${took} ms with ${seen.length} progress messages`));
  return took;
}

async function removeImage(client, at) {
  const res = await client.callTool({ name: "image.remove", arguments: { id: ref } });
  calls.push(`image.remove ${res.isError ? "failure" : "success"}`);
  assert.notEqual(res.isError, true, at(`remove failed: ${res.content?.[0]?.text}`));
}

async function cancelledPull(client, at, fullPull) {
  const abort = new AbortController();
  const started = Date.now();
  const pulling = client.callTool({ name: "image.pull", arguments: { reference: ref } }, undefined, {
    signal: abort.signal,
    timeout: 60_000,
    onprogress: (p) => {
      if (/^Copying blob /.test(p.message)) abort.abort("changed my mind");
    },
  });
  await assert.rejects(pulling, at("the aborted pull must not resolve"));
  calls.push("image.pull failure");
  const took = Date.now() - started;
  assert.ok(took < fullPull, at("the aborted pull ended early"));
  seenNotes.push(at(`aborted pull ended after ${took} ms`));
}

async function exercise(name, transport) {
  const client = new Client({ name: "quillfen-e2e-progress", version: "1.0.0" });
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  await client.connect(transport);
  const at = (what) => `${name}: ${what}`;
  const took = await pullWithProgress(client, at);
  await removeImage(client, at);
  await cancelledPull(client, at, took);
  // The agent stops the engine exchange; the image never arrives. Waiting
  // out the full pull first proves the cancel, not a slow engine, ended it.
  await new Promise((r) => setTimeout(r, took));
  const listed = await client.callTool({ name: "image.inspect", arguments: { id: ref } });
  calls.push(`image.inspect ${listed.isError ? "failure" : "success"}`);
  assert.equal(listed.isError, true, at(`the cancelled pull stored the image: ${listed.content?.[0]?.text}`));
  assert.deepEqual(errors, [], at("client reported errors"));
  return client;
}

// A client that took the event-stream URL for a Streamable endpoint (as the
// revisions' backward-compatibility probe does) gets a session there, and
// the pull's progress.
async function probed() {
  const transport = new StreamableHTTPClientTransport(new URL(base + "/mcp/sse"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quillfen-e2e-progress", version: "1.0.0" });
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  const at = (what) => `streamable at /mcp/sse: ${what}`;
  await client.connect(transport);
  assert.match(transport.sessionId ?? "", /^sess-/, at("session id"));
  assert.equal(transport.protocolVersion, "2025-11-25", at("revision"));
  await pullWithProgress(client, at);
  await removeImage(client, at);
  await transport.terminateSession();
  await client.close();
  assert.deepEqual(errors, [], at("client reported errors"));
}

try {
  await probed();
} catch (err) {
  console.error("FAIL progress:", err?.stack ?? err);
  process.exit(1);
}

await overBothTransports(base, token, "progress", exercise, () => {
  fs.writeFileSync(callsFile, calls.join("\n") + "\n");
  return `progress and cancellation over both transports, ${calls.length} calls (${seenNotes.join("; ")})`;
});
