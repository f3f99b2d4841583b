// End-to-end tests of the MCP session over pipes: the real session code in quarn_mcp_session_probe, with
// fake tool bodies whose latency the query controls ("sleep:N", "until-cancelled:N", "until-released:PATH", "throw").
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JsonLinesChild } from './lib/jsonl_child.mjs';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const probe = path.join(buildDir, 'quarn', 'mcp', 'server', 'quarn_mcp_session_probe');

const PARSE_ERROR = '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}';
const INSTRUCTIONS = readFileSync(path.join(here, 'fixtures', 'mcp_instructions.txt'), 'utf8');
const TOOLS_LIST = readFileSync(path.join(here, 'fixtures', 'mcp_tools_list.golden.json'), 'utf8').trimEnd();

function init(id = 1, version = '2025-06-18') {
  return JSON.stringify({
    jsonrpc: '2.0', id, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
  });
}
const call = (id, name, args, extra = {}) =>
  JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args, ...extra } });
const req = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
const cancel = (id) => JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id } });

// One probe process; lines out, lines in, stderr body events with their arrival times.
class Session extends JsonLinesChild {
  constructor(t, args = []) {
    super(probe, args, { deadlineMs: 120000 }); // a failure bound only; megabyte lines are slow on a loaded machine
    this.exited = this.closed.then(({ code }) => code);
    t.after(() => this.child.kill('SIGKILL'));
  }
  get lines() { return this.out; }
  get stderr() { return this.errText; }
  raw(bytes) { this.child.stdin.write(bytes); }
  end() { this.child.stdin.end(); }
  nth(n) { return this.until(() => this.lines[n]?.text, `line ${n}`); }
  answer(id) {
    return this.until(() => {
      const l = this.lines.find((x) => JSON.parse(x.text).id === id);
      return l && { ...l, json: JSON.parse(l.text) };
    }, `answer ${id}`);
  }
  bodyEvent(kind, query) {
    return this.until(() => {
      const m = this.stderr.match(new RegExp(`^body-${kind} ${query.replace(/[:.]/g, '\\$&')} (\\d+)$`, 'm'));
      return m ? Number(m[1]) : undefined;
    }, `body-${kind} ${query}`);
  }
  hasBody(kind, query) { return new RegExp(`^body-${kind} ${query} `, 'm').test(this.stderr); }
}

async function initialized(t, args) {
  const s = new Session(t, args);
  s.send(init(0));
  await s.answer(0);
  s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  return s;
}

test('probes before initialize are answered; the handshake negotiates the version', async (t) => {
  const s = new Session(t);
  s.send(req(1, 'ping'), req(2, 'tools/list'), req(3, 'x/custom'), init(4));
  assert.equal(await s.nth(0), '{"jsonrpc":"2.0","id":1,"result":{}}');
  assert.equal(await s.nth(1), '{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"tools/list is not supported before initialize; this server uses the initialize handshake"}}');
  assert.equal(await s.nth(2), '{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"x/custom is not supported before initialize; this server uses the initialize handshake"}}');
  const result = JSON.parse(await s.nth(3)).result;
  assert.deepEqual(Object.keys(result), ['protocolVersion', 'capabilities', 'serverInfo', 'instructions']);
  assert.equal(result.protocolVersion, '2025-06-18');
  assert.deepEqual(result.serverInfo, { name: 'quarn', version: '1.1.0+quarn-0.11.0' });
  assert.deepEqual(result.capabilities, { tools: {} });
  assert.equal(result.instructions, INSTRUCTIONS);
  s.send(init(5, '2099-01-01'));
  assert.equal((await s.answer(5)).json.result.protocolVersion, '2025-11-25', 'a later initialize answers the server version');

  for (const [asked, answered] of [['2099-01-01', '2025-11-25'], ['1', '1'], ['2025-11-25', '2025-11-25']]) {
    const other = new Session(t);
    other.send(init(1, asked));
    assert.equal((await other.answer(1)).json.result.protocolVersion, answered, asked);
  }
});

