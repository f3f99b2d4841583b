// The Node-API module in several host environments: Workers that load it, are terminated (idle or
// with a Promise pending) and load it again, while the main thread's module keeps working; and
// processes that end by themselves once their Promises have settled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { load, modulePath } from './transport_node_module.mjs';

const m = load();

// Source run after the report: Promises still pending when the Worker is terminated.
const ENDPOINT_PENDING = `
  const config = { secretKey: Buffer.alloc(32, 3), relayUrls: [], relayOnly: false };
  m.Endpoint.bind(config).then((e) => { e.networkChange(); return e.rebind().then(() => e.close()); });
  m.Endpoint.bind(config).then((e) => e.close());`;
// Whole programs that must end by themselves: Promises settle, an endpoint is left open.
const load_ = `const m = require(${JSON.stringify(modulePath)});
  const config = { secretKey: Buffer.alloc(32, 4), relayUrls: [], relayOnly: false };`;
const ENDPOINT_SETTLES = `${load_}
  m.Endpoint.bind(config).then(async (e) => { await e.networkChange(); await e.close(); await e.close(); });`;
const ENDPOINT_LEFT_OPEN = `${load_}
  m.Endpoint.bind(config).then((e) => { globalThis.kept = e; return e.forward('127.0.0.1:9'); });`;

// A Worker that loads the module, reports its exports, then runs `then` (source text).
function worker(then = '') {
  return new Worker(
    `const { parentPort } = require('node:worker_threads');
     const m = require(${JSON.stringify(modulePath)});
     parentPort.postMessage({ keys: Object.keys(m), life: m.SCAN_CODE_LIFE_MS, check: m.SCAN_CHECK_LIFE_MS,
                              notBefore: new m.ScanCodes(7).notBefore() });
     ${then}`,
    { eval: true });
}

const firstMessage = (w) => new Promise((resolve, reject) => {
  w.once('message', resolve);
  w.once('error', reject);
});

test('Workers load the module, are terminated, and load it again', async () => {
  for (const then of ['', 'setInterval(() => {}, 1000);', ENDPOINT_PENDING, ENDPOINT_PENDING]) {
    const w = worker(then);
    const report = await firstMessage(w);
    assert.deepEqual(report.keys, Object.keys(m));
    assert.deepEqual([report.life, report.check, report.notBefore], [300000, 60000, 7]);
    const code = await w.terminate();
    // A Worker with nothing left to run may end by itself (0) before it is terminated (1).
    if (then === '') assert.ok(code === 0 || code === 1, `exit code ${code}`);
    else assert.equal(code, 1);
    // The main thread's module keeps working.
    assert.equal(new m.ScanCodes(3).notBefore(), 3);
  }
  // A Worker whose Promises settle before it ends by itself, while another one is terminated.
  const settled = worker(`m.Endpoint.bind({ secretKey: Buffer.alloc(32, 6), relayUrls: [], relayOnly: false })
    .then(async (e) => { await e.rebind(); await e.close(); });`);
  const exited = once(settled, 'exit');
  await firstMessage(settled);
  const again = worker(ENDPOINT_PENDING);
  await firstMessage(again);
  await again.terminate();
  assert.deepEqual(await exited, [0]);
  const after = await m.Endpoint.bind({ secretKey: Buffer.alloc(32, 5), relayUrls: [], relayOnly: false });
  await after.close();
});

test('a process with the module loaded ends by itself', () => {
  for (const source of [`require(${JSON.stringify(modulePath)})`, ENDPOINT_SETTLES, ENDPOINT_LEFT_OPEN]) {
    const run = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 20000 });
    assert.equal(run.signal, null, 'the process had to be killed');
    assert.equal(run.status, 0, run.stderr);
  }
});
