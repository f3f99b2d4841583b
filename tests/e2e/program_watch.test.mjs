// End-to-end tests of program sessions and watch subscriptions: a real `quarn-mcp --service` on a private
// service directory, peers speaking the hello line and MessagePack frames (@msgpack/msgpack) over its
// Unix socket. Every wait is a condition polled or a frame read under a generous deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { decode, encode } from '@msgpack/msgpack';
import { quarnMcp as exe, startService } from './lib/quarn_mcp.mjs';
import { until } from './lib/until.mjs';

const DEADLINE_MS = 20000;

const OPTIONS = {
  warmup: false, content_indexing: false, watch: true, follow_symlinks: false, max_cached_files: null,
  frecency_db: null, enable_home_scan: false, enable_root_scan: false, extra_ignore: [], disable_git: true,
  disable_ignore_files: false,
};

// A service of its own on a fresh directory tree; stopped and removed after the test.
function service(t) {
  return startService(t, 'quarn-prog-', { 'alpha.txt': 'alpha needle\n', 'src/main.rs': 'fn main() { needle(); }\n' });
}

function status(s) {
  const r = spawnSync(exe, ['--service-status', '--service-dir', s.serviceDir], { env: s.env, encoding: 'utf8', timeout: 30000 });
  return JSON.parse(r.stdout).services[0];
}

// A connection that reads one line, then frames.
class Peer {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.ended = false;
    this.waiters = [];
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.wake(); });
    socket.on('end', () => { this.ended = true; this.wake(); });
    socket.on('error', () => { this.ended = true; this.wake(); });
    socket.on('close', () => { this.ended = true; this.wake(); });
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  async take(pick, what) {
    const deadline = Date.now() + DEADLINE_MS;
    for (;;) {
      const got = pick();
      if (got !== undefined) return got;
      if (this.ended) return null;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 100); });
    }
  }

  line() {
    return this.take(() => {
      const at = this.buffer.indexOf(10);
      if (at < 0) return undefined;
      const line = this.buffer.subarray(0, at).toString('utf8');
      this.buffer = this.buffer.subarray(at + 1);
      return JSON.parse(line);
    }, 'a reply line');
  }

  // The next frame's decoded body, or null at the end of the stream.
  frame() {
    return this.take(() => {
      if (this.buffer.length < 4) return undefined;
      const length = this.buffer.readUInt32BE(0);
      if (this.buffer.length < 4 + length) return undefined;
      const body = this.buffer.subarray(4, 4 + length);
      this.buffer = this.buffer.subarray(4 + length);
      return decode(body);
    }, 'a frame');
  }

  send(...requests) { this.socket.write(Buffer.concat(requests.map(frame))); }
}

