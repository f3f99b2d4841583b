// Queries far longer than any line or path, through the real quarn-mcp (front end and the shared service
// it starts) with the npm MCP SDK's client. The front end runs under resource limits that the service it
// starts inherits, so a search whose cost grows with the square of the query, or with the query times the
// index, ends the service instead of answering. Sanitizer builds reserve terabytes of address space and
// run several times slower: there the limits are left off and only the answers are checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { quarnMcp, scratchProject } from './lib/quarn_mcp.mjs';

const MiB = 1 << 20;
const cache = path.join(path.dirname(path.dirname(path.dirname(quarnMcp))), 'CMakeCache.txt');
const sanitized = fs.existsSync(cache) && /^QUARN_SANITIZE:\w+=\S/m.test(fs.readFileSync(cache, 'utf8'));

// `call(name, args)` through a front end started under `prlimit` with `limits` (its options); the answer's
// one text, or { code, message } for a protocol error (a service that died shows as one).
async function limitedTools(t, fx, limits) {
  const args = sanitized ? [fx.project] : [...limits, '--', quarnMcp, fx.project];
  const transport = new StdioClientTransport({
    command: sanitized ? quarnMcp : 'prlimit', args, env: fx.env, stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e', version: '1' });
  await client.connect(transport);
  t.after(() => client.close().catch(() => {}));
  return async (name, a) => {
    try {
      const r = await client.callTool({ name, arguments: a });
      assert.equal(r.content.length, 1);
      return r.content[0].text;
    } catch (e) {
      return { code: e.code, message: e.message };
    }
  };
}

test('a grep query word longer than any scored line answers at once within bounded memory', async (t) => {
  const files = {};
  for (let i = 0; i < 40; i += 1) files[`src/m${i}.rs`] = `fn parse_config_${i}() {}\nlet abab = "baba";\n`;
  const fx = scratchProject(t, 'quarn-long-grep-', files);
  // 4 GiB of address space: the service needs well under 2 when idle; matcher tables sized for the
  // 1 MiB word would need more than 4 on their own.
  const call = await limitedTools(t, fx, [`--as=${4 * 1024 * MiB}`]);
  assert.equal(await call('grep', { query: 'ab'.repeat(MiB / 2) }), '0 matches.');
  // The service lives on and ordinary approximate answers are unchanged.
  assert.equal(await call('grep', { query: 'parse_confg_7' }),
    '0 exact matches. 40 approximate:\nsrc/m7.rs\n 1: fn parse_config_7() {}\nsrc/m17.rs\n'
    + ' 1: fn parse_config_17() {}\nsrc/m27.rs\n 1: fn parse_config_27() {}');
});

test('a find_files query longer than any indexed path answers at once on every road', async (t) => {
  const files = {};
  for (let i = 0; i < 300; i += 1) files[`d${i % 9}/file_${i}.txt`] = 'x\n';
  const fx = scratchProject(t, 'quarn-long-find-', files);
  // Four seconds of processor time for start-up, indexing and two dozen calls; calls that compile and
  // run an expression of the whole query against the paths use it up within a few of them.
  const call = await limitedTools(t, fx, ['--cpu=4']);
  const long = 'a'.repeat(MiB);
  for (let i = 0; i < (sanitized ? 2 : 24); i += 1) {
    assert.equal(await call('find_files', { query: long }), '0 results (300 indexed)', `call ${i}`);
  }
  // A constraint token sends the query to the fuzzy road first; a filter, or regex mode with a query
  // that is a plain literal, keeps it on the filter road.
  assert.equal(await call('find_files', { query: `*.txt ${long}` }), '0 results (300 indexed)');
  const none = '0 matching paths (300 indexed). Globs cannot include files outside the index. '
    + 'Try a broader path or mode=fuzzy for filename suggestions.';
  assert.equal(await call('find_files', { query: long, filters: ['file'] }), none);
  assert.equal(await call('find_files', { query: long, mode: 'regex' }), none);
  assert.equal(await call('find_files', { query: 'file_17.txt' }), 'd8/file_17.txt');
});
