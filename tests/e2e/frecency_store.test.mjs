// End-to-end tests of a session whose frecency store cannot back its mappings: on a full file system and
// with a data file damaged on disk. The session gets the store's warning and runs without frecency; the
// shared service, and a session of another project on it, carry on. Real front ends on one private
// service directory, driven by the npm MCP SDK's client; every wait polls a condition under a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { quarnMcp as exe } from './lib/quarn_mcp.mjs';
import { until } from './lib/until.mjs';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
// Records accesses into a store from its own process (built with the store's unit tests).
const probe = path.join(buildDir, 'quarn', 'core', 'dbs', 'quarn_search_dbs_frecency_probe');

// Two projects ("a" and "b", one file each) sharing one service directory; `mount`, when given, is
// unmounted before the tree goes.
function sandbox(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-store-')));
  const env = {
    PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_STATE_HOME: path.join(dir, 'state'),
    QUARN_MCP_SERVICE_DIR: path.join(dir, 'sd'),
  };
  fs.mkdirSync(env.HOME);
  for (const name of ['a', 'b']) {
    fs.mkdirSync(path.join(dir, name));
    fs.writeFileSync(path.join(dir, name, `${name}lpha.txt`), 'alpha\n');
  }
  const s = { dir, env, mounted: null };
  t.after(() => {
    spawnSync(exe, ['--service-stop'], { env, timeout: 10000 });
    if (s.mounted) spawnSync('umount', ['-l', s.mounted]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return s;
}

function servicePid(s) {
  const sd = s.env.QUARN_MCP_SERVICE_DIR;
  const name = fs.readdirSync(sd).find((n) => /^endpoint-.*\.json$/.test(n));
  return JSON.parse(fs.readFileSync(path.join(sd, name), 'utf8')).pid;
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

// A front end on project `name` (with `extra` arguments): the client, its standard error so far, and a
// find_files call that returns the answer's text.
async function session(t, s, name, extra = []) {
  const transport = new StdioClientTransport({
    command: exe, args: [...extra, path.join(s.dir, name)], env: s.env, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'e2e', version: '1' });
  await client.connect(transport);
  t.after(() => client.close().catch(() => {}));
  const find = async (query) => {
    const r = await client.callTool({ name: 'find_files', arguments: { query } });
    return r.content[0].text;
  };
  return { client, stderr: () => stderr, find };
}

// Project "b" is served first; then "a" opens `db` and must get `warning`, while "b" stays served by the
// same service.
async function expectWarningAndNoHarm(t, s, db, warning) {
  const other = await session(t, s, 'b');
  assert.equal(await other.find('blpha'), 'blpha.txt');
  const pid = servicePid(s);

  const hurt = await session(t, s, 'a', ['--frecency-db', db]);
  await until(() => hurt.stderr().includes('\n'), 'the warning on the front end\'s standard error');
  assert.equal(hurt.stderr(), `${warning}\n`);
  assert.equal(await hurt.find('alpha'), 'alpha.txt', 'the index serves without frecency');

  assert.ok(alive(pid), 'the service lives on');
  assert.equal(servicePid(s), pid);
  assert.equal(await other.find('blpha'), 'blpha.txt', 'the other session is unaffected');
  assert.equal(other.stderr(), '');
}

test('a frecency store on a full file system is a warning for its session only', async (t) => {
  const s = sandbox(t);
  const mnt = path.join(s.dir, 'mnt');
  fs.mkdirSync(mnt);
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', mnt], { encoding: 'utf8' });
  if (mounted.status !== 0) {
    t.skip(`cannot mount a tmpfs here: ${mounted.stderr.trim()}`);
    return;
  }
  s.mounted = mnt;
  const fd = fs.openSync(path.join(mnt, 'filler'), 'w');
  const block = Buffer.alloc(4096, 'f');
  assert.throws(() => { for (;;) fs.writeSync(fd, block); }, { code: 'ENOSPC' });
  fs.closeSync(fd);

  const db = path.join(mnt, 'frecency');
  await expectWarningAndNoHarm(t, s, db, `Warning: failed to open frecency database ${db}: Failed to open `
    + 'frecency database env: I/O error: No space left on device (os error 28)');
});

// A seeded generator (mulberry32): the same damage on every run.
function generator(seed) {
  let a = seed;
  return () => {
    a = (a + 0x6D2B79F5) | 0;
    let x = Math.imul(a ^ (a >>> 15), 1 | a);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return (x ^ (x >>> 14)) >>> 0;
  };
}

test('a frecency store damaged on disk is a warning for its session only', async (t) => {
  const s = sandbox(t);
  // A valid 32 KiB store of 40 recorded files, then random bytes over every page after the two meta
  // pages from byte 16 on (the page headers stay).
  const db = path.join(s.dir, 'frecency');
  const paths = Array.from({ length: 40 }, (_, i) => `/w/src/file${i}.rs`);
  const recorded = spawnSync(probe, ['record', db, '1', ...paths], { encoding: 'utf8' });
  assert.equal(recorded.status, 0, recorded.stderr);
  const file = path.join(db, 'data.mdb');
  const data = fs.readFileSync(file);
  assert.equal(data.length, 32768);
  const next = generator(1);
  for (let page = 2; page * 4096 < data.length; page++) {
    for (let at = page * 4096 + 16; at < (page + 1) * 4096; at++) data[at] = next() & 0xff;
  }
  fs.writeFileSync(file, data);

  await expectWarningAndNoHarm(t, s, db, `Warning: failed to open frecency database ${db}: Failed to read `
    + 'from frecency database: LMDB error: MDB_CORRUPTED: Located page was wrong type');
});
