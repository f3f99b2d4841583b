// grep through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client, over a
// scratch git repository: exact answer texts, a fallback, paging with cursors and pattern errors.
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
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-grep-')));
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

test('grep answers through quarn-mcp', async (t) => {
  const fx = fixture(t);
  const transport = new StdioClientTransport({ command: exe, args: [fx.project], env: fx.env, stderr: 'pipe' });
  const client = new Client({ name: 'e2e', version: '1' });
  await client.connect(transport);
  t.after(() => client.close().catch(() => {}));
  const call = async (name, args) => {
    try {
      const r = await client.callTool({ name, arguments: args });
      return r.content[0].text;
    } catch (e) {
      return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
    }
  };
  assert.equal(await call('grep', { query: 'zq%xj' }), '0 matches.');
  assert.equal(await call('grep', { query: 'load', output_mode: 'count' }),
    'notes.md: 1\nsrc/lib.rs: 1\nsrc/main.rs: 1');
  assert.equal(await call('grep', { query: 'zzqq load()', context: 0, path: 'src' }),
    "0 matches for 'zzqq load()'. Auto-broadened to 'load()':\nsrc/lib.rs\n 2:     let c = load();\nsrc/main.rs\n 3:     load();");
  const first = await call('grep', { query: 'load', maxResults: 1, context: 0 });
  const cursor = first.split('\n').pop().replace(/^cursor: /, '');
  assert.match(cursor, /^[0-9a-f-]{36}$/);
  const second = await call('grep', { query: 'load', maxResults: 1, context: 0, cursor });
  assert.equal(typeof second, 'string');
  assert.notEqual(second.split('\n')[0], first.split('\n')[0]);
  // A grep cursor is not a multi_grep cursor.
  const foreign = await call('multi_grep', { patterns: ['load'], maxResults: 1, context: 0, cursor });
  assert.equal(foreign.code, -32602);
  const bad = await call('grep', { query: 'foo(', mode: 'regex' });
  assert.equal(bad.code, -32602);
  assert.match(bad.message, /^Invalid regex: .*\. Use mode=literal to search this text literally\.$/s);
  assert.equal(typeof await call('grep', { query: 'foo(' }), 'string');
});
