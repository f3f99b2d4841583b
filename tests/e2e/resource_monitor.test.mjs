// End-to-end tests of tovanik-resource-monitor: the real program as a child process, driven over its
// JSON-lines protocol on standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { JsonLinesChild } from './lib/jsonl_child.mjs';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const monitorPath = path.join(buildDir, 'resource-monitor', 'tovanik-resource-monitor');
const WAIT_MS = 60000; // a failure bound only

// A running monitor with a queue of its output lines (`lines`: those not yet taken by `nextRaw`).
class Monitor extends JsonLinesChild {
  constructor() {
    super(monitorPath, [], { deadlineMs: WAIT_MS });
  }

  taken = 0;
  get lines() { return this.out.slice(this.taken).map((l) => l.text); }
  get stderr() { return this.errText; }

  // The next raw output line, or null once output has ended.
  nextRaw() {
    return this.until(() => {
      if (this.taken < this.out.length) return this.out[this.taken++].text;
      return this.outEnded ? null : undefined;
    }, 'an output line');
  }

  async next() {
    const raw = await this.nextRaw();
    assert.notEqual(raw, null, 'output ended early');
    return JSON.parse(raw);
  }

  async exitStatus() {
    return (await this.waitExit()).code;
  }
}

const V = 3;
const expectedHello = (pid) =>
  JSON.stringify({
    version: 3,
    type: 'hello',
    sidecarVersion: '0.1.0',
    sidecarPid: pid,
    platform: 'linux',
    arch: process.arch === 'x64' ? 'x86_64' : process.arch,
    capabilities: {
      cumulativeCpuTime: true,
      currentCpuPercent: true,
      residentMemory: true,
      virtualMemory: true,
      ioBytes: true,
      processStartTime: true,
      processTree: true,
      processIdentities: true,
    },
  });

const errorLine = (code, message, recoverable) => ({ version: 3, type: 'error', code, message, recoverable });

