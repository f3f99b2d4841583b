// End-to-end tests of the quarn-mcp process shell: command line, health check, per-run log files and
// their retention. Each test runs the real executable with its own HOME and state directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import {
  mkdtempSync, rmSync, existsSync, readdirSync, readFileSync, statSync, writeFileSync, mkdirSync,
  realpathSync, utimesSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const exe = path.join(buildDir, 'quarn', 'mcp', 'quarn-mcp');
const VERSION_RE = /^quarn-mcp 1\.1\.0\+quarn-0\.11\.0 \([0-9a-f]{40}\)$/;
const FAILED = 'Error: Some checks failed \u2014 review the items marked [x] above.\n';

function sandbox(t) {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), 'quarn-mcp-e2e-')));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const home = path.join(dir, 'home');
  const state = path.join(dir, 'state');
  mkdirSync(home);
  const env = { PATH: process.env.PATH, HOME: home, XDG_STATE_HOME: state };
  return { dir, home, state, env };
}

function run(args, { env, cwd } = {}) {
  const r = spawnSync(exe, args, { env, cwd, encoding: 'utf8', timeout: 30000 });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

test('--version prints one line and creates nothing', (t) => {
  const s = sandbox(t);
  for (const flag of ['--version', '-V']) {
    const r = run([flag], { env: s.env, cwd: s.dir });
    assert.equal(r.status, 0);
    assert.match(r.stdout.trimEnd(), VERSION_RE);
    assert.equal(r.stdout.split('\n').length, 2);
  }
  assert.equal(existsSync(s.state), false);
});

test('--help lists the visible options only and creates nothing', (t) => {
  const s = sandbox(t);
  const r = run(['--help'], { env: s.env, cwd: s.dir });
  assert.equal(r.status, 0);
  assert.ok(r.stdout.startsWith('QUARN MCP Server - a high performance & accuracy file finder for AI code assistants\n'));
  assert.match(r.stdout, /Stop every shared service in the namespace that has no connected clients/);
  assert.match(r.stdout, /--idle-timeout-secs <IDLE_TIMEOUT_SECS>/);
  assert.doesNotMatch(r.stdout, /--service(\s|$)/m);
  assert.doesNotMatch(r.stdout, /--service-build/);
  assert.equal(existsSync(s.state), false);
});

test('usage errors exit 2 with the parser message; valid forms do not', (t) => {
  const s = sandbox(t);
  const bad = [
    [['--full-parallel-indexing=2'], {}],
    [['--service-build', 'abc'], {}],
    [['--service-status', '--service-stop'], {}],
    [['--max-cached-files', '-1'], {}],
    [['--max-cached-files', '1e3'], {}],
    [['--service-dir', ''], {}],
    [['one', 'two'], {}],
    [['--bogus'], {}],
    [[], { QUARN_ENABLE_HOME_SCAN: 'maybe' }],
    [[], { QUARN_MCP_IDLE_TIMEOUT_SECS: '-5' }],
  ];
  for (const [args, extra] of bad) {
    const r = run(args, { env: { ...s.env, ...extra }, cwd: s.dir });
    assert.equal(r.status, 2, `${args.join(' ')} ${JSON.stringify(extra)}: ${r.stderr}`);
    assert.match(r.stderr, /^error: /);
    assert.match(r.stderr, /Usage: quarn-mcp \[OPTIONS\] \[PATH\]/);
    assert.equal(r.stdout, '');
  }
  // The variable fills its option: its name appears in the message about its value.
  const env = run([], { env: { ...s.env, QUARN_ENABLE_HOME_SCAN: 'maybe' }, cwd: s.dir });
  assert.match(env.stderr, /QUARN_ENABLE_HOME_SCAN/);
  assert.equal(existsSync(s.state), false, 'usage errors happen before any log file exists');

  const good = [
    [['--max-cached-files', '+12'], {}],
    [['--enable-root-scan=OFF'], {}],
    [['--no-update-check'], {}],
    [['--service', '--service-build', 'abc'], {}],
    [[], { QUARN_FULL_PARALLEL_INDEXING: 'yes', QUARN_MAX_CACHED_FILES: '7', QUARN_MCP_IDLE_TIMEOUT_SECS: '0' }],
  ];
  for (const [args, extra] of good) {
    const r = run(['--healthcheck', ...args], { env: { ...s.env, ...extra }, cwd: s.dir });
    assert.notEqual(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
  }
});

test('health check in a git repository passes with a creatable frecency path', (t) => {
  const s = sandbox(t);
  const repo = path.join(s.dir, 'repo');
  mkdirSync(repo);
  execFileSync('git', ['init', '-q', repo]);
  const r = run(['--healthcheck', '--frecency-db', 'a/b/db'], { env: s.env, cwd: repo });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  assert.match(lines[0], VERSION_RE);
  assert.deepEqual(lines.slice(1), [
    '',
    `  [+] Base path: ${repo}`,
    `  [+] Git repository: ${repo}/`,
    '  [+] Frecency DB: a/b/db',
    '  [!] History DB: path not resolved',
    `  [+] Log path: ${path.join(s.state, 'quarn', 'quarn_mcp.log')}`,
    'All checks passed.',
    '',
  ]);
  assert.ok(statSync(path.join(repo, 'a', 'b')).isDirectory(), 'the database directories were created');
  assert.equal(existsSync(s.state), false, 'the health check starts no logging');
});

test('health check fails for a frecency path without a directory part', (t) => {
  const s = sandbox(t);
  const r = run(['--healthcheck', '--frecency-db', 'db', s.dir], { env: s.env, cwd: s.dir });
  assert.equal(r.status, 1);
  assert.match(r.stdout, /^ {2}\[x\] Frecency DB: parent directory does not exist$/m);
  assert.match(r.stdout, /^ {2}\[!\] Git repository: not found \(quarn-mcp will still work, but git-status features are disabled\)$/m);
  assert.doesNotMatch(r.stdout, /All checks passed/);
  assert.equal(r.stderr, FAILED);
});

test('health check of a missing base path fails; --service runs only the health check', (t) => {
  const s = sandbox(t);
  const r = run(['--healthcheck', '--service', path.join(s.dir, 'nope')], { env: s.env, cwd: s.dir });
  assert.equal(r.status, 1);
  assert.match(r.stdout, /^ {2}\[x\] Base path: directory does not exist$/m);
  assert.equal(r.stderr, FAILED);
});

test('without --healthcheck the process logs its start; a missing base path is a clear error', (t) => {
  const s = sandbox(t);
  const r = run(['--log-level', 'debug', path.join(s.dir, 'missing')], { env: s.env, cwd: s.dir });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^Error: No such file or directory \(os error 2\)$/m);
  const logDir = path.join(s.state, 'quarn');
  assert.equal(statSync(logDir).mode & 0o777, 0o700);
  const files = readdirSync(logDir).filter((n) => n !== 'service');
  assert.equal(files.length, 1);
  assert.match(files[0], /^quarn_mcp\+\d+\+\d+\.log$/);
  const file = path.join(logDir, files[0]);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const pid = files[0].split('+')[2].split('.')[0];
  const first = readFileSync(file, 'utf8').split('\n')[0];
  assert.ok(first.includes(`INFO quarn_search::log: QUARN tracing initialized: ${file} (pid=${pid}, retain_runs=20)`), first);
});

test('26 runs with one log path leave the 20 newest run files; others and live ones stay', (t) => {
  const s = sandbox(t);
  const logDir = path.join(s.dir, 'logs');
  mkdirSync(logDir);
  const other = path.join(logDir, 'other+1+1.log');
  writeFileSync(other, 'x');
  // A run file of a process that is still alive (this test runner), older than everything else.
  const live = path.join(logDir, `quarn_mcp+1+${process.pid}.log`);
  writeFileSync(live, 'x');
  utimesSync(live, 1, 1);
  for (let i = 0; i < 26; i++) {
    const r = run(['--log-file', path.join(logDir, 'quarn_mcp.log'), path.join(s.dir, 'missing')],
      { env: s.env, cwd: s.dir });
    assert.equal(r.status, 1, r.stderr);
  }
  const runs = readdirSync(logDir).filter((n) => /^quarn_mcp\+\d+\+\d+\.log$/.test(n));
  assert.equal(runs.filter((n) => n !== path.basename(live)).length, 20);
  assert.ok(existsSync(live), 'the file of a running process is never pruned');
  assert.ok(existsSync(other));
});

test('a log path that cannot be created is a warning, not a failure of start-up', (t) => {
  const s = sandbox(t);
  writeFileSync(path.join(s.dir, 'file'), 'x');
  const r = run(['--log-file', path.join(s.dir, 'file', 'sub', 'q.log'), path.join(s.dir, 'missing')],
    { env: s.env, cwd: s.dir });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^Warning: Failed to init tracing: Not a directory \(os error 20\)$/m);
  assert.match(r.stderr, /^Error: No such file or directory \(os error 2\)$/m);
});
