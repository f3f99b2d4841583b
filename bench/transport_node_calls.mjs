// Cost of calls into the Node-API module beside plain JavaScript and beside two minimal Node-API
// modules (bench/transport_node_baseline_*.cpp), in one run:
// - a synchronous method (ScanCodes.notBefore) vs a no-op Node-API method that reads `this` and
//   returns a number (the floor of any method that answers; for a time of today, one that returns
//   a number of that size), vs an empty Node-API callback (the
//   host's own cost of a native call), vs a plain JS method returning a field (the JIT inlines it) and vs a small native method
//   of Node.js;
// - a Promise method settled through the run time (networkChange on a closed endpoint) vs a Promise
//   settled through napi_create_async_work, awaited one at a time and 1000 in flight; and, for
//   scale, vs a Promise settled by setImmediate;
// - resident memory before and after many Promise calls, each time after a full collection.
// The two sides of a row run in alternating rounds, so a busy machine slows both alike.
// Usage: node --expose-gc bench/transport_node_calls.mjs [module] [baseline sync module] [baseline async module]
import { createRequire } from 'node:module';
import path from 'node:path';

const release = (file) => path.resolve('build/release', file);
const modulePath = process.argv[2] ?? release('transport/node/libtovanik_transport_node.node');
const syncPath = process.argv[3] ?? release('bench/bench_transport_node_baseline_sync.node');
const asyncPath = process.argv[4] ?? release('bench/bench_transport_node_baseline_async.node');
const require = createRequire(import.meta.url);
const m = require(modulePath);
const { Noop } = require(syncPath);
const { settle } = require(asyncPath);
const gc = globalThis.gc ?? (() => {});

const now = () => Number(process.hrtime.bigint());
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Median nanoseconds per operation of `ours(n)` and of `theirs(n)` over `rounds` alternating rounds.
async function compare(ours, theirs, n, rounds = 9) {
  await ours(Math.min(n, 1000));
  await theirs(Math.min(n, 1000));
  const a = [];
  const b = [];
  for (let r = 0; r < rounds; r++) {
    for (const [run, samples] of r % 2 ? [[theirs, b], [ours, a]] : [[ours, a], [theirs, b]]) {
      const start = now();
      await run(n);
      samples.push((now() - start) / n);
    }
  }
  return [median(a), median(b)];
}

function row(name, [ours, theirs], goal) {
  const ratio = ours / theirs;
  console.log(`${name.padEnd(52)} ${ours.toFixed(1).padStart(9)} ns ${theirs.toFixed(1).padStart(9)} ns  ratio ${ratio.toFixed(2)}x (goal <= ${goal}x)`);
}

// Each loop sums into a local and hands the sum over once: a module-level accumulator would put a
// context store (and, past the small-integer range, a number allocation) into every iteration.
let sink = 0;
const codes = new m.ScanCodes(5);
const noop = new Noop();
class Plain { constructor() { this.value = 5; } notBefore() { return this.value; } }
const plain = new Plain();
const notBefore = (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += codes.notBefore(); sink += sum; };
const syncNapi = await compare(notBefore, (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += noop.value(); sink += sum; }, 2_000_000);
// A time of today is above 2^31 - 1 and goes out as a double, where 5 goes out as a small integer:
// beside the no-op method that returns such a number.
const today = new m.ScanCodes(Date.now());
const syncToday = await compare((n) => { let sum = 0; for (let i = 0; i < n; i++) sum += today.notBefore(); sink += sum; },
  (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += noop.time(); sink += sum; }, 2_000_000);
const syncEmpty = await compare(notBefore, (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += noop.call() === undefined; sink += sum; }, 2_000_000);
const syncJs = await compare(notBefore, (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += plain.notBefore(); sink += sum; }, 2_000_000);
const syncNative = await compare(notBefore, (n) => { let sum = 0; for (let i = 0; i < n; i++) sum += Buffer.byteLength('ab'); sink += sum; }, 2_000_000);

const endpoint = await m.Endpoint.bind({ secretKey: Buffer.alloc(32, 1), relayUrls: [], relayOnly: true });
await endpoint.close();
const tick = () => new Promise((resolve) => setImmediate(resolve));
const awaited = (call) => async (n) => { for (let i = 0; i < n; i++) await call(); };
const inFlight = (call) => async (n) => {
  for (let done = 0; done < n; done += 1000) await Promise.all(Array.from({ length: 1000 }, call));
};
const ours = () => endpoint.networkChange();
const singleWork = await compare(awaited(ours), awaited(settle), 20_000);
const manyWork = await compare(inFlight(ours), inFlight(settle), 50_000);
const singleTick = await compare(awaited(ours), awaited(tick), 20_000);
const manyTick = await compare(inFlight(ours), inFlight(async () => { await tick(); }), 50_000);

gc();
const rssBefore = process.memoryUsage().rss;
await inFlight(ours)(200_000);
gc();
await tick();
gc();
const rssAfter = process.memoryUsage().rss;

console.log(`module ${path.basename(modulePath)}, node ${process.version}${sink < 0 ? '' : ''}`);
row('notBefore() vs no-op Node-API method (reads this)', syncNapi, 1.5);
row('networkChange() awaited singly vs async_work Promise', singleWork, 2);
row('networkChange() 1000 in flight vs async_work Promise', manyWork, 2);
console.log('for scale:');
row('notBefore() of a time of today vs no-op returning one', syncToday, '-');
row('notBefore() vs empty Node-API callback', syncEmpty, '-');
row('notBefore() vs plain JS method', syncJs, '-');
row('notBefore() vs Buffer.byteLength (native)', syncNative, '-');
row('networkChange() awaited singly vs setImmediate', singleTick, '-');
row('networkChange() 1000 in flight vs async fn', manyTick, '-');
console.log(`RSS after gc: ${(rssBefore / 2 ** 20).toFixed(1)} MiB before, ${(rssAfter / 2 ** 20).toFixed(1)} MiB after 200000 Promise calls`);
