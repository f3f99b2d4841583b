// End-to-end tests of tovanik-watcher: the real program as a child process, real folders, real inotify.
// Every wait is on an output line (bounded by a deadline), never on the clock; absence is checked with a
// later marker event, since one subscription's events come in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { JsonLinesChild } from './lib/jsonl_child.mjs';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const watcherBin = path.join(buildDir, 'watcher', 'tovanik-watcher');
const DEADLINE_MS = 60000; // a failure bound only

function tempDir() {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'watcher-e2e-')));
}

// The watcher as a JSON-lines child; `events` are its output lines parsed, `stderr` its error lines.
class Watcher extends JsonLinesChild {
  constructor(command = watcherBin, args = []) {
    super(command, args, { deadlineMs: DEADLINE_MS, onLine: (line) => this.events.push(JSON.parse(line)) });
  }

  events = [];
  get lines() { return this.out.map((l) => l.text); }
  get stderr() { return this.errLines; }

  watch(id, directory, recursive, names) {
    this.send({ op: 'watch', id, directory, recursive, names });
  }

  // Resolves with the first event at or after `from` that satisfies `pred`, and its index.
  waitFor(pred, what, from = 0) {
    return this.waitUntil(() => {
      for (let i = from; i < this.events.length; i++) if (pred(this.events[i])) return { event: this.events[i], index: i };
      return undefined;
    }, what);
  }

  waitUntil(check, what) {
    return this.until(check, what);
  }

  async started(id) {
    return this.waitFor((e) => e.type === 'started' && e.id === id, `started ${id}`);
  }

