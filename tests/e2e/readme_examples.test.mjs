// The README's examples, run as a newcomer would run them, in its order and with a fresh HOME: every fenced
// block is checked, and a block of a kind this test does not know fails it.
//
// - `sh`: the set-up, exactly `./scripts/run <dir>` and `./scripts/test` (not run here: they build and test
//   everything; only that both scripts exist and are executable).
// - `console`: `$ command` lines (a command whose single quotes are still open goes on over the next lines),
//   each run by bash in the repository's folder, must exit 0; the plain lines after one are its output
//   (standard output, then standard error; "…" stands for any text). A command followed by `>` and `<` lines
//   is a program that stays up: `>` lines go to its standard input, each `<` line is awaited on its standard
//   output, and `$` lines between them run meanwhile; at the end of the block its input is closed and it
//   must exit 0.
// - `json`: the MCP client configuration; the client of this test is started with exactly its command and
//   arguments.
// - `text`: tool calls through that client, `> tool {arguments}` and the answer's text; a cursor id in the
//   arguments stands for the cursor of the answer before.
// In every example "/home/you" is the home directory and "build/release" the build tree under test.
// The option table must list every option and variable of `quarn-mcp --help`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { until } from './lib/until.mjs';

const sourceDir = process.env.QUARN_SOURCE_DIR ?? path.resolve('.');
const buildDir = path.resolve(process.env.QUARN_BUILD_DIR ?? path.join(sourceDir, 'build/release'));
const readme = fs.readFileSync(path.join(sourceDir, 'README.md'), 'utf8');
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;
const WAIT_MS = 20000;

// The fenced blocks of a Markdown text: { lang, lines, at (line number of the fence) }.
function fencedBlocks(text) {
  const blocks = [];
  let open = null;
  text.split('\n').forEach((line, i) => {
    const fence = /^```(\S*)\s*$/.exec(line);
    if (open && line === '```') {
      blocks.push(open);
      open = null;
    } else if (open) {
      open.lines.push(line);
    } else if (fence) {
      open = { lang: fence[1], lines: [], at: i + 1 };
    }
  });
  assert.equal(open, null, 'an unclosed code block');
  return blocks;
}

// An expected line as a whole-line pattern: "…" matches any text.
const pattern = (line) => new RegExp(`^${line.split('…').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`, 's');
const matchLines = (actual, expected, what) => {
  const got = actual.replace(/\s+$/, '').split('\n');
  assert.equal(got.length, expected.length, `${what}: got\n${actual}`);
  expected.forEach((e, i) => assert.match(got[i], pattern(e), `${what}, line ${i + 1}: got\n${actual}`));
};

