// End-to-end tests of an MCP session through the real front end and shared service: answers far larger
// than the socket buffers in both directions at once, a client that goes away during its calls, and a
// seeded stream of mixed valid, invalid and oversized lines read by a client that is slow at times. Every
// wait is for an event or a polled condition under a deadline that only reports a failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { JsonLinesChild } from './lib/jsonl_child.mjs';
import { quarnMcp, scratchProject } from './lib/quarn_mcp.mjs';
import { until } from './lib/until.mjs';

const DEADLINE_MS = 60000; // a failure bound only
const PARSE_ERROR = '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}';

const req = (id, method, params) => ({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
const call = (id, name, args) => req(id, 'tools/call', { name, arguments: args });

// A front end on `fx.project` spoken to in raw JSON lines, initialized; killed after the test.
async function frontEnd(t, fx) {
  const c = new JsonLinesChild(quarnMcp, [fx.project], { spawn: { env: fx.env }, deadlineMs: DEADLINE_MS });
  t.after(() => c.kill());
  c.send(req(0, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } }));
  await c.until(() => c.out.length > 0, 'the initialize answer');
  assert.equal(JSON.parse(c.out[0].text).id, 0);
  c.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return c;
}

// The parsed answer with `id` once it has arrived.
function answer(c, id) {
  return c.until(() => {
    for (const l of c.out) {
      if (!l.text.startsWith('{"jsonrpc":"2.0","id":')) continue;
      const m = JSON.parse(l.text);
      if (m.id === id) return m;
    }
    return undefined;
  }, `the answer to ${typeof id === 'string' ? id.slice(0, 40) : id}`);
}

function serviceStatus(fx) {
  const r = spawnSync(quarnMcp, ['--service-status'], { env: fx.env, encoding: 'utf8', timeout: 30000 });
  return JSON.parse(r.stdout).services[0];
}

// Processor time (user + system, in clock ticks) the process has used so far.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

test('answers larger than the socket buffers flow while the client writes just as large lines', async (t) => {
  const fx = scratchProject(t, 'quarn-relay-', { 'a.txt': 'alpha\n' });
  const c = await frontEnd(t, fx);
  // One write: a call whose error answer quotes its 300 KB argument, a line that is not JSON, and a 300 KB
  // ping. Each direction alone fills the socket buffers.
  const hidden = 'h'.repeat(300 * 1024);
  c.send(call(1, 'find_files', { query: 'alpha', hidden }), 'not json at all', req(2, 'ping', { _meta: { pad: 'p'.repeat(300000) } }));
  const first = await answer(c, 1);
  assert.equal(first.error.code, -32602);
  assert.ok(first.error.message.startsWith('failed to deserialize parameters: '), first.error.message.slice(0, 200));
  assert.ok(first.error.message.length > hidden.length, 'the answer quotes the argument');
  assert.deepEqual((await answer(c, 2)).result, {});
  await c.until(() => c.out.some((l) => l.text === PARSE_ERROR), 'the parse error');
  assert.equal(c.out.length, 4);
});

// Lines of text that pass the fuzzy grep's line filter for QUERY but never match it: every approximate
// search scans them all, which takes a while.
const SLOW_LINE = Array.from({ length: 1000 }, (_, i) => 'loremipsumdolorsitamet'[i % 22] + (i % 37 === 36 ? 'x' : '')).join('').slice(0, 1000);
const SLOW_QUERY = 'loremipsumdolorsitamet'.repeat(7).slice(0, 150);

test('a client that goes away cancels its calls: the session ends and the search stops at once', async (t) => {
  const files = {};
  for (let i = 0; i < 40; i++) files[`slow/f${i}.txt`] = `${SLOW_LINE}\n`.repeat(250);
  const fx = scratchProject(t, 'quarn-gone-', files);
  const c = await frontEnd(t, fx);
  const first = await answer(c, 0);
  assert.ok(first.result);
  // Wait for the index, then queue calls that would keep the session's search busy for minutes.
  c.send(call(1, 'find_files', { query: 'f1.txt' }));
  assert.match((await answer(c, 1)).result.content[0].text, /f1\.txt/);
  const calls = 200;
  for (let id = 2; id < 2 + calls; id++) c.send(call(id, 'grep', { query: SLOW_QUERY }));
  // The first search has run (a real search, not a refusal), the next ones wait for the search lock.
  assert.equal((await answer(c, 2)).result?.content[0].text, '0 matches.');

  const status = serviceStatus(fx);
  assert.equal(status.sessions.length, 1);
  const pid = status.pid;
  c.kill('SIGKILL');
  await c.waitExit();
  await until(() => serviceStatus(fx).sessions.length === 0, 'the session to leave the status', 20000);
  // The search threads go quiet: no processor time used across a quarter of a second.
  await until(async () => {
    const before = cpuTicks(pid);
    await new Promise((r) => setTimeout(r, 250));
    return cpuTicks(pid) - before <= 2;
  }, 'the service to stop searching', 20000);
  const stop = spawnSync(quarnMcp, ['--service-stop'], { env: fx.env, encoding: 'utf8', timeout: 30000 });
  assert.equal(stop.status, 0, stop.stdout + stop.stderr);
});

