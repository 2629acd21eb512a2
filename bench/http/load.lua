-- wrk script for the HTTP benchmark. MODE=call posts tools/call "about" on a
-- live Streamable session (MCP_SESSION), each request with its own id since a
-- server may route answers by id; otherwise the URL is fetched as given.
-- Prints one line: RESULT <req/s> <p50 us> <p99 us> <errors> <requests>.
local mode = os.getenv("MODE") or "get"
local n = 0
local call = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"about","arguments":{}}}'

if mode == "call" then
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = "application/json, text/event-stream"
  wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
  wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
  wrk.headers["Authorization"] = "Bearer " .. (os.getenv("BENCH_TOKEN") or "")
  request = function()
    n = n + 1
    return wrk.format(nil, nil, nil, string.format(call, n))
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("RESULT %.1f %d %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), errors, summary.requests))
end
