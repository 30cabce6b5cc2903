// Round trip of one save slot through the real web-view bridge: the page of
// the real program under a virtual display calls sfSave, then sfLoad, and the
// time from the first call to each answer is printed.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/save_slots.mjs
//
// BASELINE_PROGRAM=path/to/an/earlier/stonefold-lite measures that program
// first, in the same run, as an anchor: the figures of this shared machine
// move with its load.
import { spawnSync } from 'node:child_process';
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
const ROUNDS = 5;

// Runs in the page: saves a slot of size characters, loads it back, checks it
// and leaves in window.__bench the milliseconds until the save's answer and
// until the load's.
function roundTripScript(size, text) {
  return `(() => {
    window.__bench = null;
    const unit = ${JSON.stringify(text)};
    const data = unit.repeat(Math.ceil(${size} / unit.length)).slice(0, ${size});
    // Started from a timer so that this evaluation is answered before the
    // host gets busy with the call.
    setTimeout(() => {
      const start = performance.now();
      let saved;
      sfSave({ ID: 'bench', Data: data })
        .then(() => { saved = performance.now() - start; return sfLoad({ ID: 'bench' }); })
        .then((r) => { window.__bench = r.data === data ? [saved, performance.now() - start] : 'mismatch'; },
              (e) => { window.__bench = 'rejected: ' + e; });
    }, 0);
  })()`;
}

async function roundTrip(page, size, text) {
  await page.evaluate(roundTripScript(size, text));
  const times = await h.waitFor(() => page.evaluate('window.__bench'), 'the round trip', 300000, 20);
  if (typeof times === 'string') throw new Error(`round trip of ${size} characters: ${times}`);
  return times;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (t) => t.toFixed(1).padStart(8);

async function measure(label) {
  const x = await h.startDisplay();
  const config = h.tempDir('stonefold-bench-');
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  try {
    await h.findWindow(x);
    const page = await h.connectInspector(host.inspectorPort);
    await page.waitForPage();
    console.log(`${label} (${h.HOST_PROGRAM}): round trip, median of ${ROUNDS} after one uncounted; save answered after`);
    const run = async (name, size, text, note = '') => {
      await roundTrip(page, size, text);  // the first round warms the page up and is not counted
      const rounds = [];
      for (let i = 0; i < ROUNDS; i++) rounds.push(await roundTrip(page, size, text));
      const totals = rounds.map((r) => r[1]);
      const kind = text === ASCII ? 'ASCII' : 'Polish';
      console.log(`  ${name.padStart(5)} ${kind.padEnd(6)} ${ms(median(totals))} ms  save ${ms(median(rounds.map((r) => r[0])))} ms` +
        `  (${totals.map((t) => t.toFixed(1)).join(', ')})${note}`);
    };
    for (const [name, size, text] of CASES) await run(name, size, text);
    // The page's frame loop shares the machine with the bridge; without it,
    // what is left is the bridge's own cost.
    await page.evaluate('window.requestAnimationFrame = () => 0');
    await h.sleep(200);
    await run('1 MB', 1 << 20, ASCII, '  frames stopped');
    page.close();
    await h.closeWindow(x);
    await host.exited;
  } finally {
    host.kill();
    await x.stop();
    rmSync(config, { recursive: true, force: true });
  }
}

const { BASELINE_PROGRAM, ...env } = process.env;
if (BASELINE_PROGRAM) {
  const baseline = { ...env, HOST_PROGRAM: BASELINE_PROGRAM, BENCH_LABEL: 'baseline' };
  spawnSync(process.execPath, [...process.execArgv, process.argv[1]], { env: baseline, stdio: 'inherit' });
}
await measure(process.env.BENCH_LABEL ?? 'this build');
