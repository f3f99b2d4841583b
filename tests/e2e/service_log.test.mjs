// End-to-end test of what a client's texts leave in the shared service's log: huge tool arguments, in
// failed and in successful calls, are quoted as a short excerpt with their length.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GREP_FILES, connectTools, scratchProject } from './lib/quarn_mcp.mjs';
import { until } from './lib/until.mjs';

// Every line of the run files in the project's log directory.
function logLines(fx) {
  const dir = path.join(fx.dir, 'state', 'quarn');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((n) => /^quarn_mcp\+\d+\+\d+\.log$/.test(n))
    .flatMap((n) => fs.readFileSync(path.join(dir, n), 'utf8').split('\n'));
}

test('huge client texts leave short log lines that give their length', async (t) => {
  const fx = scratchProject(t, 'quarn-log-e2e-', GREP_FILES);
  const call = await connectTools(t, fx);
  const huge = 'x'.repeat(2_000_000);

  // A wrong argument: the error answer repeats it in full, the log line must not.
  const failed = await call('find_files', { query: 'parse', maxResults: huge });
  assert.equal(failed.code, -32602);
  assert.ok(failed.message.startsWith('failed to deserialize parameters: invalid type: string "xxx'),
    failed.message.slice(0, 100));
  assert.ok(failed.message.length > huge.length);
  // A query that is logged with the search, and a pattern that is logged when it does not compile.
  await call('find_files', { query: `q${huge}` });
  await call('grep', { query: `(${huge}`, mode: 'regex' });

  // Each call's line, and how it must quote the client's text.
  const wanted = [
    ['quarn_mcp::service: response error', / WARN .* error=".*\u2026 \(\d{7} bytes\)"$/],
    ['Fuzzy search completed query="qxxx', / INFO .* query="qx+\u2026 \(2000001 bytes\)" /],
    ['Regex compilation failed for (xxx', / WARN .*for \(x+\u2026 \(2000001 bytes\)\. Error /],
  ];
  const found = await until(() => {
    const lines = logLines(fx);
    const hits = wanted.map(([marker]) => lines.find((l) => l.includes(marker)));
    return hits.every(Boolean) && { lines, hits };
  }, 'the log lines of the three calls');
  found.hits.forEach((line, i) => {
    assert.ok(line.length < 1000, `${line.length} bytes: ${line.slice(0, 300)}`);
    assert.match(line, wanted[i][1]);
  });
  const longest = Math.max(...found.lines.map((l) => l.length));
  assert.ok(longest < 4000, `a log line of ${longest} bytes`);
});