test('line handling: parse errors without id, the drop rule, CR, BOM, invalid UTF-8, last line without LF', async (t) => {
  const s = new Session(t);
  s.send('hello', '{"jsonrpc":"2.0","method":"x/custom"}', '{"jsonrpc":"2.0","method":"ping"}', '', '\r',
    '{"jsonrpc":"2.0","method":"notifications/bogus","params":5}', '{"jsonrpc":"2.0","id":1,"method":"ping"}\r',
    '\uFEFF{"jsonrpc":"2.0","id":2,"method":"ping"}');
  s.raw(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
  s.raw('{"jsonrpc":"2.0","id":3,"method":"ping"}');
  s.end();
  const want = [PARSE_ERROR, PARSE_ERROR, '{"jsonrpc":"2.0","id":1,"result":{}}', '{"jsonrpc":"2.0","id":2,"result":{}}',
    PARSE_ERROR, '{"jsonrpc":"2.0","id":3,"result":{}}'];
  for (let i = 0; i < want.length; i++) assert.equal(await s.nth(i), want[i], `line ${i}`);
  await s.exited;
  assert.equal(s.lines.length, want.length);
  assert.match(s.stderr, /session start failed: connection closed: initialize request/);
});

test('a notification before initialize ends the session start', async (t) => {
  const s = new Session(t);
  s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  assert.equal(await s.exited, 1);
  assert.match(s.stderr, /expect initialized request, but received: \{"jsonrpc":"2.0","method":"notifications\/initialized"\}/);
});

test('a line of several megabytes is decoded whole; an endless line is capped', async (t) => {
  const s = await initialized(t);
  const big = 'x'.repeat(6 << 20);
  s.send(JSON.stringify({ jsonrpc: '2.0', id: big, method: 'ping' }));
  assert.equal((await s.answer(big)).text.length, big.length + 37);
  // 200 MiB without a line feed: skipped with one parse error, memory stays bounded.
  const chunk = Buffer.alloc(1 << 20, 0x61);
  for (let i = 0; i < 200; i++) {
    if (!s.child.stdin.write(chunk)) await new Promise((resolve) => s.child.stdin.once('drain', resolve));
  }
  s.send('', req(9, 'ping'));
  await s.answer(9);
  assert.equal(s.lines.filter((l) => l.text === PARSE_ERROR).length, 1);
  const status = readFileSync(`/proc/${s.child.pid}/status`, 'utf8');
  const peakKiB = Number(status.match(/VmHWM:\s+(\d+)/)[1]);
  assert.ok(peakKiB < 400 * 1024, `peak resident ${peakKiB} KiB`);
});

test('tools/list is byte-equal to the golden line and every schema compiles under ajv 2020-12', async (t) => {
  const s = await initialized(t);
  s.send(req(2, 'tools/list', { cursor: 'ignored' }));
  const line = (await s.answer(2)).text;
  assert.equal(line, TOOLS_LIST);
  const tools = JSON.parse(line).result.tools;
  assert.deepEqual(tools.map((x) => x.name), ['find_files', 'grep', 'multi_grep']);
  assert.deepEqual(tools.map((x) => Buffer.byteLength(x.description)), [192, 204, 227]);
  assert.deepEqual(tools.map((x) => Object.keys(x.inputSchema.properties).length), [9, 15, 7]);
  for (const tool of tools) assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, openWorldHint: false });

  const ajv = new Ajv2020({ strict: true, allErrors: true, formats: { double: true } });
  const samples = {
    find_files: [[{ query: 'main' }, true], [{ query: 'x', mode: 'glob', maxResults: 20, hidden: null, paths: ['src'] }, true],
      [{ query: 'x', filters: ['a'], cursor: null }, true], [{}, false], [{ query: 'x', mode: 'Glob' }, false],
      [{ query: 'x', maxResults: '20' }, false]],
    grep: [[{ query: 'fn main' }, true], [{ query: 'x', mode: 'literal', case: 'insensitive', context: 0, definitions_only: true }, true],
      [{ query: 'x', definitions_only: null }, false], [{ query: 'x', case: 'loud' }, false]],
    multi_grep: [[{ patterns: ['main', 'src'] }, true], [{ patterns: ['a'], constraints: 'src/', maxResults: 5 }, true],
      [{ patterns: [1] }, false], [{}, false]],
  };
  for (const tool of tools) {
    const validate = ajv.compile(tool.inputSchema);
    for (const [args, ok] of samples[tool.name]) assert.equal(validate(args), ok, `${tool.name} ${JSON.stringify(args)}`);
  }
  s.send(req(3, 'tools/list'));
  assert.equal((await s.answer(3)).text.replace('"id":3', '"id":2'), TOOLS_LIST, 'same bytes on a second list');
});

