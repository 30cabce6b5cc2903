// The desktop program's memory while a hostile peer floods it. The real
// program under Xvfb hosts a room; first its resident memory is sampled
// while it idles in the room (the anchor), then a Chromium page connects to
// the room and sends 60 kB frames as fast as its channel takes them for
// FLOOD_SECONDS, connecting again whenever the program drops it. Then the
// flood goes on for BUSY_SECONDS more while the program's page is kept busy
// 2 s at a time (as a slow machine or long frames would keep it), so that
// it falls behind and the program's limits come into play. For both
// phases it prints the program's resident memory (mean, peak, last), the
// rate the peer sent at and how often it was dropped, with the web
// process's memory beside it.
//
//   node bench/rtc_flood.mjs [seconds]   (HOST_PROGRAM, SERVE_PROGRAM as for the tests)
//
// It runs itself inside tests/netns.sh: no WebRTC traffic leaves the machine.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import * as h from '../tests/desktop/harness.mjs';
import { until } from '../tests/page/mp_room.mjs';
import { FLOODER, launchDesktop, residentMB, startRoomWorld } from '../tests/desktop/rtc_room.mjs';

const FLOOD_SECONDS = Number(process.argv[2] ?? 30);
const BUSY_SECONDS = 15;
const IDLE_SECONDS = 5;
const SAMPLE_MS = 250;

if (!process.env.SF_BENCH_NETNS) {
  const self = fileURLToPath(import.meta.url);
  const netns = path.join(path.dirname(self), '../tests/netns.sh');
  const run = spawnSync(netns, ['env', 'SF_BENCH_NETNS=1', process.execPath, self, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

// Page source: a peer of its own on the local server that connects to the
// room host and floods it, connecting again 100 ms after each close.
const FLOOD_ROOM = (port, code) => `(() => {
  const me = new Peer({ host: '127.0.0.1', port: ${port}, path: '/', secure: false, key: 'peerjs', config: { iceServers: [] } });
  const connect = () => {
    const conn = me.connect('blk-${code}', { serialization: 'json' });
    conn.on('open', () => __floodOn(conn));
    conn.on('close', () => setTimeout(connect, 100));
  };
  me.on('open', connect);
  return true;
})()`;

// The process of the program's page (WebKit's web process, its child).
function webProcessOf(pid) {
  for (const child of readdirSync('/proc').filter(p => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === String(pid) &&
          readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces')) return Number(child);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// Samples the resident memory of the processes every SAMPLE_MS for seconds,
// printing a progress line every 5 s; one list of MB per process.
async function sample(pids, seconds, progress = () => '') {
  const samples = pids.map(() => []);
  const end = Date.now() + seconds * 1000;
  let nextLine = Date.now() + 5000;
  while (Date.now() < end) {
    const mbs = await Promise.all(pids.map(pid => residentMB(pid).catch(() => NaN)));
    mbs.forEach((mb, i) => samples[i].push(mb));
    if (Date.now() >= nextLine) {
      nextLine += 5000;
      console.log(`  ${Math.round((seconds * 1000 - (end - Date.now())) / 1000)} s: program ${mbs[0].toFixed(0)} MB ${await progress()}`);
    }
    await h.sleep(SAMPLE_MS);
  }
  return samples;
}

// Keeps the program's page busy 2 s at a time, with a moment between,
// for seconds.
async function holdBusy(page, seconds) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end - 2000) {
    await page.evaluate('(() => { const end = Date.now() + 2000; while (Date.now() < end); return true; })()');
    await h.sleep(100);
  }
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const figures = (xs) => `mean ${mean(xs).toFixed(0)}, peak ${Math.max(...xs).toFixed(0)}, last ${xs[xs.length - 1].toFixed(0)} MB`;

const world = await startRoomWorld();
try {
  const d = await launchDesktop(world);
  await d.page.evaluate(`document.getElementById('btnHost').click()`);
  await d.until('peer?.open', 'the room host registered');
  const code = await d.page.evaluate('roomCode');
  const pids = [d.host.proc.pid, webProcessOf(d.host.proc.pid)];

  console.log(`idle in the room, ${IDLE_SECONDS} s:`);
  const [idle, idleWeb] = await sample(pids, IDLE_SECONDS);

  const flooder = await world.chromiumPage();
  await flooder.page.evaluate(FLOODER);
  await flooder.page.evaluate(FLOOD_ROOM(world.signal.port, code));
  await until(flooder.page, () => __flood.sent > 0, undefined, 'the flood to start', 30000);
  const progress = async () => {
    const { sent, closed } = await flooder.page.evaluate(() => __flood);
    return `(${(sent / 1e6).toFixed(0)} MB sent in all, dropped ${closed} times)`;
  };
  const phase = async (name, seconds, during = Promise.resolve()) => {
    console.log(`${name}, ${seconds} s:`);
    const before = await flooder.page.evaluate(() => __flood);
    const startAt = Date.now();
    const [program, web] = await sample(pids, seconds, progress);
    await during;
    const after = await flooder.page.evaluate(() => __flood);
    return { name, program, web, mb: (after.sent - before.sent) / 1e6, seconds: (Date.now() - startAt) / 1000, drops: after.closed - before.closed };
  };
  const results = [
    await phase('one peer flooding', FLOOD_SECONDS),
    await phase('one peer flooding, the page kept busy', BUSY_SECONDS, holdBusy(d.page, BUSY_SECONDS)),
  ];
  const exit = await d.close();

  const logged = d.host.stderr().match(/rtc: connection \d+ dropped: .*/g) ?? [];
  console.log(`program resident memory, idle in the room: median ${median(idle).toFixed(0)} MB (anchor); web process ${median(idleWeb).toFixed(0)} MB`);
  for (const r of results) {
    console.log(`${r.name}: the peer sent ${r.mb.toFixed(0)} MB in ${r.seconds.toFixed(0)} s (${(r.mb / r.seconds).toFixed(1)} MB/s), dropped ${r.drops} times`);
    console.log(`  program ${figures(r.program)}; peak ${(Math.max(...r.program) - median(idle)).toFixed(0)} MB above idle (goal: at most 50 MB, flat)`);
    console.log(`  web process ${figures(r.web)}`);
  }
  console.log(`the program logged ${logged.length} drops${logged.length ? `, e.g. "${logged[0]}"` : ''}; exit status ${exit?.code}`);
} finally {
  await world.stop();
}
