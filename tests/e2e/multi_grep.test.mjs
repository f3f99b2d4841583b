// multi_grep through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client, over
// a scratch git repository: exact answer texts, the definitions fallback and paging with cursors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GREP_FILES, connectTools, scratchProject } from './lib/quarn_mcp.mjs';

test('multi_grep answers through quarn-mcp', async (t) => {
  const tools = await connectTools(t, scratchProject(t, 'quarn-multi-', GREP_FILES));
  const call = (args) => tools('multi_grep', args);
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
