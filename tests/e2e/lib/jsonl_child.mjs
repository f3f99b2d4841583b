// A child process spoken to in JSON lines: requests written to its standard input, one line each; its
// standard output and standard error collected as they arrive. Every wait is for a condition on what has
// arrived, re-checked on each new line, stderr chunk, end of output and exit, and bounded by a deadline that
// only reports a failure (it never decides an outcome).
import { spawn } from 'node:child_process';

export class JsonLinesChild {
  // `options`: `spawn` (extra spawn options), `deadlineMs` (default bound of `until`), `onLine(text)`
  // (called for each stdout line before waiters are woken).
  constructor(command, args = [], options = {}) {
    this.deadlineMs = options.deadlineMs ?? 20000;
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...(options.spawn ?? {}) });
    this.out = []; // stdout lines: { text, at } (at: performance.now() on arrival)
    this.errText = ''; // stderr as one string
    this.errLines = []; // stderr as complete lines
    this.outEnded = false;
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.closed = new Promise((resolve) => this.child.on('close', (code, signal) => resolve({ code, signal })));
    this.child.on('exit', () => this.wake());
    // Requests written after the program ended (a test of shutdown) may meet a closed pipe.
    this.child.stdin.on('error', () => {});

    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const text = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        this.out.push({ text, at: performance.now() });
        options.onLine?.(text);
      }
      this.wake();
    });
    this.child.stdout.on('end', () => {
      this.outEnded = true;
      this.wake();
    });
    let errPending = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.errText += chunk;
      errPending += chunk;
      let nl;
      while ((nl = errPending.indexOf('\n')) >= 0) {
        this.errLines.push(errPending.slice(0, nl));
        errPending = errPending.slice(nl + 1);
      }
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Writes one line per argument; an object is written as its JSON text.
  send(...items) {
    this.child.stdin.write(items.map((x) => (typeof x === 'string' ? x : JSON.stringify(x)) + '\n').join(''));
  }

  // Resolves with the first value of `check()` that is neither undefined nor false.
  until(check, what, ms = this.deadlineMs) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== poll);
        reject(new Error(`timed out waiting for ${what}\nstdout: ${this.out.map((l) => l.text).join('\n')}\nstderr: ${this.errText}`));
      }, ms);
      const poll = () => {
        let v;
        try {
          v = check();
        } catch (e) {
          clearTimeout(timer);
          reject(e);
          return;
        }
        if (v !== undefined && v !== false) {
          clearTimeout(timer);
          resolve(v);
        } else {
          this.waiters.push(poll);
        }
      };
      poll();
    });
  }

  // The exit of the process ({ code, signal }), bounded like `until`.
  waitExit(ms = this.deadlineMs) {
    let timer;
    return Promise.race([
      this.exited,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the child did not exit\nstderr: ${this.errText}`)), ms);
      }),
    ]).finally(() => clearTimeout(timer));
  }

  kill(signal = 'SIGKILL') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
  }
}