// The peak resident memory of a process, in bytes.
function peakMemory(pid) {
  return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

// A small seeded generator (mulberry32), so that a failing run can be repeated with its seed.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = Math.imul(a ^ (a >>> 15), 1 | a);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (xs) => xs[int(xs.length)] };
}

test('random lines: every request is answered once, every undecodable line draws one parse error', async (t) => {
  const seed = Number(process.env.QUARN_RANDOM_SEED ?? Date.now() % 1000000);
  t.diagnostic(`seed ${seed} (QUARN_RANDOM_SEED repeats it)`);
  const rnd = generator(seed);
  const fx = scratchProject(t, 'quarn-random-', { 'src/alpha.rs': 'fn alpha() {}\n', 'notes.md': 'alpha beta\n' });
  const c = await frontEnd(t, fx);
  const peakBefore = peakMemory(c.child.pid);

  const pad = (n) => 'q'.repeat(n);
  const big = () => 50000 + rnd.int(400000);
  const kinds = [
    (id) => ({ line: JSON.stringify(req(id, 'ping')), id }),
    (id) => ({ line: JSON.stringify(req(id, 'ping', { _meta: { pad: pad(big()) } })), id }),
    (id) => ({ line: JSON.stringify(req(id, 'tools/list')), id }),
    (id) => ({ line: JSON.stringify(call(id, 'find_files', { query: rnd.pick(['alpha', 'notes', 'zzz']) })), id }),
    (id) => ({ line: JSON.stringify(call(id, 'grep', { query: rnd.pick(['alpha', 'beta', 'fn']) })), id }),
    (id) => ({ line: JSON.stringify(call(id, 'find_files', { query: 'alpha', hidden: pad(big()) })), id }),
    (id) => ({ line: JSON.stringify(req(id, 'resources/read')), id }),
    (id) => ({ line: `${JSON.stringify(req(id, 'ping'))}\r`, id }),
    () => ({ line: '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"none"}}' }),
    () => ({ line: '{"jsonrpc":"2.0","method":"notifications/progress","params":{}}', parseError: true }),
    () => ({ line: '{"jsonrpc":"2.0","method":"x/custom"}' }),
    () => ({ line: '' }),
    () => ({ line: `not json ${rnd.int(1000)}`, parseError: true }),
    () => ({ line: `{"jsonrpc":"2.0","id":${rnd.int(1000)},"method":`, parseError: true }),
    () => ({ line: `[${pad(big())}`, parseError: true }),
  ];
  const wanted = new Set();
  let parseErrors = 0;
  let text = '';
  for (let i = 0; i < 200; i++) {
    const id = 100 + i;
    const g = rnd.pick(kinds)(id);
    if (g.id !== undefined) wanted.add(g.id);
    if (g.parseError) parseErrors++;
    text += `${g.line}\n`;
  }

  // A reader that stops now and then; the writer respects the pipe's back-pressure.
  let reading = true;
  const pauses = setInterval(() => {
    if (reading && rnd.next() < 0.3) {
      c.child.stdout.pause();
      reading = false;
      setTimeout(() => { c.child.stdout.resume(); reading = true; }, 20 + rnd.int(200));
    }
  }, 50);
  t.after(() => clearInterval(pauses));
  for (let at = 0; at < text.length;) {
    const n = 1 + rnd.int(200000);
    if (!c.child.stdin.write(text.slice(at, at + n))) {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the front end stopped reading its input (seed ${seed})`)), DEADLINE_MS);
        c.child.stdin.once('drain', () => { clearTimeout(timer); resolve(); });
      });
    }
    at += n;
  }

  const seen = new Map();
  let parseSeen = 0;
  await c.until(() => {
    seen.clear();
    parseSeen = 0;
    for (const l of c.out.slice(1)) {
      if (l.text === PARSE_ERROR) { parseSeen++; continue; }
      const m = JSON.parse(l.text);
      seen.set(m.id, (seen.get(m.id) ?? 0) + 1);
    }
    return [...wanted].every((id) => seen.has(id)) && parseSeen >= parseErrors;
  }, `every answer (seed ${seed})`);
  clearInterval(pauses);
  c.child.stdout.resume();
  assert.equal(parseSeen, parseErrors, `parse errors (seed ${seed})`);
  for (const [id, n] of seen) {
    assert.ok(wanted.has(id), `an answer to ${id}, which asked nothing (seed ${seed})`);
    assert.equal(n, 1, `answers to ${id} (seed ${seed})`);
  }
  // The front end relays megabytes through its two fixed buffers: its peak memory hardly moves.
  const grown = peakMemory(c.child.pid) - peakBefore;
  assert.ok(grown < 16 << 20, `front end peak memory grew by ${grown} bytes (seed ${seed})`);
  c.child.stdin.end();
  assert.equal((await c.waitExit()).code, 0);
  await until(() => serviceStatus(fx).sessions.length === 0, 'the session to end', DEADLINE_MS);
});
