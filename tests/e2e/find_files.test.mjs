// find_files through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client, over a
// scratch git repository (no commit) with old modification times: exact answer texts, paging with cursors,
// hidden files, near-match notices and the error texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectTools, scratchProject } from './lib/quarn_mcp.mjs';

function fixture(t) {
  const files = ['USER-SERVICE.md', 'src/user_service.rs', 'src/user_service/handler.rs',
    'src/user_service_test.rs', 'src_utils/x.txt', '.env', '.github/workflows/ci.yml'];
  for (let i = 1; i <= 45; i += 1) files.push(`p/f${String(i).padStart(2, '0')}.txt`);
  const old = new Date(Date.now() - 365 * 24 * 3600 * 1000);
  return scratchProject(t, 'quarn-find-',
    Object.fromEntries(files.map((f) => [f, f === 'src_utils/x.txt' ? 'alpha\n' : 'line\n'])), { mtime: old });
}

async function connect(t, fx) {
  const tools = await connectTools(t, fx);
  return (args) => tools('find_files', args);
}

const page = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `p/f${String(from + i).padStart(2, '0')}.txt`);
const cursorLine = /^cursor: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('find_files answers with exact texts through quarn-mcp', async (t) => {
  const fx = fixture(t);
  const call = await connect(t, fx);
  const noMatch = '0 matching paths (52 indexed). Globs cannot include files outside the index. '
    + 'Try a broader path or mode=fuzzy for filename suggestions.';
  const cases = [
    [{ query: 'user-service' },
      'USER-SERVICE.md\nsrc/user_service.rs\nsrc/user_service/handler.rs\nsrc/user_service_test.rs'],
    [{ query: 'ci.yml', mode: 'glob' }, noMatch],
    [{ query: 'ci.yml', mode: 'glob', hidden: true }, '.github/workflows/ci.yml'],
    [{ query: 'ci.yml', mode: 'glob', path: '.github' }, '.github/workflows/ci.yml'],
    [{ query: 'x', path: 'Src-Utils' },
      "Path 'Src-Utils' matches no indexed file or directory; searched 'src_utils' instead.\nsrc_utils/x.txt"],
    [{ query: 'x', path: '../x' }, { code: -32602, message: "path must not contain '..' components" }],
    [{ query: 'x', path: '/etc' }, { code: -32602, message: 'path must be inside the indexed checkout' }],
    [{ query: 'x', globs: ['!'] }, { code: -32602, message: 'glob must not be empty' }],
    [{ query: 'x', cursor: '00000000-0000-4000-8000-000000000000' },
      { code: -32602, message: 'Cursor expired or belongs to another search; restart without cursor' }],
  ];
  for (const [args, want] of cases) assert.deepEqual(await call(args), want, JSON.stringify(args));
  const bad = await call({ query: 'x', globs: ['src/[a.rs'] });
  assert.equal(bad.code, -32602);
  assert.match(bad.message, /^Invalid glob: /);

  const fuzzy = (await call({ query: 'handler *.rs' })).split('\n');
  assert.equal(fuzzy[0], 'Approximate filename matches:');
  assert.match(fuzzy[1], /^src\/user_service\/handler\.rs( git:untracked)?$/);
});

test('find_files pages through server-side cursors', async (t) => {
  const fx = fixture(t);
  const call = await connect(t, fx);
  const args = { query: '*.txt', mode: 'glob', path: 'p' };
  const first = (await call(args)).split('\n');
  assert.deepEqual(first.slice(0, 21), ['20/45 paths', ...page(1, 20)]);
  assert.match(first[21], cursorLine);
  assert.equal(first.length, 22);
  const c1 = first[21].slice(8);
  const second = (await call({ ...args, cursor: c1 })).split('\n');
  assert.deepEqual(second.slice(0, 21), ['20/45 paths', ...page(21, 40)]);
  assert.match(second[21], cursorLine);
  assert.equal(await call({ ...args, cursor: second[21].slice(8) }), page(41, 45).join('\n'));
  assert.deepEqual((await call({ ...args, cursor: c1 })).split('\n').slice(0, 21), second.slice(0, 21));
  assert.deepEqual(await call({ ...args, query: '*.md', cursor: c1 }),
    { code: -32602, message: 'Cursor expired or belongs to another search; restart without cursor' });
  const one = (await call({ ...args, maxResults: 0.4 })).split('\n');
  assert.deepEqual(one.slice(0, 2), ['1/45 paths', 'p/f01.txt']);
  assert.match(one[2], cursorLine);
});
