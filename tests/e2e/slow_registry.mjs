// A slow door to the local registry, on loopback only: every request is
// passed through unchanged, but the answer to each blob download waits
// DELAY_MS first, so a pull through it takes seconds while its progress
// lines keep coming. It prints its port and ends by itself after LIFE_S.
//
//   node slow_registry.mjs REGISTRY_HOST:PORT DELAY_MS LIFE_S
import http from "node:http";

const [upstream, delayArg, lifeArg] = process.argv.slice(2);
const delayMs = Math.min(Number(delayArg), 10_000);
const lifeS = Math.min(Number(lifeArg), 600);
const [host, port] = (upstream ?? "").split(":");
if (!host || !port || !(delayMs >= 0) || !(lifeS > 0)) {
  console.error("usage: node slow_registry.mjs REGISTRY_HOST:PORT DELAY_MS LIFE_S");
  process.exit(2);
}

const server = http.createServer((req, res) => {
  const slow = req.method === "GET" && req.url.includes("/blobs/");
  const up = http.request({ host, port: Number(port), method: req.method, path: req.url, headers: req.headers }, (answer) => {
    setTimeout(() => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    }, slow ? delayMs : 0);
  });
  up.on("error", () => res.destroy());
  res.on("close", () => up.destroy());
  req.pipe(up);
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
setTimeout(() => process.exit(0), lifeS * 1000);
