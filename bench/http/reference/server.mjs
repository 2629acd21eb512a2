// Reference server for the load comparison, written the way the official MCP
// TypeScript SDK documents it: Streamable HTTP in stateful mode with JSON
// responses, one transport and McpServer per session, a bearer check on every
// MCP request, and one trivial tool ("about") answering the same ~300-byte
// JSON text as the test server's tool of that name. Also /healthz.
//
//   BENCH_TOKEN=secret node server.mjs [port]   (prints "listening 127.0.0.1:PORT")
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const token = process.env.BENCH_TOKEN ?? "";
const port = Number(process.argv[2] ?? 0);

const aboutText = JSON.stringify({
  service: "quillfen-testserver",
  summary:
    "A small server built from the protocol library for interoperability tests and load " +
    "measurements. It registers three tools: echo, fail and about. None of them touches the host.",
  tools: ["echo", "fail", "about"],
  version: 1,
});

function newServer() {
  const server = new McpServer({ name: "reference", version: "1.0.0" });
  server.registerTool("about", { description: "Describe this test server." }, async () => ({
    content: [{ type: "text", text: aboutText }],
  }));
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function plain(res, status, text) {
  res.writeHead(status, { "Content-Type": "text/plain" }).end(text);
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.url === "/healthz") {
      res.writeHead(200, { "Content-Type": "application/json" }).end('{"status":"ok"}');
      return;
    }
    if (req.headers.authorization !== `Bearer ${token}`) return plain(res, 401, "unauthorized");
    if (req.url !== "/mcp") return plain(res, 404, "not found");

    const body = req.method === "POST" ? JSON.parse((await readBody(req)) || "null") : undefined;
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid || req.method !== "POST" || !isInitializeRequest(body))
        return plain(res, sid ? 404 : 400, "no session");
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (err) {
    if (!res.headersSent) plain(res, 500, String(err));
  }
});

httpServer.keepAliveTimeout = 10_000;
httpServer.listen(port, "127.0.0.1", () => {
  console.log(`listening 127.0.0.1:${httpServer.address().port}`);
});
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => process.exit(0));
