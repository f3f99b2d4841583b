// multi_grep through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client, over
// a scratch git repository: exact answer texts, the definitions fallback and paging with cursors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const exe = path.join(buildDir, 'quarn', 'mcp', 'quarn-mcp');

function fixture(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-multi-')));
  const project = path.join(dir, 'fx');
  const files = {
    'src/lib.rs': 'pub fn parse_config() {\n    let c = load();\n}\n',
    'src/main.rs': 'fn main() {\n    parse_config();\n    load();\n}\n',
    'notes.md': 'parse_config and load\n',
  };
  for (const [f, text] of Object.entries(files)) {
    const p = path.join(project, f);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
  const env = {
    PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_STATE_HOME: path.join(dir, 'state'),
    QUARN_MCP_SERVICE_DIR: path.join(dir, 'sd'), GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
  };
  fs.mkdirSync(env.HOME);
  assert.equal(spawnSync('git', ['init', '-q', project], { env }).status, 0);
  t.after(() => {
    spawnSync(exe, ['--service-stop'], { env, timeout: 10000 });
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { project, env };
}

test('multi_grep answers through quarn-mcp', async (t) => {
  const fx = fixture(t);
  const transport = new StdioClientTransport({ command: exe, args: [fx.project], env: fx.env, stderr: 'pipe' });
  const client = new Client({ name: 'e2e', version: '1' });
  await client.connect(transport);
  t.after(() => client.close().catch(() => {}));
  const call = async (args) => {
    try {
      const r = await client.callTool({ name: 'multi_grep', arguments: args });
      return r.content[0].text;
    } catch (e) {
      return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
    }
  };
  assert.equal(await call({ patterns: ['zzz_absent'] }), '0 matches.');
  assert.equal(await call({ patterns: ['parse_config', 'load'], constraints: '*.rs', output_mode: 'count' }),
    'src/lib.rs: 2\nsrc/main.rs: 2');
  assert.equal(await call({ patterns: ['load'], constraints: '*.rs', definitions_only: true, context: 0 }),
    'No matching definitions found. Showing other matches:\nsrc/lib.rs\n 2:     let c = load();\nsrc/main.rs\n 3:     load();');
  const first = await call({ patterns: ['parse_config', 'load'], maxResults: 2, context: 0 });
  const cursor = first.split('\n').pop().replace(/^cursor: /, '');
  assert.match(cursor, /^[0-9a-f-]{36}$/);
  const second = await call({ patterns: ['parse_config', 'load'], maxResults: 2, context: 0, cursor });
  assert.equal(typeof second, 'string');
  const refused = await call({ patterns: ['load'], maxResults: 2, context: 0, cursor });
  assert.equal(refused.code, -32602);
});
