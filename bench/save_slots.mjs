// Round trip of one save slot through the real web-view bridge: the page of
// the real program under a virtual display calls sfSave, then sfLoad, and the
// time between the first call and the load's answer is printed.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/save_slots.mjs
import { rmSync } from 'node:fs';
import * as h from '../tests/desktop/harness.mjs';

const ASCII = 'abcdefghij';
// Non-ASCII text reaches the page escaped (\uXXXX), six bytes a character.
const POLISH = 'zażółć gęślą jaźń ';
// Name, size in characters, repeated text.
const CASES = [
  ['1 KB', 1 << 10, ASCII],
  ['1 MB', 1 << 20, ASCII],
  ['64 MB', 64 << 20, ASCII],
  ['1 KB', 1 << 10, POLISH],
  ['1 MB', 1 << 20, POLISH],
];
const ROUNDS = 3;

// Runs in the page: saves a slot of size characters, loads it back, checks it and
// leaves the milliseconds taken in window.__bench.
function roundTripScript(size, text) {
  return `(() => {
    window.__bench = null;
    const unit = ${JSON.stringify(text)};
    const data = unit.repeat(Math.ceil(${size} / unit.length)).slice(0, ${size});
    // Started from a timer so that this evaluation is answered before the
    // host's UI thread gets busy with the call.
    setTimeout(() => {
      const start = performance.now();
      sfSave({ ID: 'bench', Data: data })
        .then(() => sfLoad({ ID: 'bench' }))
        .then((r) => { window.__bench = r.data === data ? performance.now() - start : 'mismatch'; },
              (e) => { window.__bench = 'rejected: ' + e; });
    }, 0);
  })()`;
}

async function roundTrip(page, size, text) {
  await page.evaluate(roundTripScript(size, text));
  const ms = await h.waitFor(() => page.evaluate('window.__bench'), 'the round trip', 300000, 20);
  if (typeof ms !== 'number') throw new Error(`round trip of ${size} characters: ${ms}`);
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const x = await h.startDisplay();
const config = h.tempDir('stonefold-bench-');
const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
try {
  await h.findWindow(x);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  console.log(`save slot round trip (sfSave then sfLoad), median of ${ROUNDS}:`);
  for (const [name, size, text] of CASES) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) times.push(await roundTrip(page, size, text));
    const kind = text === ASCII ? 'ASCII' : 'Polish';
    console.log(`  ${name.padStart(5)} ${kind.padEnd(6)} ${median(times).toFixed(1).padStart(8)} ms  (${times.map((t) => t.toFixed(1)).join(', ')})`);
  }
  page.close();
  await h.closeWindow(x);
  await host.exited;
} finally {
  host.kill();
  await x.stop();
  rmSync(config, { recursive: true, force: true });
}
