// Program frames against an independent MessagePack implementation: the frames our writer produces decode
// with @msgpack/msgpack to the records' values (and re-encode to the same bytes, so every integer took its
// shortest form), and requests that library encodes decode with our reader.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { decode, encode } from '@msgpack/msgpack';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const peer = path.join(buildDir, 'quarn', 'service', 'quarn_service_frame_peer');

function splitFrames(bytes) {
  const frames = [];
  for (let at = 0; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    frames.push(bytes.subarray(at + 4, at + 4 + length));
    at += 4 + length;
  }
  return frames;
}

function frame(value) {
  const body = Buffer.isBuffer(value) ? value : Buffer.from(encode(value));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

test('reply and watch frames decode to the records and re-encode byte for byte', () => {
  const run = spawnSync(peer, ['replies'], { timeout: 20000 });
  assert.equal(run.status, 0, run.stderr.toString());
  const bodies = splitFrames(run.stdout);
  const score = [100, 90, 10, 0, 3, -2, 0, -1, 0, 0, 70000, true, 'Exact'];
  const file = ['src/main.rs', 'main.rs', 128, 1234, 1700000000, -5, 200, false];
  const readme = ['README.md', 'README.md', null, 70000, 4102444800, 0, -40000, true];
  const expected = [
    { Files: [[file, readme], [score, score], 2, 52, { Position: [12, -3] }] },
    { Directories: [[['src/', 'src', -130]], [score], 1, 9] },
    { Mixed: [[{ File: file }, { Dir: ['src/', 'src', 7] }], [score, score], 2, 52, 9, { Range: [[1, 2], [3, 4]] }] },
    {
      Grep: [[file], [[0, 3, 4, 17, 'let naïve = 1;', [[4, 10], [11, 12]], 300, true, ['a', 'b'], ['c']]], 10, 52, 40,
        ['index-1', 4294967296], 'unclosed group'],
    },
    { Ready: true },
    { Scanning: false },
    { Progress: [52, true, false, true] },
    'Done',
    { Repository: '/work/repo' },
    { Repository: null },
    { Error: 'Building' },
    { Error: { Invalid: 'malformed frame: missing field `query`' } },
    { Error: { Service: ['protocol', 7, 6] } },
    { Error: { OutsideScope: '/etc' } },
    { Events: [['b.rs', 'Renamed', 'a.rs'], ['c', 'Refs', null]] },
    { Failed: ['scope', '/w', 'gone'] },
  ];
  assert.equal(bodies.length, expected.length);
  bodies.forEach((body, k) => {
    assert.deepEqual(decode(body), expected[k], `frame ${k}`);
    assert.equal(Buffer.compare(Buffer.from(encode(expected[k])), body), 0, `frame ${k} bytes`);
  });
});

test('requests encoded by @msgpack/msgpack decode with our reader', () => {
  const options = [1048576, 100, true, null, 50, 0, false, 2, 3, 'DefinitionOnly', false];
  const requests = [
    { SearchFiles: ['main', 'src/lib.rs', 0, 20, false] },
    { Glob: { pattern: '**/*.rs', limit: 5, offset: 10, exclude_frecency: true } },
    { Grep: ['fn main', 'Regex', true, options] },
    // options as a map keyed by field positions (integer keys, which the library's object encoding cannot
    // express, so the map is put together from encoded parts), the cursor among them
    Buffer.concat([
      Buffer.from([0x81]), encode('MultiGrep'), Buffer.from([0x93]), encode(['a', 'b']), encode(null),
      Buffer.from([0x80 | options.length]),
      ...options.flatMap((v, k) => [encode(k), encode(k === 3 ? ['idx', 7] : v)]),
    ]),
    { WaitReady: { timeout_ms: 10000000 } },
    { Changed: [['a/b.rs', 'ü']] },
    'Close',
    13,
    { SearchFiles: ['x', null, 0, 5] },
  ];
  const run = spawnSync(peer, ['requests'], { input: Buffer.concat(requests.map(frame)), timeout: 20000 });
  assert.equal(run.status, 0, run.stderr.toString());
  const lines = run.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));
  const opts = (cursor) => ({
    max_file_size: 1048576, max_matches_per_file: 100, smart_case: true, cursor, page_size: 50, time_budget_ms: 0,
    enforce_time_budget: false, before_context: 2, after_context: 3, classify_definitions: 2, exclude_frecency: false,
  });
  assert.deepEqual(lines, [
    { kind: 0, payload: { query: 'main', current_file: 'src/lib.rs', offset: 0, limit: 20, exclude_frecency: false } },
    { kind: 3, payload: { pattern: '**/*.rs', current_file: null, offset: 10, limit: 5, exclude_frecency: true } },
    { kind: 4, payload: { query: 'fn main', mode: 1, ai_syntax: true, options: opts(null) } },
    { kind: 5, payload: { patterns: ['a', 'b'], constraints: null, options: opts({ index: 'idx', offset: 7 }) } },
    { kind: 6, payload: { timeout_ms: 10000000 } },
    { kind: 11, payload: { paths: ['a/b.rs', 'ü'] } },
    { kind: 12 },
    { error: 'malformed frame: invalid value: integer `13`, expected variant index 0 <= i < 13' },
    { error: 'malformed frame: invalid length 4, expected struct SearchRequest with 5 elements' },
  ]);
});
