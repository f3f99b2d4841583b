// End-to-end tests of quarn-mcp's front end and shared service: real processes on a private service
// directory, driven by the npm MCP SDK's client (initialize, tools/list, a call), two front ends sharing
// one service, the status and stop commands, idle and start-up failures. Every wait polls a condition
// under a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connectClient, quarnMcp as exe } from './lib/quarn_mcp.mjs';
import { until as pollUntil } from './lib/until.mjs';

const DEADLINE_MS = 60000; // a failure bound only

function sandbox(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-svc-')));
  const serviceDir = path.join(dir, 'sd');
  const project = path.join(dir, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'alpha.txt'), 'alpha\n');
  const env = {
    PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_STATE_HOME: path.join(dir, 'state'),
    QUARN_MCP_SERVICE_DIR: serviceDir, SHELL: '/bin/sh', TERM: 'dumb', EDITOR: 'vi',
  };
  fs.mkdirSync(env.HOME);
  t.after(() => {
    // Stop whatever service is left, then remove the tree.
    spawnSync(exe, ['--service-stop'], { env, timeout: 10000 });
    for (const pid of servicePids(serviceDir)) { try { process.kill(pid, 'SIGKILL'); } catch {} }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { dir, serviceDir, project, env };
}

function endpoints(serviceDir) {
  try {
    return fs.readdirSync(serviceDir).filter((n) => /^endpoint-.*\.json$/.test(n));
  } catch { return []; }
}

function servicePids(serviceDir) {
  return endpoints(serviceDir).map((n) => {
    try { return JSON.parse(fs.readFileSync(path.join(serviceDir, n), 'utf8')).pid; } catch { return 0; }
  }).filter((p) => p > 0);
}

// Polls under this file's failure bound unless a call names its own.
const until = (pred, what, ms = DEADLINE_MS) => pollUntil(pred, what, ms);

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

function run(s, args, opts = {}) {
  const r = spawnSync(exe, args, { env: s.env, encoding: 'utf8', timeout: 30000, ...opts });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

test('an SDK client starts quarn-mcp, lists the tools and calls one; a second client shares the service', async (t) => {
  const s = sandbox(t);
  const first = await connectClient(t, s);
  assert.equal(first.getServerVersion().name, 'quarn');
  const tools = await first.listTools();
  assert.deepEqual(tools.tools.map((x) => x.name).sort(), ['find_files', 'grep', 'multi_grep']);
  const answer = await first.callTool({ name: 'find_files', arguments: { query: 'alpha' } });
  assert.deepEqual(answer.content, [{ type: 'text', text: 'alpha.txt' }]);

  const pids = servicePids(s.serviceDir);
  assert.equal(pids.length, 1);
  const second = await connectClient(t, s);
  await second.listTools();
  assert.deepEqual(servicePids(s.serviceDir), pids, 'the second front end reuses the running service');

  const status = JSON.parse(run(s, ['--service-status']).stdout);
  assert.equal(status.services.length, 1);
  const entry = status.services[0];
  assert.equal(entry.current, true);
  assert.equal(entry.pid, pids[0]);
  assert.equal(entry.protocol, 7);
  assert.equal(entry.sessions.length, 2);
  assert.deepEqual(entry.sessions.map((x) => x.kind), ['mcp', 'mcp']);
  assert.equal(entry.sessions[0].scope, s.project);
  assert.equal(entry.index_count, 1, 'both sessions share one index');
  assert.equal(entry.indexes[0].root, s.project);
  assert.equal(entry.indexes[0].state, 'ready');
  assert.equal(entry.sessions[1].index, entry.indexes[0].id);

  // A stop with sessions connected is refused and changes nothing.
  const refused = run(s, ['--service-stop']);
  assert.equal(refused.status, 1);
  assert.match(refused.stdout, /the service has 2 connected clients; disconnect them before stopping it/);
  assert.equal(refused.stderr,
    'Error: 1 of the running services refused to stop; disconnect their clients first\n');
  assert.ok(alive(pids[0]));

  await first.close();
  await second.close();
  await until(() => JSON.parse(run(s, ['--service-status']).stdout).services[0]?.sessions?.length === 0,
    'the sessions to end');
  const stopped = run(s, ['--service-stop']);
  assert.equal(stopped.status, 0, stopped.stderr);
  assert.equal(JSON.parse(stopped.stdout).services[0].stopped, true);
  assert.deepEqual(endpoints(s.serviceDir), [], 'the endpoint is gone once "stopped" is answered');
  await until(() => !alive(pids[0]), 'the service to exit');
  assert.equal(fs.existsSync(path.join(s.serviceDir, fs.readdirSync(s.serviceDir).find((n) => n.endsWith('.sock')) ?? 'none')), false);
});

test('front ends started together share one service; the service child runs detached and clean', async (t) => {
  const s = sandbox(t);
  const clients = await Promise.all([connectClient(t, s), connectClient(t, s), connectClient(t, s)]);
  await Promise.all(clients.map((c) => c.listTools()));
  const pids = servicePids(s.serviceDir);
  assert.equal(pids.length, 1);
  const pid = pids[0];
  const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  const endpoint = JSON.parse(fs.readFileSync(path.join(s.serviceDir, endpoints(s.serviceDir)[0]), 'utf8'));
  assert.deepEqual(argv.slice(1), [
    '--service', '--service-dir', s.serviceDir, '--idle-timeout-secs', '3600', '--service-build', endpoint.build,
    '--full-parallel-indexing=false',
  ]);
  assert.equal(fs.readlinkSync(`/proc/${pid}/cwd`), '/');
  assert.equal(fs.readlinkSync(`/proc/${pid}/fd/0`), '/dev/null');
  assert.equal(fs.readlinkSync(`/proc/${pid}/fd/1`), '/dev/null');
  assert.match(fs.readlinkSync(`/proc/${pid}/fd/2`), /service-[0-9a-f]{16}\.stderr$/);
  const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean).map((e) => e.split('=')[0]);
  assert.deepEqual(env.sort(), ['HOME', 'PATH', 'QUARN_MCP_SERVICE_DIR', 'XDG_STATE_HOME']);
  // Its own session: a terminal's interrupt for the front end's process group never reaches it.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  assert.equal(Number(fields[3]), pid, 'the service leads its own session');
  const mode = fs.statSync(path.join(s.serviceDir, path.basename(endpoint.name))).mode & 0o777;
  assert.equal(mode, 0o600);
});

test('a descriptor the front end inherited without close-on-exec does not reach the service', async (t) => {
  const s = sandbox(t);
  const child = spawn(exe, [s.project], { env: s.env, stdio: ['pipe', 'pipe', 'pipe', 'ignore', 'ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  const pid = await until(() => servicePids(s.serviceDir)[0], 'the service to start');
  const leaked = fs.readlinkSync(`/proc/${child.pid}/fd/7`);
  const serviceFds = fs.readdirSync(`/proc/${pid}/fd`).map((fd) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return ''; } });
  assert.ok(!serviceFds.includes(leaked), `${leaked} is open in the service`);
  child.stdin.end();
  assert.equal(await new Promise((r) => child.on('close', r)), 0);
});

test('the service exits after its idle timeout; 0 never idles', async (t) => {
  const s = sandbox(t);
  const client = await connectClient(t, s, ['--idle-timeout-secs', '1']);
  await client.listTools();
  const pid = servicePids(s.serviceDir)[0];
  const closedAt = Date.now();
  await client.close();
  await until(() => !alive(pid), 'the idle exit', 10000);
  assert.ok(Date.now() - closedAt >= 1000, 'not before the idle timeout');
  assert.deepEqual(endpoints(s.serviceDir), []);

  const never = await connectClient(t, s, ['--idle-timeout-secs', '0']);
  await never.listTools();
  const pid0 = servicePids(s.serviceDir)[0];
  await never.close();
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok(alive(pid0), 'an idle timeout of 0 never idles');
});

test('a killed service: the front end reports the disconnect; the next one replaces the stale endpoint', async (t) => {
  const s = sandbox(t);
  const child = spawn(exe, [s.project], { env: s.env, stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const pid = await until(() => servicePids(s.serviceDir)[0], 'the service to start');
  await until(() => JSON.parse(run(s, ['--service-status']).stdout).services[0]?.sessions?.length === 1,
    'the front end\'s session');
  const token = JSON.parse(fs.readFileSync(path.join(s.serviceDir, endpoints(s.serviceDir)[0]), 'utf8')).token;
  process.kill(pid, 'SIGKILL');
  const code = await new Promise((r) => child.on('close', r));
  assert.equal(code, 1);
  assert.equal(stderr, 'Error: shared service disconnected\n');

  // The dead service's endpoint is still there; a status run removes it once the kernel has released the
  // dead service's owner lock. The front end can see its connection close before the dying process's other
  // descriptors go, and until then a run finds the endpoint owned and reports it unreachable, keeping it.
  const status = await until(() => {
    const st = JSON.parse(run(s, ['--service-status']).stdout);
    const error = st.services[0]?.error ?? '';
    if (!error.startsWith('unreachable: ')) return st;
    return null;
  }, 'the dead service\'s lock to be released');
  assert.match(status.services[0].error, /^removed stale endpoint: /);
  assert.deepEqual(endpoints(s.serviceDir), []);

  // A new front end starts a new service with a new token.
  const client = await connectClient(t, s);
  await client.listTools();
  const fresh = JSON.parse(fs.readFileSync(path.join(s.serviceDir, endpoints(s.serviceDir)[0]), 'utf8'));
  assert.notEqual(fresh.token, token);
  assert.notEqual(fresh.pid, pid);
});

test('an empty service directory lists no services; stdin end exits 0 silently', (t) => {
  const s = sandbox(t);
  fs.mkdirSync(s.serviceDir, { mode: 0o700 });
  for (const flag of ['--service-status', '--service-stop']) {
    const r = run(s, [flag]);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, '{\n  "services": []\n}\n');
  }
  const r = run(s, [s.project], { input: '' });
  assert.equal(r.status, 0);
  assert.equal(r.stderr, '');
});

test('another build owning the namespace files gives BuildCollision at once', async (t) => {
  const s = sandbox(t);
  const client = await connectClient(t, s);
  await client.listTools();
  const name = endpoints(s.serviceDir)[0];
  const file = path.join(s.serviceDir, name);
  const record = JSON.parse(fs.readFileSync(file, 'utf8'));
  const other = 'f'.repeat(64);
  // The service still holds the owner lock; its endpoint file now names another build.
  fs.writeFileSync(file, JSON.stringify({ ...record, build: other }), { mode: 0o600 });
  const started = Date.now();
  const r = run(s, [s.project], { input: '' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, `Error: the service of build ${other} owns this build's namespace files; ` +
    `use another service namespace for build ${record.build}\n`);
  assert.ok(Date.now() - started < 15000, "well before the 30 s reply wait");
});

test('under APPDIR a failing installed copy gives the exit status and the end of its output', (t) => {
  const s = sandbox(t);
  const appdir = path.join(s.dir, 'app');
  fs.mkdirSync(appdir);
  const copy = path.join(appdir, 'quarn-mcp');
  fs.copyFileSync(exe, copy);
  fs.chmodSync(copy, 0o755);
  // A first run without APPDIR leaves the build's lock files, which name its build id.
  const probe = spawnSync(copy, [s.project], { env: { ...s.env, QUARN_MCP_IDLE_TIMEOUT_SECS: '1' }, input: '', encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const installed = fs.readdirSync(s.serviceDir).find((n) => /^quarn-mcp-[0-9a-f]{16}$/.test(n));
  assert.equal(installed, undefined, 'without APPDIR nothing is installed');
  run(s, ['--service-stop']);
  for (const pid of servicePids(s.serviceDir)) { try { process.kill(pid, 'SIGKILL'); } catch {} }
  const id = fs.readdirSync(s.serviceDir).find((n) => /^owner-[0-9a-f]{16}\.lock$/.test(n)).slice(6, 22);
  // Plant this build's installed copy: a script that writes 10,000 bytes to stderr and exits 3.
  const planted = path.join(s.serviceDir, `quarn-mcp-${id}`);
  fs.writeFileSync(planted, '#!/bin/sh\nhead -c 9990 /dev/zero | tr "\\0" "x" >&2\nprintf " tail-end \\n" >&2\nexit 3\n', { mode: 0o700 });
  const r = spawnSync(copy, [s.project], { env: { ...s.env, APPDIR: appdir }, input: '', encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 1);
  const m = r.stderr.match(/^Error: shared service failed to start \(exit status: 3\): (x*) tail-end\n$/);
  assert.ok(m, r.stderr);
  assert.equal(m[1].length + ' tail-end'.length, 4096 - 2, 'the last 4,096 bytes, trimmed');
});
