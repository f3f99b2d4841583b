// grep through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client, over a
// scratch git repository: exact answer texts, a fallback, paging with cursors and pattern errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GREP_FILES, connectTools, scratchProject } from './lib/quarn_mcp.mjs';

test('grep answers through quarn-mcp', async (t) => {
  const call = await connectTools(t, scratchProject(t, 'quarn-grep-', GREP_FILES));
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
