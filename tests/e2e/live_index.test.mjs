// The live index through the real quarn-mcp (front end and shared service) with the npm MCP SDK's client:
// an indexed folder removed and made again while a session stays open is indexed again with its new
// contents, for that session, for grep and for a second front end. Waits poll the answers under a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connectTools, scratchProject } from './lib/quarn_mcp.mjs';
import { until } from './lib/until.mjs';

test('a root removed and made again is indexed again with its new contents', async (t) => {
  // A plain folder: without a checkout to tell the two lives apart, the same index must follow it.
  const fx = scratchProject(t, 'quarn-live-', { 'old_alpha.txt': 'first life\n', 'old/deep/x.txt': 'x\n' });
  fs.rmSync(path.join(fx.project, '.git'), { recursive: true, force: true });
  const call = await connectTools(t, fx);
  assert.equal(await call('find_files', { query: 'old_alpha' }), 'old_alpha.txt');

  fs.rmSync(fx.project, { recursive: true, force: true });
  fs.mkdirSync(path.join(fx.project, 'src'), { recursive: true });
  fs.writeFileSync(path.join(fx.project, 'src', 'fresh_beta.rs'), 'fn second_life() {}\n');

  await until(async () => (await call('find_files', { query: 'fresh_beta' })) === 'src/fresh_beta.rs',
    'the recreated root\'s new file in find_files');
  assert.equal(await call('grep', { query: 'second_life', output_mode: 'count' }), 'src/fresh_beta.rs: 1');
  assert.match(await call('find_files', { query: 'old_alpha.txt', mode: 'glob' }), /^0 matching paths/);

  // A second front end on the same folder shares the index and sees the same contents.
  const other = await connectTools(t, fx);
  assert.equal(await other('find_files', { query: 'fresh_beta' }), 'src/fresh_beta.rs');

  // Later files in the recreated root arrive through the watcher again.
  fs.writeFileSync(path.join(fx.project, 'src', 'later_gamma.rs'), 'fn third() {}\n');
  await until(async () => (await call('find_files', { query: 'later_gamma' })) === 'src/later_gamma.rs',
    'a file made after the root came back');
});