test('fixed answers, routing errors and argument decoding errors', async (t) => {
  const s = await initialized(t);
  const d = (m) => `failed to deserialize parameters: ${m}`;
  const cases = [
    [req(10, 'resources/read', { uri: 'x' }), { error: { code: -32601, message: 'resources/read' } }],
    [req(11, 'completion/complete', { ref: {}, argument: {} }), { result: { completion: { values: [] } } }],
    [req(12, 'prompts/list'), { result: { prompts: [] } }],
    [req(13, 'resources/templates/list'), { result: { resourceTemplates: [] } }],
    [req(14, 'resources/list'), { result: { resources: [] } }],
    [req(15, 'logging/setLevel', { level: 'info' }), { error: { code: -32601, message: 'logging/setLevel' } }],
    [req(16, 'x/custom'), { error: { code: -32601, message: 'x/custom' } }],
    [req(17, 'ping'), { result: {} }],
    [call(20, 'nope', {}), { error: { code: -32602, message: 'tool not found' } }],
    [call(21, 'nope', {}, { task: {} }), { error: { code: -32603, message: 'Task processing not implemented' } }],
    [call(22, 'grep', { query: 'x' }, { task: {} }), { error: { code: -32602, message: 'Tool does not support task-based invocation' } }],
    [call(30, 'find_files', {}), { error: { code: -32602, message: d('missing field `query`') } }],
    [JSON.stringify({ jsonrpc: '2.0', id: 31, method: 'tools/call', params: { name: 'multi_grep' } }), { error: { code: -32602, message: d('missing field `patterns`') } }],
    [call(32, 'find_files', { query: 'a', pattern: 'b' }), { error: { code: -32602, message: d('duplicate field `query`') } }],
    [call(33, 'find_files', { query: 'x', maxResults: '20' }), { error: { code: -32602, message: d('invalid type: string "20", expected f64') } }],
    [call(34, 'find_files', { query: 'x', mode: 'Glob' }), { error: { code: -32602, message: d('unknown variant `Glob`, expected one of `fuzzy`, `glob`, `regex`') } }],
    [call(35, 'find_files', { query: 'x', mode: 1 }), { error: { code: -32602, message: d('invalid type: integer `1`, expected string or map') } }],
    [call(36, 'grep', { query: 'x', definitions_only: null }), { error: { code: -32602, message: d('invalid type: null, expected a boolean') } }],
    [call(37, 'multi_grep', { patterns: null }), { error: { code: -32602, message: d('invalid type: null, expected a string, an array of strings, or a stringified JSON array') } }],
  ];
  s.send(...cases.map(([line]) => line));
  for (const [line, want] of cases) {
    const id = JSON.parse(line).id;
    assert.equal((await s.answer(id)).text, JSON.stringify({ jsonrpc: '2.0', id, ...want }), line);
  }
  const accepted = [
    [call(40, 'find_files', { pattern: 'foo' }), 'find_files FindFilesParams { query: "foo", path: None, scope: SearchScope { paths: None, globs: None, hidden: None }, mode: None, filters: [], max_results: None, cursor: None }'],
    [call(41, 'find_files', { query: 'x', mode: { glob: null } }), 'find_files FindFilesParams { query: "x", path: None, scope: SearchScope { paths: None, globs: None, hidden: None }, mode: Some(Glob), filters: [], max_results: None, cursor: None }'],
    [call(42, 'multi_grep', { patterns: '["main", "src"]', definitions_only: true }), 'multi_grep MultiGrepParams { patterns: ["main", "src"], constraints: None, max_results: None, cursor: None, output_mode: None, context: None, definitions_only: true }'],
  ];
  s.send(...accepted.map(([line]) => line));
  for (const [line, text] of accepted) {
    const a = (await s.answer(JSON.parse(line).id)).json;
    assert.deepEqual(a.result, { content: [{ type: 'text', text }] }, line);
  }
});