function frame(value) {
  const body = Buffer.isBuffer(value) ? value : Buffer.from(encode(value, { useBigInt64: true }));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

async function open(s, t, request) {
  const socket = net.createConnection(s.endpoint.name);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  t.after(() => socket.destroy());
  const peer = new Peer(socket);
  socket.write(`${JSON.stringify({ token: s.endpoint.token, protocol: 7, request })}\n`);
  return peer;
}

const search = (query, extra = {}) => ({ query, offset: 0, limit: 10, exclude_frecency: true, ...extra });

test('a program session answers pipelined requests in order; Close keeps it open; oversized frames end it', async (t) => {
  const s = await service(t);
  const peer = await open(s, t, { request: 'program', scope: s.project, options: OPTIONS });
  assert.deepEqual(await peer.line(), { reply: 'ready', warnings: [] });

  // Five requests in one write, before any answer.
  peer.send(
    { WaitReady: { timeout_ms: 15000 } },
    { SearchFiles: search('main') },
    'Close',
    { Changed: { paths: ['../../../../../../../../../../../../../../..'] } },
    { Glob: { pattern: '', offset: 0, limit: 10, exclude_frecency: true } },
  );
  assert.deepEqual(await peer.frame(), { Ready: true });
  const files = await peer.frame();
  assert.equal(files.Files[0][0][0], 'src/main.rs');
  assert.equal(files.Files[0][0][1], 'main.rs');
  assert.equal(await peer.frame(), 'Done');
  assert.deepEqual(await peer.frame(), { Error: { OutsideScope: '../../../../../../../../../../../../../../..' } });
  assert.deepEqual(await peer.frame(), { Error: { Invalid: 'the glob pattern is empty' } });

  // A body that is no request is answered and the session goes on.
  peer.send(Buffer.from([0xc1]));
  assert.match((await peer.frame()).Error.Invalid, /^malformed frame: /);
  peer.send('IsScanning', 'Progress');
  assert.deepEqual(await peer.frame(), { Scanning: false });
  assert.deepEqual(await peer.frame(), { Progress: [2, false, true, true] });

  // One byte over the limit: one answer, then the service closes the connection.
  const head = Buffer.alloc(4);
  head.writeUInt32BE(16777217);
  peer.socket.write(head);
  assert.deepEqual(await peer.frame(), { Error: { Invalid: 'frame of 16777217 bytes exceeds the limit' } });
  assert.equal(await peer.frame(), null);
  await until(() => status(s).sessions.length === 0, 'the session to end');
});

test('a program session in a subdirectory answers scope-relative paths and grep cursors of its index', async (t) => {
  const s = await service(t);
  for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(s.project, 'src', `n${i}.txt`), 'needle\n');
  const peer = await open(s, t, { request: 'program', scope: path.join(s.project, 'src'), options: OPTIONS });
  assert.equal((await peer.line()).reply, 'ready');
  peer.send({ WaitReady: { timeout_ms: 15000 } });
  assert.deepEqual(await peer.frame(), { Ready: true });
  const options = {
    max_file_size: 1 << 20, max_matches_per_file: 10, smart_case: true, page_size: 1, time_budget_ms: 0,
    enforce_time_budget: false, before_context: 0, after_context: 0, classify_definitions: 'Off', exclude_frecency: true,
  };
  peer.send({ Grep: { query: 'needle', mode: 'PlainText', ai_syntax: false, options } });
  const first = (await peer.frame()).Grep;
  assert.equal(first[0].length, 1);
  assert.ok(!first[0][0][0].startsWith('src/'), first[0][0][0]);
  const cursor = first[5];
  assert.ok(cursor, 'a page that filled has a cursor');
  assert.equal(cursor[0], status(s).indexes[0].id);

  // Paging to the end: the last page has no cursor.
  let next = cursor;
  let pages = 1;
  while (next) {
    peer.send({ Grep: { query: 'needle', mode: 'PlainText', ai_syntax: false, options: { ...options, page_size: 100, cursor: next } } });
    const page = (await peer.frame()).Grep;
    next = page[5];
    pages += 1;
    assert.ok(pages < 10);
  }
  // A cursor of another index is stale.
  peer.send({ Grep: { query: 'needle', mode: 'PlainText', ai_syntax: false, options: { ...options, cursor: ['other', 1] } } });
  assert.deepEqual(await peer.frame(), { Error: 'StaleCursor' });
  // The largest limit allocates by results only.
  peer.send({ SearchFiles: search('n', { limit: 18446744073709551615n }) }, { SearchMixed: search('n', { limit: 18446744073709551615n }) });
  assert.ok((await peer.frame()).Files[0].length >= 3);
  assert.ok((await peer.frame()).Mixed[0].length >= 3);
});

test('a watch subscription streams created files; a client that sent a stray byte and left is gone at once', async (t) => {
  const s = await service(t);
  const peer = await open(s, t, {
    request: 'watch', scope: s.project, options: OPTIONS, subscription: { pattern: '', ignore: [], repository: false, refs: false },
  });
  assert.deepEqual(await peer.line(), { reply: 'ready', warnings: [] });
  fs.writeFileSync(path.join(s.project, 'fresh.txt'), 'new\n');
  const seen = [];
  await until(async () => {
    const f = await peer.frame();
    assert.ok(f && f.Events, JSON.stringify(f));
    seen.push(...f.Events);
    return seen.some((e) => e[0] === 'fresh.txt' && (e[1] === 'Created' || e[1] === 'Modified'));
  }, 'the created file');

  const stray = await open(s, t, {
    request: 'watch', scope: s.project, options: OPTIONS, subscription: { pattern: '*.none', ignore: [], repository: false, refs: false },
  });
  assert.equal((await stray.line()).reply, 'ready');
  await until(() => status(s).sessions.length === 2, 'both watch sessions');
  stray.socket.end(Buffer.from('x'));
  await until(() => status(s).sessions.length === 1, 'the stray client to be gone');

  const bad = await open(s, t, {
    request: 'watch', scope: s.project, options: OPTIONS, subscription: { pattern: 'a[', ignore: [], repository: false, refs: false },
  });
  const refused = await bad.line();
  assert.equal(refused.reply, 'error');
  assert.equal(refused.error.kind, 'invalid_request');
  assert.equal(refused.error.reason, "Invalid glob pattern 'a[': failed to compile glob");
});
