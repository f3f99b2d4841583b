// Latency of SearchFiles and Grep on a warm program session of a running `quarn-mcp --service`, beside
// `fdfind | fzf --filter` and `rg -F` run as processes over the same tree; prints p50/p99 of each and the
// ratios. Usage: node program_session_latency.mjs EXE TREE QUERY NEEDLE RUNS
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { decode, encode } from '@msgpack/msgpack';

const [exe, tree, query, needle, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 100);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-bench-prog-'));
const env = { PATH: process.env.PATH, HOME: dir, XDG_STATE_HOME: path.join(dir, 'state') };
const service = spawn(exe, ['--service', '--service-dir', path.join(dir, 'sd'), '--idle-timeout-secs', '0'], { env, stdio: 'ignore' });
process.on('exit', () => { service.kill('SIGKILL'); fs.rmSync(dir, { recursive: true, force: true }); });

let endpoint;
for (let i = 0; i < 500 && !endpoint; i += 1) {
  await new Promise((r) => setTimeout(r, 20));
  const sd = path.join(dir, 'sd');
  const name = fs.existsSync(sd) && fs.readdirSync(sd).find((n) => n.startsWith('endpoint-'));
  if (name) try { endpoint = JSON.parse(fs.readFileSync(path.join(sd, name), 'utf8')); } catch {}
}
const socket = net.createConnection(endpoint.name);
await new Promise((r) => socket.once('connect', r));
let buffer = Buffer.alloc(0);
let wake = null;
socket.on('data', (d) => { buffer = Buffer.concat([buffer, d]); if (wake) wake(); });
async function take(pick) {
  for (;;) {
    const got = pick();
    if (got !== undefined) return got;
    await new Promise((r) => { wake = r; });
  }
}
const line = () => take(() => { const at = buffer.indexOf(10); if (at < 0) return undefined; const l = buffer.subarray(0, at); buffer = buffer.subarray(at + 1); return JSON.parse(l); });
const frame = () => take(() => {
  if (buffer.length < 4) return undefined;
  const n = buffer.readUInt32BE(0);
  if (buffer.length < 4 + n) return undefined;
  const body = buffer.subarray(4, 4 + n); buffer = buffer.subarray(4 + n); return decode(body);
});
function send(v) { const b = Buffer.from(encode(v)); const h = Buffer.alloc(4); h.writeUInt32BE(b.length); socket.write(Buffer.concat([h, b])); }

const options = { warmup: true, content_indexing: true, watch: false, follow_symlinks: false, max_cached_files: null, frecency_db: null,
  enable_home_scan: false, enable_root_scan: false, extra_ignore: [], disable_git: true, disable_ignore_files: false };
socket.write(`${JSON.stringify({ token: endpoint.token, protocol: 7, request: { request: 'program', scope: tree, options } })}\n`);
await line();
send({ WaitReady: { timeout_ms: 600000 } });
await frame();

const grepOptions = { max_file_size: 10 << 20, max_matches_per_file: 0, smart_case: false, page_size: 1 << 30, time_budget_ms: 0,
  enforce_time_budget: false, before_context: 0, after_context: 0, classify_definitions: 'Off', exclude_frecency: true };
async function timeRequest(request, check) {
  const times = [];
  for (let i = 0; i < runs + 3; i += 1) {
    const t = process.hrtime.bigint();
    send(request);
    const reply = await frame();
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    check(reply);
    if (i >= 3) times.push(ms);
  }
  return times;
}
function timeCommand(cmd) {
  const times = [];
  let out = '';
  for (let i = 0; i < runs + 1; i += 1) {
    const t = process.hrtime.bigint();
    const r = spawnSync('sh', ['-c', cmd], { cwd: tree, maxBuffer: 1 << 30, encoding: 'utf8' });
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    out = r.stdout;
    if (i >= 1) times.push(ms);
  }
  return { times, out };
}
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };

let files = 0;
const ours1 = await timeRequest({ SearchFiles: { query, offset: 0, limit: 100, exclude_frecency: true } }, (r) => { files = r.Files[3]; });
const theirs1 = timeCommand(`fdfind --type f . | fzf --filter '${query}' | head -100`);
let matches = 0;
const ours2 = await timeRequest({ Grep: { query: needle, mode: 'PlainText', ai_syntax: false, options: grepOptions } }, (r) => { matches = r.Grep[1].length; });
const theirs2 = timeCommand(`rg -F -n --no-heading '${needle}' .`);
const rgLines = theirs2.out.split('\n').filter(Boolean).length;

const row = (name, ours, theirs, extra) => {
  const [o50, o99, t50, t99] = [pct(ours, 50), pct(ours, 99), pct(theirs, 50), pct(theirs, 99)];
  console.log(`${name}: quarn p50 ${o50.toFixed(2)} ms p99 ${o99.toFixed(2)} ms | baseline p50 ${t50.toFixed(2)} ms p99 ${t99.toFixed(2)} ms | ratio p50 ${(o50 / t50).toFixed(3)}x p99 ${(o99 / t99).toFixed(3)}x ${extra}`);
};
row('SearchFiles vs fdfind|fzf --filter', ours1, theirs1.times, `(${files} indexed files)`);
row('Grep vs rg -F', ours2, theirs2.times, `(${matches} matches, rg ${rgLines} lines)`);
process.exit(0);
