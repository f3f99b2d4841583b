// The real quarn-mcp (front end and shared service) over a scratch git repository, spoken to by the npm MCP
// SDK's client, or a shared service started on its own for peers that speak its socket protocol. Each project
// has its own HOME, state and service directory; its service is stopped and its tree removed after the test.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { until } from './until.mjs';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
export const quarnMcp = path.join(buildDir, 'quarn', 'mcp', 'quarn-mcp');

// Writes `files` ({ relative path: text }) into a fresh git repository (no commit) named "fx" in a temporary
// directory whose name starts with `prefix`; `mtime`, when given, is set on every file written.
export function scratchProject(t, prefix, files, { mtime } = {}) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const project = path.join(dir, 'fx');
  writeFiles(project, files, mtime);
  const env = {
    PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_STATE_HOME: path.join(dir, 'state'),
    QUARN_MCP_SERVICE_DIR: path.join(dir, 'sd'), GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
  };
  fs.mkdirSync(env.HOME);
  assert.equal(spawnSync('git', ['init', '-q', project], { env }).status, 0);
  t.after(() => {
    spawnSync(quarnMcp, ['--service-stop'], { env, timeout: 10000 });
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { dir, project, env };
}

// A `quarn-mcp --service` of its own (no idle timeout) on a fresh temporary directory whose name starts with
// `prefix`: `files` ({ relative path: text }) are written into its "project" folder, the service gets a HOME,
// state and service directory there. Resolves once the endpoint file can be read, with { dir, project,
// serviceDir, endpoint, env, child }; the service's standard error is printed after the test when
// DEBUG_SERVICE is set. The service is killed and the tree removed after the test.
export async function startService(t, prefix, files) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const serviceDir = path.join(dir, 'sd');
  const project = path.join(dir, 'project');
  writeFiles(project, files);
  const env = { PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_STATE_HOME: path.join(dir, 'state') };
  fs.mkdirSync(env.HOME);
  const child = spawn(quarnMcp, ['--service', '--service-dir', serviceDir, '--idle-timeout-secs', '0'], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  t.after(() => {
    if (process.env.DEBUG_SERVICE) console.error(stderr);
    child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const endpoint = await until(() => {
    const name = fs.existsSync(serviceDir) && fs.readdirSync(serviceDir).find((n) => /^endpoint-.*\.json$/.test(n));
    if (!name) return null;
    try { return JSON.parse(fs.readFileSync(path.join(serviceDir, name), 'utf8')); } catch { return null; }
  }, `the service's endpoint file (${stderr})`);
  return { dir, project, serviceDir, endpoint, env, child };
}

// Writes `files` ({ relative path: text }) below `root`, creating folders; `mtime`, when given, is set on
// every file written.
function writeFiles(root, files, mtime) {
  for (const [f, text] of Object.entries(files)) {
    const p = path.join(root, f);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
    if (mtime) fs.utimesSync(p, mtime, mtime);
  }
}

// An SDK client connected through a quarn-mcp front end started on `fx.project` with `fx.env` (`extra`
// command-line arguments before the project); closed after the test.
export async function connectClient(t, fx, extra = []) {
  const transport = new StdioClientTransport({
    command: quarnMcp, args: [...extra, fx.project], env: fx.env, stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e', version: '1' });
  await client.connect(transport);
  t.after(() => client.close().catch(() => {}));
  return client;
}

// `call(name, args)` on a client connected as above: the answer's one text, or a protocol error as
// { code, message } with the SDK's "MCP error N: " prefix taken off.
export async function connectTools(t, fx) {
  const client = await connectClient(t, fx);
  return async (name, args) => {
    try {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.content.length, 1);
      return r.content[0].text;
    } catch (e) {
      return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
    }
  };
}

// The small project the grep and multi_grep tests search.
export const GREP_FILES = {
  'src/lib.rs': 'pub fn parse_config() {\n    let c = load();\n}\n',
  'src/main.rs': 'fn main() {\n    parse_config();\n    load();\n}\n',
  'notes.md': 'parse_config and load\n',
};