test('the npm MCP client lists the tools and calls each one', async (t) => {
  const transport = new StdioClientTransport({ command: probe, args: [], stderr: 'pipe' });
  const client = new Client({ name: 'e2e-client', version: '1.0.0' });
  t.after(() => client.close());
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'quarn');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), ['find_files', 'grep', 'multi_grep']);
  for (const [name, args] of [['find_files', { query: 'main' }], ['grep', { query: 'fn main' }], ['multi_grep', { patterns: ['main'] }]]) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.content[0].type, 'text');
    assert.ok(r.content[0].text.startsWith(`${name} `), r.content[0].text);
  }
  const controller = new AbortController();
  const pending = client.callTool({ name: 'grep', arguments: { query: 'until-cancelled:0' } }, undefined, { signal: controller.signal });
  setTimeout(() => controller.abort(), 50);
  await assert.rejects(pending);
  const after = await client.callTool({ name: 'grep', arguments: { query: 'after' } });
  assert.ok(after.content[0].text.startsWith('grep '));
});

test('cancelled during the search: answered at once; the next search starts after the abandoned one returned', async (t) => {
  const s = await initialized(t);
  // The body ignores cancellation and holds until the test releases it, so the answer surely comes first.
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quarn-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const release = path.join(dir, 'release');
  const held = `until-released:${release}`;
  s.send(call(7, 'grep', { query: held }));
  await s.bodyEvent('start', held);
  s.send(cancel(7), call(8, 'grep', { query: 'next' }));
  const a7 = await s.answer(7);
  assert.deepEqual(a7.json.error, { code: -32603, message: 'Search cancelled' });
  assert.equal(s.hasBody('end', held), false, 'answered before the body stopped');
  assert.equal(s.hasBody('start', 'next'), false, 'the next search waits for the abandoned body');
  writeFileSync(release, '');
  const a8 = await s.answer(8);
  assert.ok(a8.json.result);
  assert.ok(await s.bodyEvent('start', 'next') >= await s.bodyEvent('end', held));
});

test('cancelled while waiting for the search lock: never searches; FIFO order for the others', async (t) => {
  const s = await initialized(t);
  // The first search holds the lock until it is cancelled, so the others are surely waiting.
  s.send(call(10, 'grep', { query: 'until-cancelled:0' }));
  await s.bodyEvent('start', 'until-cancelled:0');
  s.send(call(11, 'grep', { query: 'skipped' }), call(12, 'grep', { query: 'second' }), call(13, 'grep', { query: 'third' }));
  await new Promise((resolve) => setTimeout(resolve, 50));
  s.send(cancel(11));
  assert.deepEqual((await s.answer(11)).json.error, { code: -32603, message: 'Search cancelled' });
  assert.equal(s.lines.some((l) => JSON.parse(l.text).id === 10), false, 'the running search is still running');
  s.send(cancel(10));
  assert.deepEqual((await s.answer(10)).json.error, { code: -32603, message: 'Search cancelled' });
  await s.answer(13);
  assert.equal(s.hasBody('start', 'skipped'), false);
  assert.ok(await s.bodyEvent('start', 'second') < await s.bodyEvent('start', 'third'));
});

