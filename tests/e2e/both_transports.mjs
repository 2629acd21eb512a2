// One client session per transport against one agent: Streamable HTTP
// first, then the legacy SSE transport, bounded as a whole. The agent's
// audit trail then holds the calls of both, in that order.
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// overBothTransports runs exercise(name, transport), which answers its
// connected client, once per transport, and prints "ok " + summary() or the
// failure under `label`, exiting 1 on a failure or after 80 s.
export async function overBothTransports(base, token, label, exercise, summary) {
  const headers = { Authorization: `Bearer ${token}` };
  const deadline = setTimeout(() => {
    console.error(`FAIL ${label}: timed out`);
    process.exit(1);
  }, 80_000);
  try {
    const streamable = new StreamableHTTPClientTransport(new URL(base + "/mcp"), { requestInit: { headers } });
    const a = await exercise("streamable", streamable);
    await streamable.terminateSession();
    await a.close();
    const b = await exercise("legacy", new SSEClientTransport(new URL(base + "/mcp/sse"), { requestInit: { headers } }));
    await b.close();
    clearTimeout(deadline);
    console.log(`ok ${summary()}`);
  } catch (err) {
    console.error(`FAIL ${label}:`, err?.stack ?? err);
    process.exit(1);
  }
}
