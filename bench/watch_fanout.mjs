// Watch events to N subscribers of a running `quarn-mcp --service` beside N `inotifywait -m -r` processes
// on the same directory: FILES files are created (and then modified) in batches; each side counts the
// distinct created paths every subscriber saw, the "Rescan" events, and the CPU time of the service or of
// all inotifywait processes. Usage: node watch_fanout.mjs EXE DIR SUBSCRIBERS FILES
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { decode } from '@msgpack/msgpack';

const [exe, base, subsText, filesText] = process.argv.slice(2);
const subs = Number(subsText);
const files = Number(filesText);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-bench-watch-'));
const env = { PATH: process.env.PATH, HOME: dir, XDG_STATE_HOME: path.join(dir, 'state') };
const service = spawn(exe, ['--service', '--service-dir', path.join(dir, 'sd'), '--idle-timeout-secs', '0'], { env, stdio: 'ignore' });
const children = [service];
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); fs.rmSync(dir, { recursive: true, force: true }); });
// CPU time (user + system) of a process in milliseconds, at 100 clock ticks per second.
const cpu = (pid) => { const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); const x = f.slice(f.lastIndexOf(')') + 2).split(' '); return (Number(x[11]) + Number(x[12])) * 10; };

let endpoint;
for (let i = 0; i < 500 && !endpoint; i += 1) {
  await new Promise((r) => setTimeout(r, 20));
  const sd = path.join(dir, 'sd');
  const name = fs.existsSync(sd) && fs.readdirSync(sd).find((n) => n.startsWith('endpoint-'));
  if (name) try { endpoint = JSON.parse(fs.readFileSync(path.join(sd, name), 'utf8')); } catch {}
}

async function round(label, makeSubscriber, pidsOf) {
  const work = path.join(base, `${label}-${subs}`);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const seen = [];
  const rescans = [];
  const ready = [];
  for (let i = 0; i < subs; i += 1) {
    seen.push(new Set());
    rescans.push(0);
    ready.push(makeSubscriber(work, i, seen, rescans));
  }
  await Promise.all(ready);
  const cpu0 = pidsOf().reduce((a, p) => a + cpu(p), 0);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < files; i += 1) {
    fs.writeFileSync(path.join(work, `f${i}.txt`), 'x');
    if (i % 200 === 199) await new Promise((r) => setImmediate(r));
  }
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && !seen.every((s, k) => s.size >= files || rescans[k] > 0)) await new Promise((r) => setTimeout(r, 5));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpuMs = pidsOf().reduce((a, p) => a + cpu(p), 0) - cpu0;
  const complete = seen.filter((s) => s.size >= files).length;
  const total = seen.reduce((a, s) => a + s.size, 0);
  console.log(`${label} x${subs}: ${(total / secs).toFixed(0)} events/s delivered in total, ${complete}/${subs} saw all ${files} files, ` +
    `${rescans.reduce((a, b) => a + b, 0)} Rescan, ${secs.toFixed(2)} s, CPU ${cpuMs.toFixed(0)} ms`);
  return { secs, cpuMs };
}

const options = { warmup: false, content_indexing: false, watch: true, follow_symlinks: false, max_cached_files: null, frecency_db: null,
  enable_home_scan: false, enable_root_scan: false, extra_ignore: [], disable_git: true, disable_ignore_files: false };
const sockets = [];
await round('quarn', (work, i, seen, rescans) => new Promise((resolve) => {
  const s = net.createConnection(endpoint.name);
  sockets.push(s);
  let buf = Buffer.alloc(0);
  let gotReady = false;
  s.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!gotReady) { const at = buf.indexOf(10); if (at < 0) return; buf = buf.subarray(at + 1); gotReady = true; resolve(); }
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const m = decode(buf.subarray(4, 4 + buf.readUInt32BE(0)));
      buf = buf.subarray(4 + buf.readUInt32BE(0));
      for (const e of m.Events ?? []) { if (e[1] === 'Rescan') rescans[i] += 1; else if (e[1] === 'Created') seen[i].add(e[0]); }
    }
  });
  s.write(`${JSON.stringify({ token: endpoint.token, protocol: 7, request: { request: 'watch', scope: work, options, subscription: { pattern: '', ignore: [], repository: false, refs: false } } })}\n`);
}), () => [service.pid]);
for (const s of sockets) s.destroy();

const waiters = [];
await round('inotifywait', (work, i, seen) => new Promise((resolve) => {
  const w = spawn('inotifywait', ['-m', '-r', '-e', 'create', '--format', '%w%f', work], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(w);
  waiters.push(w);
  let rest = '';
  w.stdout.on('data', (d) => { rest += d; const lines = rest.split('\n'); rest = lines.pop(); for (const l of lines) seen[i].add(l); });
  w.stderr.on('data', (d) => { if (String(d).includes('Watches established')) resolve(); });
}), () => waiters.filter((w) => w.exitCode === null).map((w) => w.pid));
process.exit(0);
