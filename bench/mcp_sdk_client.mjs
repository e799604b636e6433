// The anchor of the MCP benchmark: the SDK's own TypeScript client making the
// same sequential echo calls to server-everything as pelk_mcp_bench does.
// Arguments: the tests/mcp directory, "stdio" or "http", the number of calls,
// and the server's entry script (stdio) or URL (http). Prints one JSON line.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [dir, transport, count, target] = process.argv.slice(2);
const calls = Number(count);
const sdk = (file) =>
  import(pathToFileURL(path.join(dir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);

const { Client } = await sdk('client/index.js');
let channel;
if (transport === 'stdio') {
  const { StdioClientTransport } = await sdk('client/stdio.js');
  channel = new StdioClientTransport({ command: process.execPath, args: [target, 'stdio'], stderr: 'ignore' });
} else {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  channel = new StreamableHTTPClientTransport(new URL(target));
}
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
await client.connect(channel);
const echo = (message) => client.callTool({ name: 'echo', arguments: { message } });
for (let i = 0; i < 20; i++) await echo('warm-up');

const latencies = [];
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const t0 = process.hrtime.bigint();
  await echo(`call ${i}`);
  latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
latencies.sort((a, b) => a - b);
console.log(JSON.stringify({ calls_per_s: calls / seconds, median_ms: latencies[Math.floor(calls / 2)] }));
await client.close();
process.exit(0);
