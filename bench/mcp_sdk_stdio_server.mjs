// The npm MCP SDK's own stdio server exposing the same three tools (definitions taken from the golden
// tools/list line) with no-op bodies: the peer of bench/mcp_session_vs_sdk.sh.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sdk = (p) => import(pathToFileURL(path.join(root, 'tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const tools = JSON.parse(readFileSync(path.join(root, 'tests/e2e/fixtures/mcp_tools_list.golden.json'), 'utf8')).result.tools;
const server = new Server({ name: 'quarn', version: '1.1.0+quarn-0.11.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: 'text', text: `${request.params.name} ok` }],
}));
await server.connect(new StdioServerTransport());