test('index wait: cancellation, the wait limit, and readiness later', async (t) => {
  const slow = await initialized(t, ['--index-ready-after-ms', '60000']);
  slow.send(call(20, 'find_files', { query: 'a' }));
  await new Promise((resolve) => setTimeout(resolve, 50));
  slow.send(cancel(20));
  assert.deepEqual((await slow.answer(20)).json.error, { code: -32603, message: 'Search cancelled' });

  const s = await initialized(t, ['--index-ready-after-ms', '2500', '--index-wait-ms', '100']);
  s.send(call(21, 'grep', { query: 'early' }));
  assert.deepEqual((await s.answer(21)).json.error, { code: -32603, message: 'Index is still building; retry shortly' });
  assert.equal(s.hasBody('start', 'early'), false);
  await new Promise((resolve) => setTimeout(resolve, 2500));
  s.send(call(22, 'grep', { query: 'late' }));
  assert.ok((await s.answer(22)).json.result);
});

test('a throwing body answers -32603 and the session goes on; concurrent answers stay whole lines', async (t) => {
  const s = await initialized(t);
  s.send(call(30, 'multi_grep', { patterns: ['throw'] }));
  assert.deepEqual((await s.answer(30)).json.error, { code: -32603, message: 'task panicked with message "fake body failure"' });
  const ids = Array.from({ length: 200 }, (_, i) => 100 + i);
  s.send(...ids.map((id) => (id % 2 ? req(id, 'tools/list') : call(id, 'grep', { query: `q${id}` }))));
  for (const id of ids) await s.answer(id);
  for (const l of s.lines) JSON.parse(l.text);
});

test('end of input: running requests are answered before the probe exits', async (t) => {
  const s = await initialized(t);
  s.send(call(5, 'grep', { query: 'sleep:200' }));
  s.end();
  assert.ok((await s.answer(5)).json.result);
  assert.equal(await s.exited, 0);
});

test('end of input from a client that is gone: running and waiting calls are cancelled, the probe exits', async (t) => {
  const s = await initialized(t);
  s.send(call(6, 'grep', { query: 'until-cancelled:0' }), call(7, 'grep', { query: 'never' }));
  await s.bodyEvent('start', 'until-cancelled:0');
  // Nobody reads the answers any more, and nothing more is asked.
  s.child.stdout.destroy();
  s.end();
  assert.equal(await s.waitExit(), 0);
  assert.ok(s.hasBody('end', 'until-cancelled:0'), 'the running search saw its cancellation');
  assert.equal(s.hasBody('start', 'never'), false, 'the waiting call never searched');
});

test('answers waiting for a client that does not read pause reading at the bound, and all arrive later', async (t) => {
  const s = await initialized(t, ['--max-unwritten-bytes', String(1 << 20)]);
  const readSoFar = () => Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${s.child.pid}/io`, 'utf8'))[1]);
  s.child.stdout.pause();
  const before = readSoFar();
  const ids = Array.from({ length: 40 }, (_, i) => `${i}:${'p'.repeat(1 << 20)}`);
  s.send(...ids.map((id) => req(id, 'ping')));
  // The probe reads until about a megabyte of answers waits, then stops.
  let last = -1;
  for (const deadline = Date.now() + 120000; ;) {
    await new Promise((resolve) => setTimeout(resolve, 200));
    const now = readSoFar();
    if (now === last) break;
    assert.ok(Date.now() < deadline, 'the probe kept reading');
    last = now;
  }
  assert.ok(last - before < 8 << 20, `read ${last - before} bytes while nobody took the answers`);
  s.child.stdout.resume();
  await s.until(() => s.lines.length > ids.length, 'every answer');
  const answered = s.lines.slice(1).map((l) => JSON.parse(l.text));
  assert.deepEqual(answered.map((m) => m.id), ids);
  assert.ok(answered.every((m) => Object.keys(m.result).length === 0));
});