// The steps of a console block: { cmd, out: [], io: [{ dir: '>' | '<' | '$', text }] }.
function consoleSteps(lines) {
  const steps = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const last = steps.at(-1);
    if (line.startsWith('$ ')) {
      let cmd = line.slice(2);
      while ((cmd.match(/'/g) ?? []).length % 2 === 1 && i + 1 < lines.length) cmd += `\n${lines[++i]}`;
      if (last?.io.length) last.io.push({ dir: '$', text: cmd });
      else steps.push({ cmd, out: [], io: [] });
    } else if (/^[<>] /.test(line)) {
      assert.ok(last && last.out.length === 0, `"${line}" belongs to no program`);
      last.io.push({ dir: line[0], text: line.slice(2) });
    } else {
      assert.ok(last && last.io.length === 0, `output "${line}" after no command`);
      last.out.push(line);
    }
  }
  return steps;
}

test('every example in the README runs as shown', { timeout: 120000 }, async (t) => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-readme-')));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const env = {
    PATH: `${home}/.local/bin:${process.env.PATH}`, HOME: home, GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  // An instrumented module loads into node only with the sanitizer's run time preloaded.
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const nodeEnv = /^QUARN_SANITIZE:\w+=\S*address/m.test(cache)
    ? { ...env, ASAN_OPTIONS: 'detect_leaks=0', LD_PRELOAD: spawnSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).stdout.trim() }
    : env;
  const local = (text) => text.replaceAll('/home/you', home).replace(/(\.\/)?build\/release/g, buildDir);
  const running = [];
  let client = null;
  t.after(async () => {
    await client?.close().catch(() => {});
    for (const p of running) p.kill('SIGKILL');
    const installed = path.join(home, '.local/bin/quarn-mcp');
    const exe = fs.existsSync(installed) ? installed : path.join(buildDir, 'quarn/mcp/quarn-mcp');
    spawnSync(exe, ['--service-stop'], { env, timeout: 10000 });
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const shell = (cmd, what) => {
    const r = spawnSync('bash', ['-c', local(cmd)], {
      cwd: sourceDir, env: /^node /.test(cmd) ? nodeEnv : env, encoding: 'utf8', timeout: WAIT_MS,
    });
    assert.equal(r.status, 0, `${what}: exit ${r.status} ${r.signal ?? ''}\n${r.stdout}${r.stderr}`);
    return r.stdout + r.stderr;
  };

  async function program(step, what) {
    const child = spawn('bash', ['-c', `exec ${local(step.cmd)}`], { cwd: sourceDir, env, stdio: ['pipe', 'pipe', 'inherit'] });
    running.push(child);
    const exited = once(child, 'exit');
    const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    for (const { dir: d, text } of step.io) {
      if (d === '>') child.stdin.write(`${local(text)}\n`);
      else if (d === '$') shell(text, `${what}: ${text}`);
      else {
        let timer;
        const next = await Promise.race([
          lines.next(),
          new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no "${text}"`)), WAIT_MS); }),
        ]);
        clearTimeout(timer);
        assert.ok(!next.done, `${what}: output ended before "${text}"`);
        assert.match(next.value, pattern(local(text)), what);
      }
    }
    child.stdin.end();
    const [code] = await exited;
    assert.equal(code, 0, `${what}: exit status`);
  }

  let cursor = null;
  let setUpBlocks = 0;
  for (const block of fencedBlocks(readme)) {
    const what = `README.md:${block.at}`;
    if (block.lang === 'sh') {
      setUpBlocks++;
      const commands = block.lines.map((l) => l.replace(/\s+#.*$/, '').trim()).filter(Boolean);
      assert.deepEqual(commands, ['./scripts/run <dir>', './scripts/test'], what);
      for (const s of ['scripts/run', 'scripts/test']) fs.accessSync(path.join(sourceDir, s), fs.constants.X_OK);
    } else if (block.lang === 'console') {
      for (const step of consoleSteps(block.lines)) {
        if (step.io.length) {
          await program(step, `${what}: ${step.cmd}`);
        } else {
          const out = shell(step.cmd, `${what}: ${step.cmd}`);
          if (step.out.length) matchLines(out, step.out.map(local), `${what}: ${step.cmd}`);
        }
      }
    } else if (block.lang === 'json') {
      const server = Object.values(JSON.parse(local(block.lines.join('\n'))).mcpServers)[0];
      const transport = new StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'inherit' });
      client = new Client({ name: 'readme', version: '1' });
      await client.connect(transport);
    } else if (block.lang === 'text') {
      assert.ok(client, `${what}: tool calls before the client configuration`);
      const calls = [];
      for (const line of block.lines) {
        const call = /^> (\w+) (\{.*\})$/.exec(line);
        if (call) calls.push({ name: call[1], args: call[2], answer: [] });
        else calls.at(-1).answer.push(line);
      }
      for (const call of calls) {
        const args = JSON.parse(cursor ? call.args.replace(UUID, cursor) : call.args);
        const expected = call.answer.join('\n').replace(UUID, '<id>').trimEnd();
        let text = '';
        const answer = async () => {
          const result = await client.callTool({ name: call.name, arguments: args });
          text = result.content.map((c) => c.text).join('\n');
          return text.replace(UUID, '<id>').trimEnd() === expected;
        };
        // A new index's git status arrives shortly after the index is ready, and no event announces it:
        // an answer that differs is asked again until it matches or the wait ends.
        await until(answer, 'the answer', WAIT_MS).catch(() => {});
        cursor = /cursor: (\S+)/.exec(text)?.[1] ?? null;
        assert.equal(text.replace(UUID, '<id>').trimEnd(), expected, `${what}: ${call.name} ${call.args}`);
      }
    } else {
      assert.fail(`${what}: a \`\`\`${block.lang} block this test does not check`);
    }
  }
  assert.equal(setUpBlocks, 1, 'one set-up block');
});

test('the README lists every option and variable of --help', () => {
  const help = spawnSync(path.join(buildDir, 'quarn/mcp/quarn-mcp'), ['--help'], { encoding: 'utf8' }).stdout;
  const table = readme.split('\n').filter((l) => l.startsWith('| `'));
  const rowOf = (option) => table.find((row) => row.startsWith(`| \`${option}`) || row.includes(`\`${option}\``));
  const options = [...help.matchAll(/^ {2}(?: {4}|-\w, )(--[\w-]+)/gm)].map((m) => m[1]);
  assert.ok(options.length > 20, help);
  for (const option of options) assert.ok(rowOf(option), `${option} has no row`);
  for (const [, option, env] of help.matchAll(/^ {6}(--[\w-]+)[^\n]*\n[^\n]*\n\s+\[env: (\w+)=\]/gm)) {
    assert.ok(rowOf(option).includes(`\`${env}\``), `${option}'s row names ${env}`);
  }
});
