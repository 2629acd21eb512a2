-- wrk script for the stateless benchmark: POST tools/call agent.ping, each
-- request with its own id. MODE=session names a live session (MCP_SESSION)
-- the way a 2025 client does; MODE=stateless carries the revision and
-- capabilities in _meta and the three headers the way a 2026-07-28 client
-- does; MODE=padded is a session call of the stateless call's size (the same
-- body, which a session ignores the _meta of, and two headers of the same
-- length), to tell the cost of the checks from the cost of the bytes. Prints
-- one line: RESULT <req/s> <p50 us> <p99 us> <errors>, where errors count
-- socket errors and answers other than 200.
local mode = os.getenv("MODE") or "session"
local n = 0
local session = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}}'
local stateless = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"agent.ping",' ..
  '"arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",' ..
  '"io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},' ..
  '"io.modelcontextprotocol/clientCapabilities":{}}}}'

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("BENCH_TOKEN") or "")
local body = session
if mode == "session" or mode == "padded" then
  wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
  wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
  if mode == "padded" then
    wrk.headers["Xcp-Method"] = "tools/call"
    wrk.headers["Xcp-Name"] = "agent.ping"
    body = stateless
  end
else
  wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
  wrk.headers["Mcp-Method"] = "tools/call"
  wrk.headers["Mcp-Name"] = "agent.ping"
  body = stateless
end

request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, string.format(body, n))
end

local bad = 0
response = function(status, headers, answer)
  if status ~= 200 or not string.find(answer, '"result"', 1, true) then bad = bad + 1 end
end

done = function(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout + bad
  io.write(string.format("RESULT %.1f %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), errors))
end
