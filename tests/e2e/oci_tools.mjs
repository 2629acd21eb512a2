// The OCI tools as MCP clients meet them: the official MCP TypeScript SDK
// client over Streamable HTTP and over the legacy SSE transport, against the
// built agent with a real engine (images) and the emulated jail layer
// (containers). Every call is written to CALLS as "tool result" lines, so
// the caller can match them against the audit trail.
//
//   node oci_tools.mjs URL TOKEN CALLS engine IMAGE_REF IMAGE_ID ROOTFS
//   node oci_tools.mjs URL TOKEN CALLS no-engine LATE_SOCKET ENGINE_SOCKET
//   node oci_tools.mjs URL TOKEN CALLS docker
//   node oci_tools.mjs URL TOKEN CALLS parent full|required ROOTFS
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { overBothTransports } from "./both_transports.mjs";
import { toolHints } from "./service_tools.mjs";

const [base, token, callsFile, mode, ...rest] = process.argv.slice(2);
if (!base || !token || !callsFile || !mode) {
  console.error("usage: node oci_tools.mjs URL TOKEN CALLS engine|no-engine|docker|parent ...");
  process.exit(2);
}

const example = "registry.example.org/freebsd/freebsd-runtime:14.3";
const descriptions = {
  "container.list":
    "List OCI containers (jail-backed) via kernel jail_get.\n\nSTART HERE for containers. Returns inventory with name/path/state.\nUse names as id for get/start/stop/delete.\nNo arguments.",
  "container.get": "Get one OCI container by name.\n\nid from container.list. Returns stamped container record.",
  "container.create":
    "Create an oci.* jail via jail_set(2).\n\nRequired: name (container name), path (absolute rootfs on host).\nOptional: hostname.\nFlow after create: container.get to verify; container.stop / container.delete to remove.\nNot docker/podman CLI.",
  "container.start":
    "Start / ensure an OCI container is present.\n\nid = name from container.list.\nJail-backed: start is a presence check that the container jail exists.",
  "container.stop": "Stop an OCI container (jail_remove).\n\nid = name from container.list.\nRemoves the jail from the kernel.",
  "container.delete": "Delete an OCI container (same kernel remove path as stop).\n\nid = name from container.list.",
  "image.list":
    "List local OCI images via ociapi.Manager (default: Libpod REST socket).\n\nSTART HERE for images. Backend is replaceable (QUILLFEN_OCI_DRIVER); not a shell CLI.\nIf the engine is down, returns an empty list (soft).\nNo arguments.",
  "image.inspect": "Inspect a local image by id or reference via ociapi.Manager.\n\nid from image.list.",
  "image.history":
    'Show how a local image was built, one step per layer, newest first, via ociapi.Manager.\n\nid from image.list. Each step: layer id ("<missing>" for a step without a layer of its own), creation time, the command that made it, its size and comment.',
  "image.pull": `Pull an image via ociapi.Manager (not CLI).\n\nreference = full image ref, e.g. "${example}".`,
  "image.remove": "Remove a local image via ociapi.Manager.\n\nid = image id or reference from image.list.",
  "registry.probe":
    "Probe OCI Manager connectivity (backend-agnostic).\n\nOptional url reserved for future remote registry checks; omit to ping local engine.\nReturns backend id (e.g. podman) when ok.",
  "container.preflight":
    "Preflight before a container lifecycle action.\n\nPick action from the enum; optional id = container name from container.list.",
};
const hints = toolHints;
const allTools = Object.keys(hints);
// structuredBy: whether a client's revision lists output schemas, and so
// gets every answer as structured content too (which the SDK client checks
// against the tool's output schema by itself).
const structuredBy = new WeakMap();
const containerID = {
  type: "object",
  properties: { id: { type: "string", description: 'Container name \u2014 Copy the name from container.list (oci.* jails). Example: "app-api".' } },
  required: ["id"],
};
const imageID = {
  type: "object",
  properties: { id: { type: "string", description: `Image id or reference \u2014 From image.list: use id or reference (e.g. "${example}").` } },
  required: ["id"],
};

const calls = [];

