// A loopback proxy that adds the agent's bearer token to every request, for
// clients that cannot send one (the conformance suite). It passes bodies
// through as they stream, both ways, and closes the agent's side the moment
// the client goes away, so a client that abandons an event stream cancels
// the call behind it exactly as a direct client would.
//
//   node token_proxy.mjs http://127.0.0.1:PORT TOKEN
// prints "proxy http://127.0.0.1:PORT2" once it listens; SIGTERM stops it.
import http from "node:http";

const [target, token] = process.argv.slice(2);
if (!target || !token) {
  console.error("usage: node token_proxy.mjs http://host:port TOKEN");
  process.exit(2);
}
const upstream = new URL(target);
const agent = new http.Agent({ keepAlive: false });

const server = http.createServer((req, res) => {
  const headers = { ...req.headers, authorization: `Bearer ${token}` };
  headers.host = upstream.host;
  const out = http.request(
    { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers, agent },
    (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.rawHeaders);
      res.flushHeaders();
      answer.pipe(res);
    },
  );
  out.on("error", () => res.destroy());
  // The client left before the answer was whole: so does the proxy.
  res.on("close", () => {
    if (!res.writableFinished) out.destroy();
  });
  req.pipe(out);
});
server.keepAliveTimeout = 1000;
server.listen(0, "127.0.0.1", () => {
  console.log(`proxy http://127.0.0.1:${server.address().port}`);
});
const stop = () => server.close(() => process.exit(0)) && server.closeAllConnections();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
