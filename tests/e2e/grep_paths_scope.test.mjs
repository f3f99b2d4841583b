// grep restricted by long `paths` lists through the real quarn-mcp (front end and shared service) with the npm
// MCP SDK's client: the same answers below and above a hundred-odd entries, and with thousands of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectTools, scratchProject } from './lib/quarn_mcp.mjs';

const FOLDERS = 300;
const folder = (n) => `d${String(n).padStart(3, '0')}`;

// d000..d299, each holding dNNN/subK/fMMM.txt (K = NNN mod 10, MMM = 000..002) with the line "needle N M".
function fixture(t) {
  const files = {};
  for (let n = 0; n < FOLDERS; n += 1)
    for (let m = 0; m < 3; m += 1)
      files[`${folder(n)}/sub${n % 10}/f${String(m).padStart(3, '0')}.txt`] = `needle ${n} ${m}\n`;
  return scratchProject(t, 'quarn-grep-paths-', files);
}

const folders = (count) => Array.from({ length: count }, (_, n) => folder(n));

test('grep keeps to a paths list of any length', async (t) => {
  const call = await connectTools(t, fixture(t));
  const inScope = 'd005/sub5/f001.txt\n 1: needle 5 1';
  const cases = [
    [1, 'needle 0 2', 'd000/sub0/f002.txt\n 1: needle 0 2'],
    [128, 'needle 5 1', inScope],
    [129, 'needle 5 1', inScope],
    [129, 'needle 128 0', 'd128/sub8/f000.txt\n 1: needle 128 0'],
    [FOLDERS, 'needle 5 1', inScope],
    [FOLDERS, 'needle 299 2', 'd299/sub9/f002.txt\n 1: needle 299 2'],
  ];
  for (const [count, query, want] of cases)
    assert.equal(await call('grep', { query, paths: folders(count), context: 0, maxResults: 3 }), want,
      `${query} in ${count} folders`);

  // Files of the folders the list leaves out stay out of the scope.
  for (const count of [128, 129, 200]) {
    const outside = await call('grep', { query: `needle ${count} 1`, paths: folders(count), context: 0 });
    assert.match(outside, /^No matches in the requested scope\. Suggestions elsewhere in the indexed project:\n/,
      `needle ${count} 1 outside ${count} folders`);
  }

  // Thousands of entries, most of them naming nothing, next to single files and nested folders.
  const many = [...folders(FOLDERS).map((f) => `${f}/sub${Number(f.slice(1)) % 10}`),
    ...Array.from({ length: 8000 - FOLDERS - 1 }, (_, i) => `missing/m${i}`), 'd007/sub7/f002.txt'];
  assert.equal(many.length, 8000);
  assert.equal(await call('grep', { query: 'needle 42 0', paths: many, context: 0 }), 'd042/sub2/f000.txt\n 1: needle 42 0');
  const files = folders(FOLDERS).map((f) => `${f}/sub${Number(f.slice(1)) % 10}/f001.txt`);
  const counted = await call('grep', { query: 'needle 25', paths: files, output_mode: 'count' });
  assert.deepEqual(counted.split('\n').sort(),
    ['d025/sub5/f001.txt: 1', ...Array.from({ length: 10 }, (_, i) => `d25${i}/sub${i}/f001.txt: 1`)]);
});

test('grep keeps hidden folders out past a few hundred of them', async (t) => {
  const files = { 'vis/s.txt': 'secret visible\n' };
  for (let n = 0; n < 300; n += 1) files[`.h${String(n).padStart(3, '0')}/s.txt`] = `secret ${n}\n`;
  const call = await connectTools(t, scratchProject(t, 'quarn-grep-hidden-', files));
  // One hidden folder is asked for by a glob; the other 299 stay excluded.
  const found = await call('grep', { query: 'secret', globs: ['**/s.txt', '.h007/**'], output_mode: 'count' });
  assert.deepEqual(found.split('\n').sort(), ['.h007/s.txt: 1', 'vis/s.txt: 1']);
});
