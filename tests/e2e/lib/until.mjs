// Polls a condition that no event announces (a file appearing, a process ending, a status line): resolves
// with the first truthy value of `pred()` (which may be async), re-checked every 20 ms. The deadline only
// reports a failure; it never decides an outcome.
export async function until(pred, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