// call runs one tool and answers [isError, parsed JSON or the error text].
async function call(client, name, args = {}) {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.content.length, 1, `${name}: one content item`);
  const failed = res.isError === true;
  calls.push(`${name} ${failed ? "failure" : "success"}`);
  const text = res.content[0].text;
  if (structuredBy.get(client) && !failed)
    assert.deepEqual(res.structuredContent, JSON.parse(text), `${name}: structured content is the text`);
  else assert.equal(res.structuredContent, undefined, `${name}: no structured content`);
  if (failed) {
    // The error travels as the tool's text content.
    let message = text;
    try { message = JSON.parse(text).error ?? text; } catch { /* plain text */ }
    return [true, message];
  }
  return [false, JSON.parse(text)];
}
async function ok(client, name, args) {
  const [failed, v] = await call(client, name, args);
  assert.equal(failed, false, `${name}: ${JSON.stringify(v)}`);
  return v;
}
async function fails(client, name, args) {
  const [failed, v] = await call(client, name, args);
  assert.equal(failed, true, `${name} should fail: ${JSON.stringify(v)}`);
  return v;
}

function stampedBy(record, agent, what) {
  assert.equal(record.hostId, agent.hostId, `${what}: hostId stamp`);
  assert.equal(record.host, agent.hostname, `${what}: host stamp`);
}

async function checkListing(client, at) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), allTools, at("every tool, in name order"));
  const withSchema = tools.filter((t) => t.outputSchema?.type === "object").length;
  assert.ok(withSchema === 0 || withSchema === tools.length, at("every tool has an output schema, or none does"));
  structuredBy.set(client, withSchema > 0);
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const [name, d] of Object.entries(descriptions)) assert.equal(byName[name].description, d, at(`${name} description`));
  for (const n of ["container.get", "container.start", "container.stop", "container.delete"])
    assert.deepEqual(byName[n].inputSchema, containerID, at(`${n} schema`));
  for (const n of ["image.inspect", "image.history", "image.remove"]) assert.deepEqual(byName[n].inputSchema, imageID, at(`${n} schema`));
  assert.deepEqual(byName["container.create"].inputSchema.required, ["name", "path"], at("create required"));
  assert.deepEqual(byName["image.pull"].inputSchema.required, ["reference"], at("pull required"));
  assert.equal("required" in byName["registry.probe"].inputSchema, false, at("probe has nothing required"));
  const action = byName["container.preflight"].inputSchema.properties.action;
  assert.deepEqual(action.enum, ["list", "get", "create", "start", "stop", "delete"], at("preflight actions"));
  for (const [name, annotations] of Object.entries(hints))
    assert.deepEqual(byName[name].annotations, annotations, at(`${name} annotations`));
}

