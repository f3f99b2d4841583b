// Cost of calls into the Node-API module beside plain JavaScript, in one run:
// - a synchronous method (ScanCodes.notBefore) vs a plain JS method returning a field (and, for
//   scale, vs a small native method of Node.js);
// - a Promise method settled through the run time (networkChange on a closed endpoint), awaited
//   one at a time vs a Promise settled by setImmediate, and 1000 in flight vs 1000 calls of an
//   async function that awaits a setImmediate Promise;
// - resident memory before and after many Promise calls, each time after a full collection.
// Usage: node --expose-gc bench/transport_node_calls.mjs [path to libtovanik_transport_node.node]
import { createRequire } from 'node:module';
import path from 'node:path';

const modulePath = process.argv[2] ?? path.resolve('build/release/transport/node/libtovanik_transport_node.node');
const m = createRequire(import.meta.url)(modulePath);
const gc = globalThis.gc ?? (() => {});

const now = () => Number(process.hrtime.bigint());
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Median nanoseconds per operation of `run(n)` over `rounds` rounds.
async function measure(run, n, rounds = 7) {
  await run(Math.min(n, 1000));
  const samples = [];
  for (let r = 0; r < rounds; r++) {
    const start = now();
    await run(n);
    samples.push((now() - start) / n);
  }
  return median(samples);
}

function row(name, ours, theirs, goal) {
  const ratio = ours / theirs;
  console.log(`${name.padEnd(44)} ${ours.toFixed(1).padStart(9)} ns ${theirs.toFixed(1).padStart(9)} ns  ratio ${ratio.toFixed(2)}x (goal <= ${goal}x)`);
}

const codes = new m.ScanCodes(5);
class Plain { constructor() { this.value = 5; } notBefore() { return this.value; } }
const plain = new Plain();
let sink = 0;
const syncOurs = await measure((n) => { for (let i = 0; i < n; i++) sink += codes.notBefore(); }, 2_000_000);
const syncTheirs = await measure((n) => { for (let i = 0; i < n; i++) sink += plain.notBefore(); }, 2_000_000);
// For scale: a small native method of Node.js itself (the JIT inlines the plain method above).
const nativeCall = await measure((n) => { for (let i = 0; i < n; i++) sink += Buffer.byteLength('ab'); }, 2_000_000);

const endpoint = await m.Endpoint.bind({ secretKey: Buffer.alloc(32, 1), relayUrls: [], relayOnly: true });
await endpoint.close();
const tick = () => new Promise((resolve) => setImmediate(resolve));
const singleOurs = await measure(async (n) => { for (let i = 0; i < n; i++) await endpoint.networkChange(); }, 20_000);
const singleTheirs = await measure(async (n) => { for (let i = 0; i < n; i++) await tick(); }, 20_000);

const asyncFn = async () => { await tick(); };
const batch = async (n, call) => {
  for (let done = 0; done < n; done += 1000) await Promise.all(Array.from({ length: 1000 }, call));
};
const manyOurs = await measure((n) => batch(n, () => endpoint.networkChange()), 50_000);
const manyTheirs = await measure((n) => batch(n, asyncFn), 50_000);

gc();
const rssBefore = process.memoryUsage().rss;
await batch(200_000, () => endpoint.networkChange());
gc();
await tick();
gc();
const rssAfter = process.memoryUsage().rss;

console.log(`module ${path.basename(modulePath)}, node ${process.version}${sink < 0 ? '' : ''}`);
row('notBefore() vs plain JS method', syncOurs, syncTheirs, 5);
row('notBefore() vs Buffer.byteLength (native)', syncOurs, nativeCall, '-');
row('networkChange() awaited singly vs setImmediate', singleOurs, singleTheirs, 4);
row('networkChange() 1000 in flight vs async fn', manyOurs, manyTheirs, 8);
console.log(`RSS after gc: ${(rssBefore / 2 ** 20).toFixed(1)} MiB before, ${(rssAfter / 2 ** 20).toFixed(1)} MiB after 200000 Promise calls`);
