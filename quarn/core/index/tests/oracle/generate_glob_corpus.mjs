// Regenerates glob_corpus.tsv: the answers of picomatch (used only as an oracle, never shipped) for the
// common glob forms over a generated set of relative paths. Run from a folder where picomatch is installed:
//   npm install picomatch@4.0.7 && node <this file> > glob_corpus.tsv
// Options mirror the index's choices: a leading dot is not special (dot: true) and a pattern without "/"
// matches the last path component (basename: true, for patterns without "/" only).
import { createRequire } from 'node:module';
const require = createRequire(process.cwd() + '/');
const picomatch = require('picomatch');

const patterns = [
  '*.rs', '*.md', 'main.rs', '*_test.*', '?.rs', '[ab].rs', '[^a]*.rs', '[a-c]*', '{a,b}.rs', '*.{rs,ts}',
  '**/test/*.rs', '**/*.rs', 'src/*.rs', 'src/**/*.rs', 'src/{a,b}/*.rs', 'src/**', '**/src/**', 'docs/*.md',
  '*/*.rs', 'src/?/*.rs', 'lib/**/mod.rs', '**/mod.rs', 'a*b*c', '*a*a*b', '{src,lib}/**/*.{rs,md}', '.github/**',
  '**/.env', '*.txt', 'test/**/a*', '**/x/**/*.ts', 'src/*/*', '[st]*/**/*.rs',
];

const dirs = ['src', 'lib', 'test', 'docs', 'a', 'b', 'x', '.github', 'node_modules'];
const names = ['a.rs', 'b.rs', 'main.rs', 'mod.rs', 'README.md', 'a_test.go', 'x.ts', 'ab.rs', 'c.txt', '.env',
  'abc', 'aXbYc', 'aab', 'c.rs'];

// Small deterministic generator (xorshift32), so the corpus is reproducible.
let state = 0x2545f491;
const next = () => { state ^= state << 13; state >>>= 0; state ^= state >>> 17; state ^= state << 5; state >>>= 0; return state; };

const paths = new Set();
for (const n of names) paths.add(n);
for (const d of dirs) for (const n of names) paths.add(`${d}/${n}`);
while (paths.size < 320) {
  const depth = 2 + (next() % 3);
  const parts = [];
  for (let i = 0; i < depth; i++) parts.push(dirs[next() % dirs.length]);
  parts.push(names[next() % names.length]);
  paths.add(parts.join('/'));
}

const out = [];
for (const p of patterns) {
  // picomatch applies its basename option to slash patterns too, so it is given only where it is meant.
  const isMatch = picomatch(p, p.includes('/') ? { dot: true } : { dot: true, basename: true });
  for (const path of paths) out.push(`${p}\t${path}\t${isMatch(path) ? 1 : 0}`);
}
process.stdout.write(out.join('\n') + '\n');