// A process tree: a shell root with a CPU burner and a process that writes a file to storage and
// then stays alive. Resolves once the file has been written.
async function spawnTree(dir) {
  const file = path.join(dir, 'written.bin');
  const writer = `
    const fs = require('fs');
    const fd = fs.openSync(process.env.OUT_FILE, 'w');
    fs.writeSync(fd, Buffer.alloc(2 * 1024 * 1024, 7));
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    console.log('written');
    setInterval(() => {}, 1000000);`;
  const root = spawn('sh', ['-c', '"$NODE_BIN" -e "$WRITER_JS" & sh -c "while :; do :; done" & wait'], {
    env: { ...process.env, NODE_BIN: process.execPath, WRITER_JS: writer, OUT_FILE: file },
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  let out = '';
  root.stdout.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tree did not start')), WAIT_MS);
    root.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('written')) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  return {
    pid: root.pid,
    kill() {
      try {
        process.kill(-root.pid, 'SIGKILL');
      } catch {}
    },
  };
}

test('hello comes first even with commands already waiting, with the real platform', async () => {
  const m = new Monitor();
  m.send({ version: V, type: 'processTable', requestId: 'early' });
  assert.equal(await m.nextRaw(), expectedHello(m.child.pid));
  const table = await m.next();
  assert.equal(table.type, 'processTable');
  assert.equal(table.requestId, 'early');
  m.send({ version: V, type: 'shutdown' });
  assert.equal(await m.exitStatus(), 0);
  assert.equal(m.lines.length, 0);
});

test('errors: not-configured, protocol-mismatch and invalid-command', async () => {
  const m = new Monitor();
  try {
    await m.next();
    const cases = [
      [{ version: V, type: 'setExternalProcesses', processes: [] },
        errorLine('not-configured', 'configure must be sent before external processes', true)],
      [{ version: V, type: 'setSampleInterval', sampleIntervalMs: 1000 },
        errorLine('not-configured', 'configure must be sent before changing the sample interval', true)],
      [{ version: V, type: 'sampleNow', requestId: 'x' },
        errorLine('not-configured', 'configure must be sent before sampling', true)],
      [{ version: V, type: 'readHistory', requestId: 'h', windowMs: 1000 },
        errorLine('not-configured', 'configure must be sent before reading history', true)],
      [{ version: 2, type: 'shutdown' },
        errorLine('protocol-mismatch', 'unsupported protocol version 2; expected 3', false)],
      ['{"type":"shutdown"}', errorLine('invalid-command', 'invalid command: missing field `version`', true)],
      ['["sampleNow",3]', errorLine('invalid-command',
        'invalid command: invalid length 1, expected struct variant Command::SampleNow with 2 elements', true)],
      ['{"version":3,"type":"sampleNow","requestId":"a","requestId":"b"}',
        errorLine('invalid-command', 'invalid command: duplicate field `requestId`', true)],
      // Any byte after the value is refused, a NUL included.
      ['{"version":3,"type":"processTable","requestId":"a"}\u0000zzz',
        errorLine('invalid-command', 'invalid command: trailing characters at line 1 column 52', true)],
    ];
    for (const [command, expected] of cases) {
      m.send(command);
      const line = await m.nextRaw();
      assert.equal(line, JSON.stringify(expected), `reply to ${JSON.stringify(command)}`);
    }
    m.send('{"type":"Shutdown","version":3}');
    const unknown = await m.next();
    assert.match(unknown.message, /^invalid command: unknown variant `Shutdown`, expected one of `configure`, .*`shutdown` at line 1 column \d+$/);
    // Blank lines draw no reply; setStreaming needs no configuration and writes nothing.
    m.send('   ');
    m.send({ version: V, type: 'setStreaming', enabled: false });
    m.send({ version: V, type: 'shutdown' });
    m.send({ version: V, type: 'sampleNow', requestId: 'never' });
    assert.equal(await m.exitStatus(), 0);
    assert.equal(await m.nextRaw(), null);
  } finally {
    m.kill();
  }
});

test('sampleNow reports the tree with CPU, memory and storage figures; history keeps it', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'monitor-e2e-'));
  const tree = await spawnTree(dir);
  const m = new Monitor();
  try {
    await m.next();
    m.send({ version: V, type: 'configure', rootPid: tree.pid, sampleIntervalMs: 0 });
    m.send({ version: V, type: 'sampleNow', requestId: 'r1' });
    const first = await m.next();
    assert.equal(first.type, 'snapshot');
    assert.equal(first.sequence, 1);
    assert.equal(first.requestId, 'r1');
    assert.deepEqual(Object.keys(first), ['version', 'type', 'sequence', 'sampledAtUnixMs',
      'collectionDurationMicros', 'scannedProcessCount', 'retainedProcessCount', 'inaccessibleProcessCount',
      'requestId', 'externalProcesses', 'processes']);
    assert.deepEqual(first.externalProcesses, []);
    const pids = first.processes.map((p) => p.pid);
    assert.deepEqual(pids, [...pids].sort((a, b) => a - b));
    assert.ok(pids.includes(tree.pid));
    const children = first.processes.filter((p) => p.ppid === tree.pid);
    const writer = children.find((p) => p.command.includes('OUT_FILE'));
    const burner = children.find((p) => p.command.includes('while'));
    assert.ok(writer && burner, JSON.stringify(first.processes));
    assert.ok(first.scannedProcessCount >= first.retainedProcessCount);
    assert.equal(first.retainedProcessCount, first.processes.length);
    for (const p of first.processes) {
      assert.equal(p.ioSemantics, 'storage');
      assert.ok(p.residentBytes > 0 && p.virtualBytes >= p.residentBytes, JSON.stringify(p));
      assert.ok(Math.abs(p.startTimeMs - Date.now()) < 600000);
      assert.ok(typeof p.cpuPercent === 'number');
    }
    assert.ok(writer.ioWriteBytes >= 2 * 1024 * 1024, `writer wrote ${writer.ioWriteBytes}`);
    assert.equal(writer.name, path.basename(process.execPath).slice(0, 15));  // the kernel's short name

    m.send({ version: V, type: 'sampleNow', requestId: 'r2' });
    const second = await m.next();
    assert.equal(second.sequence, 2);
    const burner2 = second.processes.find((p) => p.pid === burner.pid);
    assert.ok(burner2.cpuTimeMs > burner.cpuTimeMs, `${burner.cpuTimeMs} -> ${burner2.cpuTimeMs}`);
    assert.ok(burner2.cpuPercent > 5, `cpuPercent ${burner2.cpuPercent}`);
    assert.ok(second.sampledAtUnixMs - first.sampledAtUnixMs >= 195);

    m.send({ version: V, type: 'readHistory', requestId: 'h', windowMs: 60000 });
    const chunk = await m.next();
    assert.deepEqual(Object.keys(chunk), ['version', 'type', 'requestId', 'done', 'snapshots']);
    assert.equal(chunk.done, true);
    assert.deepEqual(chunk.snapshots.map((s) => s.sequence), [1, 2]);
    for (const s of chunk.snapshots) assert.equal('requestId' in s, false);

    // An external process outside the tree, registered with its start time, joins it.
    const external = first.processes.find((p) => p.pid === tree.pid);
    m.send({ version: V, type: 'configure', rootPid: 0, sampleIntervalMs: 0,
      externalProcesses: [{ pid: tree.pid, startTimeMs: external.startTimeMs + 999 }] });
    m.send({ version: V, type: 'sampleNow', requestId: 'r3' });
    const third = await m.next();
    assert.deepEqual(third.externalProcesses, [{ pid: tree.pid, startTimeMs: external.startTimeMs }]);
    assert.ok(third.processes.some((p) => p.pid === burner.pid));
    m.send({ version: V, type: 'setExternalProcesses', processes: [[tree.pid, external.startTimeMs + 1000]] });
    m.send({ version: V, type: 'sampleNow', requestId: 'r4' });
    const fourth = await m.next();
    assert.deepEqual(fourth.externalProcesses, []);
    assert.deepEqual(fourth.processes, []);
    assert.equal(fourth.inaccessibleProcessCount, 0);
  } finally {
    m.kill();
    tree.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('streaming writes periodic snapshots at the interval', async () => {
  const m = new Monitor();
  try {
    await m.next();
    m.send({ version: V, type: 'setStreaming', enabled: true });
    m.send({ version: V, type: 'configure', rootPid: process.pid, sampleIntervalMs: 1 });
    m.send({ version: V, type: 'processTable', requestId: 'queued' });
    // configure makes the first sample due at once: it is taken before the queued command.
    const snapshots = [await m.next()];
    assert.equal(snapshots[0].type, 'snapshot');
    assert.equal((await m.next()).requestId, 'queued');
    while (snapshots.length < 3) snapshots.push(await m.next());
    for (const s of snapshots) {
      assert.equal(s.type, 'snapshot');
      assert.equal('requestId' in s, false);
      assert.ok(s.processes.some((p) => p.pid === process.pid));
    }
    assert.deepEqual(snapshots.map((s) => s.sequence), [1, 2, 3]);
    for (let i = 1; i < snapshots.length; ++i) {
      // An interval of 1 ms is raised to 250 ms.
      assert.ok(snapshots[i].sampledAtUnixMs - snapshots[i - 1].sampledAtUnixMs >= 240);
    }
    // A longer interval moves the next sample to one interval after the command.
    m.send({ version: V, type: 'setSampleInterval', sampleIntervalMs: 1000 });
    const sent = Date.now();
    let after = await m.next();
    // A sample that was already due when the command arrived is taken first.
    if (after.sampledAtUnixMs - sent < 500) after = await m.next();
    assert.ok(after.sampledAtUnixMs - sent >= 990, `${after.sampledAtUnixMs - sent} ms`);

    m.send({ version: V, type: 'setStreaming', enabled: false });
    m.send({ version: V, type: 'readHistory', requestId: 'h', windowMs: 3600000 });
    let chunk = await m.next();
    while (chunk.type === 'snapshot') chunk = await m.next();
    assert.equal(chunk.type, 'historyChunk');
    assert.equal(chunk.done, true);
    assert.ok(chunk.snapshots.length >= 4);
    m.send({ version: V, type: 'shutdown' });
    assert.equal(await m.exitStatus(), 0);
  } finally {
    m.kill();
  }
});

test('processTable in both forms', async () => {
  const m = new Monitor();
  try {
    await m.next();
    m.send({ version: V, type: 'processTable', requestId: 'ids', identities: true });
    const ids = await m.next();
    assert.equal(ids.requestId, 'ids');
    const self = ids.processes.find((r) => r.pid === m.child.pid);
    assert.ok(self, 'lists the monitor itself');
    assert.deepEqual(Object.keys(self), ['pid', 'ppid', 'pgid', 'startTimeMicros', 'name']);
    assert.equal(self.ppid, process.pid);
    assert.equal(self.name, 'tovanik-resourc');  // the kernel's short name: 15 bytes on Linux
    assert.ok(Math.abs(self.startTimeMicros / 1000 - Date.now()) < 60000);
    assert.ok(ids.processes.every((r) => r.pid > 0));

    m.send(['processTable', false, V, 'list']);
    const list = await m.next();
    assert.equal(list.requestId, 'list');
    const pids = list.processes.map((r) => r.pid);
    assert.deepEqual(pids, [...pids].sort((a, b) => a - b));
    assert.ok(!pids.includes(0));
    const me = list.processes.find((r) => r.pid === process.pid);
    assert.deepEqual(Object.keys(me), ['pid', 'ppid', 'name']);
    assert.equal(me.ppid, process.ppid);
  } finally {
    m.kill();
  }
});

test('end of input: queued commands are carried out, then a clean exit', async () => {
  const m = new Monitor();
  try {
    await m.next();
    m.send({ version: V, type: 'configure', rootPid: process.pid, sampleIntervalMs: 0 });
    m.send({ version: V, type: 'sampleNow', requestId: 'a' });
    m.send({ version: V, type: 'processTable', requestId: 'b' });
    m.child.stdin.end('{"version":3,"type":"readHistory","requestId":"c","windowMs":60000}');
    assert.equal((await m.next()).requestId, 'a');
    assert.equal((await m.next()).requestId, 'b');
    const chunk = await m.next();
    assert.equal(chunk.requestId, 'c');
    assert.equal(chunk.snapshots.length, 1);
    assert.equal(await m.exitStatus(), 0);
    assert.equal(await m.nextRaw(), null);
  } finally {
    m.kill();
  }
});

test('invalid UTF-8 ends the reader after one error; earlier commands still run', async () => {
  const m = new Monitor();
  try {
    await m.next();
    m.child.stdin.write('{"version":3,"type":"processTable","requestId":"before"}\n');
    m.child.stdin.write(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
    m.child.stdin.write('{"version":3,"type":"processTable","requestId":"after"}\n');
    assert.equal((await m.next()).requestId, 'before');
    assert.deepEqual(await m.next(),
      errorLine('invalid-command', 'failed reading command stream: stream did not contain valid UTF-8', true));
    assert.equal(await m.exitStatus(), 0);
    assert.equal(await m.nextRaw(), null);
  } finally {
    m.kill();
  }
});

test('a closed standard output ends the program with status 1 and an Error line', async () => {
  const m = new Monitor();
  try {
    await m.next();
    m.child.stdout.destroy();
    m.send({ version: V, type: 'configure', rootPid: process.pid, sampleIntervalMs: 0 });
    m.send({ version: V, type: 'sampleNow', requestId: 'lost' });
    assert.equal(await m.exitStatus(), 1);
    assert.match(m.stderr, /^Error: /);
  } finally {
    m.kill();
  }
});

test('the executable exports vx_process_identities', { skip: !existsSync('/usr/bin/nm') }, () => {
  const symbols = execFileSync('nm', ['-D', '--defined-only', monitorPath], { encoding: 'utf8' });
  assert.match(symbols, / T vx_process_identities$/m);
});