  // Waits until subscription `id` has reported `name` in a change event; returns the index of that event.
  async changed(id, name, from = 0) {
    const r = await this.waitFor(
      (e) => e.type === 'change' && e.id === id && (name === undefined || (e.names ?? []).includes(name)),
      `change ${id} ${name}`, from);
    return r.index;
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

// Number of inotify watches the process holds, from /proc/<pid>/fdinfo.
function inotifyWatchCount(pid) {
  let count = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (target !== 'anon_inode:inotify') continue;
    count += fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').split('\n').filter((l) => l.startsWith('inotify wd:')).length;
  }
  return count;
}

test('started, changes for every subscription, shared watch, close', async () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'sub'));
  const w = new Watcher();
  try {
    w.watch(1, dir, true, true);
    w.watch(2, dir, false, false);
    w.watch(3, path.join(dir, 'sub'), false, true);
    await w.started(1);
    await w.started(2);
    await w.started(3);
    // One system watch per folder: dir and dir/sub, however many subscriptions.
    assert.equal(inotifyWatchCount(w.child.pid), 2);

    fs.writeFileSync(path.join(dir, 'sub', 'f.txt'), 'x');
    const atSub = await w.changed(1, 'sub/f.txt');
    await w.changed(3, 'f.txt');
    fs.writeFileSync(path.join(dir, 'g'), 'y');
    const atG = await w.changed(2);
    await w.changed(1, 'g');
    // The non-recursive subscription saw nothing for sub/f.txt: its first change is the one for g.
    assert.equal(w.events.findIndex((e) => e.type === 'change' && e.id === 2), atG);
    assert.ok(atSub < atG);

    // Renames and nested folders.
    fs.mkdirSync(path.join(dir, 'n1', 'n2'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'n1', 'n2', 'deep'), 'z');
    await w.changed(1, 'n1/n2/deep');
    fs.renameSync(path.join(dir, 'n1'), path.join(dir, 'm1'));
    await w.changed(1, 'm1');
    fs.writeFileSync(path.join(dir, 'm1', 'n2', 'after'), 'z');
    await w.changed(1, 'm1/n2/after');
    fs.rmSync(path.join(dir, 'm1'), { recursive: true });
    fs.unlinkSync(path.join(dir, 'g'));
    const afterDelete = await w.changed(1, 'g', atG + 1);

    // Every event line has its members in the fixed order.
    for (const e of w.events) assert.deepEqual(Object.keys(e).slice(0, 2), ['type', 'id']);

    w.send({ op: 'close', id: 1 });
    w.send({ op: 'close', id: 99 });
    // Requests are handled in order: once 7 has started, the closes before it are done.
    w.watch(7, path.join(dir, 'sub'), false, false);
    const at7 = (await w.started(7)).index;
    fs.writeFileSync(path.join(dir, 'late'), 'x');
    const atLate = await w.waitFor((e) => e.type === 'change' && e.id === 2, 'change 2 after close', at7 + 1);
    // Subscription 1 is closed: nothing after the close, and the closes themselves write nothing.
    assert.ok(!w.events.slice(at7).some((e) => e.id === 1 || e.id === 99));
    assert.ok(atLate.index > at7);
    const { code } = await w.close();
    assert.equal(code, 0);
  } finally {
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a watched folder removed from under its subscription ends it', async () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'x'));
  fs.mkdirSync(path.join(dir, 'y'));
  const w = new Watcher();
  try {
    w.watch(5, path.join(dir, 'x'), true, true);
    w.watch(6, path.join(dir, 'y'), false, false);
    await w.started(5);
    await w.started(6);
    fs.rmSync(path.join(dir, 'x'), { recursive: true });
    const { event } = await w.waitFor((e) => e.type === 'error' && e.id === 5, 'error 5');
    assert.deepEqual(event, { type: 'error', id: 5, code: 'ENOENT', message: `${path.join(dir, 'x')} was removed or moved` });
    fs.renameSync(path.join(dir, 'y'), path.join(dir, 'y2'));
    await w.waitFor((e) => e.type === 'error' && e.id === 6, 'error 6');
    // Both subscriptions are over; the same ids can be used again on a folder made at the old path.
    fs.mkdirSync(path.join(dir, 'x'));
    const before = w.events.length;
    w.watch(5, path.join(dir, 'x'), false, true);
    await w.waitFor((e) => e.type === 'started' && e.id === 5, 'second started 5', before);
    fs.writeFileSync(path.join(dir, 'x', 'new'), '');
    await w.changed(5, 'new');
    assert.equal((await w.close()).code, 0);
  } finally {
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('refused requests and watch errors leave the program running', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'plain');
  fs.writeFileSync(file, '');
  const w = new Watcher();
  try {
    const bad = [
      '{"op":"Watch"}',
      'not json',
      '{"op":"close","id":0}',
      `{"op":"watch","id":1,"directory":"","recursive":true,"names":true}`,
      '{"op":"close","id":1.0}',
      '{"op":"close","id":18446744073709551616}',
      '{"op":"close","id":1,"id":2}',
      '["close",7,8]',
      '{"op":"close","id":9}\u0000zzz',  // any byte after the value, a NUL included
    ];
    for (const line of bad) w.send(line);
    w.child.stdin.write(Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x7d, 0x0a]));  // {"\xff"}
    w.send('   \t\r');  // blank: no complaint
    w.send({ op: 'watch', id: 3, directory: '/nonexistent/x', recursive: true, names: true });
    w.send({ op: 'watch', id: 4, directory: file, recursive: false, names: false });
    w.send(`{"op":"watch","id":5,"directory":"${dir}\\u0000x","recursive":true,"names":true}`);
    w.send('["watch",18446744073709551615,".",false,false]');
    w.send({ op: 'watch', id: 18446744073709551615n.toString() });  // missing members: refused
    const e3 = (await w.waitFor((e) => e.id === 3, 'error 3')).event;
    assert.deepEqual(e3, { type: 'error', id: 3, code: 'ENOENT', message: 'cannot watch /nonexistent/x: No such file or directory (os error 2)' });
    const e4 = (await w.waitFor((e) => e.id === 4, 'error 4')).event;
    assert.deepEqual(e4, { type: 'error', id: 4, code: 'ENOTDIR', message: `cannot watch ${file}: not a folder` });
    const e5 = (await w.waitFor((e) => e.id === 5, 'error 5')).event;
    assert.equal(e5.type, 'error');
    assert.equal('code' in e5, false);
    // The 64-bit id survives exactly (checked on the raw line: JavaScript numbers lose the last digits).
    const started = await w.waitFor((e) => e.type === 'started', 'started max id');
    assert.equal(w.lines[started.index], '{"type":"started","id":18446744073709551615}');
    await w.waitUntil(() => (w.stderr.length >= bad.length + 2 ? true : undefined), 'complaints');
    assert.deepEqual(w.stderr, Array(bad.length + 2).fill('the file watcher received a request it does not understand'));
    assert.equal((await w.close()).code, 0);
  } finally {
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a closed standard output ends the program with status 0', async () => {
  const dir = tempDir();
  const w = new Watcher();
  try {
    w.child.stdout.destroy();
    w.watch(1, dir, false, false);
    const { code } = await w.exited;
    assert.equal(code, 0);
  } finally {
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('end of input ends the program with status 0 even with a half line', async () => {
  const w = new Watcher();
  w.child.stdin.end('{"op":"close","id":1}\n{"op":"clo');
  const { code } = await w.exited;
  assert.equal(code, 0);
  assert.deepEqual(w.stderr, ['the file watcher received a request it does not understand']);
});

// The system's watch limit, lowered inside a user namespace of our own so nothing else is affected.
const canLimit = spawnSync('unshare', ['-U', '-r', 'sh', '-c', 'echo 3 > /proc/sys/user/max_inotify_watches'], { stdio: 'ignore' }).status === 0;

test('WATCH_LIMIT when the system limit on watches is reached', { skip: !canLimit && 'no user namespaces' }, async () => {
  const dir = tempDir();
  for (const d of ['a', 'b', 'c', 'd']) fs.mkdirSync(path.join(dir, 'big', d), { recursive: true });
  fs.mkdirSync(path.join(dir, 'small', 'one'), { recursive: true });
  const w = new Watcher('unshare', ['-U', '-r', 'sh', '-c', `echo 3 > /proc/sys/user/max_inotify_watches && exec "${watcherBin}"`]);
  try {
    w.watch(1, path.join(dir, 'big'), true, false);
    const e1 = (await w.waitFor((e) => e.id === 1, 'error 1')).event;
    assert.deepEqual(e1, { type: 'error', id: 1, code: 'WATCH_LIMIT', message: `the system's limit on watched folders is reached at ${path.join(dir, 'big')}` });
    // Two watches fit; the third folder, made later inside the tree, reaches the limit.
    w.watch(2, path.join(dir, 'small'), true, true);
    await w.started(2);
    fs.mkdirSync(path.join(dir, 'small', 'two'));
    fs.mkdirSync(path.join(dir, 'small', 'three'));
    const e2 = (await w.waitFor((e) => e.type === 'error' && e.id === 2, 'error 2')).event;
    assert.equal(e2.code, 'WATCH_LIMIT');
    assert.equal((await w.close()).code, 0);
  } finally {
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an overflowing kernel queue reports lost then started, and changes go on', async () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'sub'));
  const maxQueued = Number(fs.readFileSync('/proc/sys/fs/inotify/max_queued_events', 'utf8'));
  const w = new Watcher();
  try {
    w.watch(1, dir, true, false);
    w.watch(2, path.join(dir, 'sub'), false, false);
    await w.started(1);
    await w.started(2);
    // Stop the watcher so that the kernel queue fills up behind it, then let it go on.
    w.child.kill('SIGSTOP');
    for (let i = 0; i <= maxQueued; i++) fs.closeSync(fs.openSync(path.join(dir, `f${i}`), 'w'));
    w.child.kill('SIGCONT');
    const lost = await w.waitFor((e) => e.type === 'lost' && e.id === 1, 'lost 1');
    await w.waitFor((e) => e.type === 'lost' && e.id === 2, 'lost 2', lost.index);
    const again = await w.waitFor((e) => e.type === 'started' && e.id === 1, 'started 1 again', lost.index);
    await w.waitFor((e) => e.type === 'started' && e.id === 2, 'started 2 again', lost.index);
    fs.writeFileSync(path.join(dir, 'sub', 'after'), '');
    await w.waitFor((e) => e.type === 'change' && e.id === 2, 'change 2 after the rescan', again.index);
    assert.equal((await w.close()).code, 0);
  } finally {
    w.child.kill('SIGCONT');
    w.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
