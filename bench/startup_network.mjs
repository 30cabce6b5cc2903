// Start-up of the desktop program under a virtual display in three network
// conditions, side by side in one run: name lookups failing at once, lookups
// never answered (a dead-end route), and no network at all (loopback alone).
// Each start is a fresh program process in a fresh network and mount
// namespace (tests/desktop/network.sh); the conditions take turns so that
// load on the machine falls on all of them alike. One virtual display serves
// every start, so a start costs little more than the start itself; a line
// per start shows the progress. Prints the median of the starts for each
// milestone, in ms from exec:
//   navigation start  the page's navigation begins (after the window is up)
//   load event        the document and both libraries have loaded
//   first frame       the first frame has been drawn
//   meshed            the start area is meshed (the remesh queue is empty)
//
//   HOST_PROGRAM=build/stonefold-lite node bench/startup_network.mjs [starts]
//
// BEFORE_PROGRAM=path adds a column for another build of the program (say,
// one from before a change) with lookups never answered.
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as h from '../tests/desktop/harness.mjs';

const run = promisify(execFile);
const starts = Number(process.argv[2] ?? 5);
const network = fileURLToPath(new URL('../tests/desktop/network.sh', import.meta.url));
const probe = fileURLToPath(new URL('../tests/desktop/start_probe.mjs', import.meta.url));
const program = process.env.HOST_PROGRAM ?? 'build/stonefold-lite';

const columns = [
  { title: 'lookups fail at once', condition: 'refused', program },
  { title: 'lookups unanswered', condition: 'unanswered', program },
  { title: 'no network', condition: 'none', program },
];
if (process.env.BEFORE_PROGRAM) {
  columns.push({ title: 'before, unanswered', condition: 'unanswered', program: process.env.BEFORE_PROGRAM });
}
const MILESTONES = [
  ['navigationStart', 'exec -> navigation start'],
  ['loadEvent', 'exec -> load event'],
  ['firstFrame', 'exec -> first frame'],
  ['meshed', 'exec -> start area meshed'],
];

async function oneStart({ condition, program }, x) {
  const env = { ...process.env, HOST_PROGRAM: program, PROBE_DISPLAY: x.display, X_SOCKET_DIR: x.socketDir };
  const { stdout } = await run(network, [condition, process.execPath, probe], { env, timeout: 180000 });
  return JSON.parse(stdout);
}

// A start that fails (a heavily loaded machine can stall one) is reported
// and left out of the figures.
const socketDir = h.tempDir('stonefold-x-');
const x = { ...(await h.startDisplay({ socketDir })), socketDir };
const total = starts * columns.length;
let done = 0;
for (const c of columns) c.starts = [];
try {
  for (let i = 0; i < starts; i++) {
    for (const c of columns) {
      const began = performance.now();
      const progress = `[${++done}/${total}] ${c.title}:`;
      try {
        const start = await oneStart(c, x);
        c.starts.push(start);
        const wall = ((performance.now() - began) / 1000).toFixed(1);
        const exit = start.exit.code === 0 ? 'exited' : `exit ${JSON.stringify(start.exit)}`;
        process.stderr.write(`${progress} meshed ${start.meshed} ms from exec, ${exit} ${start.closeToExit} ms after the close, ${wall} s in all\n`);
      } catch (e) {
        // The probe's error message, with the program's last lines under it.
        const said = (e.stderr ?? '').split('\n');
        const at = said.findIndex((l) => /Error/.test(l));
        const why = at < 0 ? e.signal ?? e.message : said.slice(at).filter((l) => !/^\s+at /.test(l)).join('\n');
        process.stderr.write(`${progress} the start failed: ${why.trim()}\n`);
      }
    }
  }
} finally {
  await x.stop();
  rmSync(socketDir, { recursive: true, force: true });
}

const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
const cell = (text, width) => String(text).padStart(width);
const width = Math.max(...columns.map((c) => c.title.length)) + 2;
console.log(`start-up in three network conditions, median of ${columns.map((c) => c.starts.length).join('/')} starts (ms from exec)`);
console.log(`${''.padEnd(28)}${columns.map((c) => cell(c.title, width)).join('')}`);
for (const [key, label] of MILESTONES) {
  console.log(`${label.padEnd(28)}${columns.map((c) => cell(median(c.starts.map((s) => s[key])), width)).join('')}`);
}
console.log(`${'frames until meshed'.padEnd(28)}${columns.map((c) => cell(median(c.starts.map((s) => s.meshedFrames)), width)).join('')}`);
const range = (c) => `${Math.min(...c.starts.map((s) => s.meshed))}-${Math.max(...c.starts.map((s) => s.meshed))}`;
console.log(`${'meshed, fastest-slowest'.padEnd(28)}${columns.map((c) => cell(range(c), width)).join('')}`);
const base = median(columns[0].starts.map((s) => s.meshed));
const spread = columns.slice(0, 3).map((c) => median(c.starts.map((s) => s.meshed)) / base - 1);
console.log(`meshed, against the first column: ${spread.map((d) => `${d >= 0 ? '+' : ''}${(d * 100).toFixed(1)}%`).join(' / ')}`);