async function engineSession(client, at, [imageRef, imageID, rootfs]) {
  const probe = await ok(client, "registry.probe");
  assert.deepEqual([probe.ok, probe.backend, "error" in probe], [true, "podman", false], at("probe ok"));
  const agent = probe.agent;

  const pulled = await ok(client, "image.pull", { reference: imageRef });
  assert.equal(pulled.image.id, imageID, at("pulled id"));
  assert.equal(pulled.image.reference, imageRef, at("pulled reference"));
  stampedBy(pulled.image, agent, at("pulled image"));
  assert.deepEqual([pulled.task.action, pulled.task.status, pulled.task.note], ["image.pull", "accepted", imageRef], at("pull receipt"));

  const listed = await ok(client, "image.list");
  assert.deepEqual([listed.kind, listed.count, listed.items.length], ["image", 1, 1], at("image listing"));
  assert.equal(listed.items[0].id, imageID, at("listed id"));
  stampedBy(listed.items[0], agent, at("listed image"));
  assert.equal(listed.agentId, agent.agentId, at("envelope agent"));

  const inspected = await ok(client, "image.inspect", { id: imageID });
  assert.deepEqual([inspected.kind, inspected.count, inspected.items.reference], ["image", 1, imageRef], at("inspect"));
  stampedBy(inspected.items, agent, at("inspected image"));

  // One imported layer: its history is that one step, by id as by reference.
  for (const id of [imageID, imageRef]) {
    const history = await ok(client, "image.history", { id });
    assert.deepEqual([history.kind, history.count, history.items.length], ["layer", 1, 1], at(`history of ${id}`));
    const [step] = history.items;
    assert.deepEqual([step.id, step.comment], [imageID, "imported from tarball"], at("history step"));
    assert.match(step.createdBy, /^\/bin\/sh -c #\(nop\) ADD file:/, at("history command"));
    assert.ok(step.sizeBytes > 0 && Math.abs(step.createdAtEpochMs - Date.now()) < 86400000, at("history size and time"));
  }

  // A word the engine routes beside an image name is only a name: none is
  // called so here, and the image stays.
  for (const id of ["remove", "json", "prune", "search", "load", "import", "export", "pull", "push", "create", "get", "..", "."]) {
    assert.equal(await fails(client, "image.inspect", { id }), `ociapi: image ${JSON.stringify(id)} not found`, at(`inspect ${id}`));
    assert.match(await fails(client, "image.remove", { id }), /^podman DELETE \/images\/.*(status 404|invalid reference format)/, at(`remove ${id}`));
    assert.match(await fails(client, "image.history", { id }), /^podman GET \/images\/.*\/history: status (404|500)/, at(`history ${id}`));
  }
  assert.deepEqual((await ok(client, "image.list")).items.map((i) => i.id), [imageID], at("listing after the route words"));

  const missing = await fails(client, "image.pull", { reference: imageRef.replace("tiny:1", "none:1") });
  assert.match(missing, /^podman pull: .*manifest unknown/, at("engine's reason for a failed pull"));

  // The heartbeat and the registration count what is there now.
  const heartbeat = await ok(client, "agent.heartbeat");
  assert.equal(heartbeat.resources.counts.image, 1, at("heartbeat image count"));
  assert.deepEqual(heartbeat.resources.samples.image, [imageRef], at("heartbeat image samples"));

  const removed = await ok(client, "image.remove", { id: imageRef });
  assert.equal(removed.task.action, "image.remove", at("remove receipt"));
  assert.equal((await ok(client, "image.list")).count, 0, at("listing after removal"));
  assert.deepEqual(await fails(client, "image.remove", {}), "id required", at("remove without id"));

  // Containers: jails with the OCI prefix.
  const made = await ok(client, "container.create", { name: "web", path: rootfs, hostname: "web.local" });
  assert.deepEqual([made.container.name, made.container.image, made.container.status], ["oci.web", "jail", "active"], at("created"));
  stampedBy(made.container, agent, at("created container"));
  assert.deepEqual([made.task.action, made.task.note], ["container.create", "oci.web"], at("create receipt"));
  const containers = await ok(client, "container.list");
  assert.deepEqual([containers.kind, containers.count, containers.items.map((c) => c.name)], ["container", 1, ["oci.web"]], at("container listing"));
  const got = await ok(client, "container.get", { id: "oci.web" });
  assert.equal(got.items.id, made.container.id, at("get by name"));
  const byJid = await ok(client, "container.get", { id: made.container.id });
  assert.equal(byJid.items.name, "oci.web", at("get by jid"));
  const registration = await ok(client, "agent.register");
  assert.equal(registration.identity.resources.counts.container, 1, at("registered container count"));
  assert.deepEqual(registration.identity.resources.samples.container, ["oci.web"], at("registered samples"));
  const started = await ok(client, "container.start", { id: "oci.web" });
  assert.deepEqual([started.task.action, started.task.note], ["container.start", "oci.web"], at("start receipt"));
  await ok(client, "container.stop", { id: "web" });
  assert.equal((await ok(client, "container.list")).count, 0, at("stop removed the jail"));
  assert.equal(await fails(client, "container.start", { id: "oci.web" }), 'container "oci.web" not found', at("start after stop"));
  await ok(client, "container.create", { name: "oci-db", path: rootfs });
  assert.equal((await ok(client, "container.delete", { id: "oci-db" })).task.action, "container.delete", at("delete receipt"));
  assert.match(await fails(client, "container.create", { name: "x", path: path.join(rootfs, "missing") }),
    /^hostsys\/jail: create "oci\.x": .*No such file or directory/, at("missing path"));
  assert.equal(await fails(client, "container.delete", { id: "ghost" }), 'hostsys/jail: stop "oci.ghost": jail "oci.ghost" not found', at("unknown name"));
  const go = await ok(client, "container.preflight", { action: "delete", id: "anything" });
  assert.equal(go.preflight.viable, true, at("preflight go"));
}

async function noEngineSession(client, at, [late, engine]) {
  const empty = await ok(client, "image.list");
  assert.deepEqual([empty.kind, empty.count, empty.items], ["image", 0, []], at("soft empty listing"));
  const cause = `podman socket ${late}: stat ${late}: no such file or directory`;
  assert.equal(await fails(client, "image.inspect", { id: "x" }),
    `ociapi: no OCI backend available (tried podman at unix://${late}): ${cause}`, at("inspect without engine"));
  const probe = await ok(client, "registry.probe");
  assert.deepEqual([probe.ok, "backend" in probe], [false, false], at("probe without engine"));
  // The engine appearing later changes nothing until a restart.
  if (!fs.existsSync(late)) fs.symlinkSync(engine, late);
  const again = await ok(client, "registry.probe");
  assert.equal(again.ok, false, at("manager kept from the first use"));
  assert.equal(again.error, probe.error, at("same error"));
  const heartbeat = await ok(client, "agent.heartbeat");
  assert.deepEqual(heartbeat.resources.counts, { container: 0, image: 0 }, at("nothing counted"));
  assert.deepEqual(heartbeat.resources.samples, { container: [], image: [] }, at("no samples"));
}

async function dockerSession(client, at) {
  const unknown = 'ociapi: unknown driver "docker" (registered: podman)';
  assert.equal((await ok(client, "image.list")).count, 0, at("soft listing"));
  for (const [tool, args] of [["image.inspect", { id: "x" }], ["image.pull", { reference: "x" }], ["image.remove", { id: "x" }]])
    assert.equal(await fails(client, tool, args), unknown, at(`${tool} with an unknown driver`));
  const probe = await ok(client, "registry.probe");
  assert.deepEqual([probe.ok, probe.error], [false, unknown], at("probe reports the driver"));
}

// The parent jail "oci" under its settings: children.max 1 ("full"), or only
// required and missing ("required"). "oci-" containers need no parent.
async function parentSession(client, at, [rule, rootfs]) {
  if (rule === "required") {
    assert.equal(await fails(client, "container.create", { name: "web", path: rootfs }),
      'hostsys/jail: create "oci.web": parent jail "oci" does not exist; make it by hand: ' +
      "jail -c name=oci persist children.max=256 path=/ (jail.createParent is false, so the agent does not)",
      at("parent only required"));
  } else {
    await ok(client, "container.create", { name: "web", path: rootfs });
    assert.match(await fails(client, "container.create", { name: "db", path: rootfs }),
      /^hostsys\/jail: create "oci\.db": parent jail "oci" is full: children\.cur 1 of children\.max 1; .*jail\.parentChildrenMax/,
      at("parent full"));
  }
  await ok(client, "container.create", { name: "oci-flat", path: rootfs });
  const listed = await ok(client, "container.list");
  const want = rule === "required" ? ["oci-flat"] : ["oci.web", "oci-flat"];
  assert.deepEqual(listed.items.map((c) => c.name), want, at("the parent is no container"));
  for (const c of listed.items) await ok(client, "container.delete", { id: c.name });
  assert.match(await fails(client, "container.delete", { id: "oci" }), /jail "oci\.oci" not found/, at("the parent is out of reach"));
}

const sessions = { engine: engineSession, "no-engine": noEngineSession, docker: dockerSession, parent: parentSession };

async function exercise(name, transport) {
  const client = new Client({ name: "quillfen-e2e-oci", version: "1.0.0" });
  const errors = [];
  client.onerror = (err) => errors.push(String(err));
  await client.connect(transport);
  const at = (what) => `${name}/${mode}: ${what}`;
  await checkListing(client, at);
  await sessions[mode](client, at, rest);
  assert.deepEqual(errors, [], at("client reported errors"));
  return client;
}

// In the no-engine run the late socket exists by the second transport,
// which sees the same kept result.
await overBothTransports(base, token, "oci tools", exercise, () => {
  fs.writeFileSync(callsFile, calls.join("\n") + "\n");
  return `oci tools (${mode}) over both transports, ${calls.length} calls`;
});
