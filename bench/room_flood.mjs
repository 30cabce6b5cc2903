// What one client flooding the room costs the others: the room host's
// memory and the other clients' longest gap while the client sends, for
// FLOOD_SECONDS, edits far from everyone (each in a region no one changed
// yet) and a new name in every position (goal: the memory flat, the gaps as
// in a quiet room, and no client dropped but the flooder). A room host, two
// honest clients and the flooder, each a headless Chromium page of its own
// with its frames running and its draw calls stubbed (software WebGL costs
// 40-70 ms a frame here; the figure is the page's own work), joined through
// a local signalling server over real WebRTC data channels. The room host's
// heap is read through the DevTools protocol (Runtime.getHeapUsage) after a
// garbage collection; a gap is the longest between two turns of a page's
// thread (a MessageChannel ping chain), over a quiet stretch before the
// flood (the anchor) and over the flood.
//
//   node bench/room_flood.mjs [seconds]            (SERVE_PROGRAM as for the page tests)
//   BASELINE_PAGE=old/index.html node bench/room_flood.mjs
//
// BASELINE_PAGE, a page document of another version, is measured first in
// the same run: the serve tool's page is answered with it.
import { joinThroughMenu, roomOpen } from '../tests/page/mp_room.mjs';
import { withBaseline } from './lib/room.mjs';

const FLOOD_SECONDS = Number(process.argv[2]) || 30;
const QUIET_SECONDS = 5;
const SAMPLE_SECONDS = 5;

const sleep = ms => new Promise(r => setTimeout(r, ms));

// In a page: draws stubbed, and the longest gap since the last read.
function watchGaps() {
  renderer.render = () => {};
  const gaps = window.__gaps = { longest: 0, last: performance.now() };
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    gaps.longest = Math.max(gaps.longest, now - gaps.last);
    gaps.last = now;
    channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
}
const readGap = page => page.evaluate(() => { const g = __gaps.longest; __gaps.longest = 0; return g; });

// In the flooding page, for `ms`: every 10 ms twenty edits far off, each in
// a region of its own, and a position under a new name, straight onto the
// connection as a modified page would send them.
function flood(ms) {
  return new Promise(resolve => {
    const t0 = performance.now();
    let i = 0;
    const timer = setInterval(() => {
      if (!hostConn.open) return;
      for (let k = 0; k < 20; k++, i++) hostConn.send({ t: 'edit', x: 100000 + 64 * i, y: 70, z: 100000, id: 2 });
      hostConn.send({ t: 'pos', x: 0.5, y: 40, z: 0.5, yaw: 0, pitch: 0, n: `Zalew ${i}` });
      if (performance.now() - t0 >= ms) {
        clearInterval(timer);
        resolve(i);
      }
    }, 10);
  });
}

async function heapMB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 2 ** 20;
}

async function measure(open) {
  const [host, b, c, flooder] = [await open(), await open(), await open(), await open()];
  const honest = [b, c];
  try {
    await host.click('#btnHost');
    await host.waitForFunction(() => roomCode !== null && !starting);
    const code = await host.evaluate(() => roomCode);
    for (const p of [b, c, flooder]) await joinThroughMenu(p, code);
    await roomOpen(host, [b, c, flooder]);
    for (const p of [host, b, c, flooder]) await p.evaluate(watchGaps);
    const cdp = await host.context().newCDPSession(host);
    await sleep(QUIET_SECONDS * 1000);
    const quiet = await Promise.all(honest.map(readGap));
    const heap = [await heapMB(cdp)];
    const regionsOf = () => new Set([...changedCells.keys()].map(k => k.split(',').map(Number)).map(([x, , z]) => Math.floor(x / 32) + ',' + Math.floor(z / 32))).size;
    const regionsBefore = await host.evaluate(regionsOf);
    const flooding = flooder.evaluate(flood, FLOOD_SECONDS * 1000);
    for (let t = SAMPLE_SECONDS; t <= FLOOD_SECONDS; t += SAMPLE_SECONDS) {
      await sleep(SAMPLE_SECONDS * 1000);
      heap.push(await heapMB(cdp));
    }
    const edits = await flooding;
    await sleep(2000);
    const during = await Promise.all(honest.map(readGap));
    const connected = await Promise.all([...honest, flooder].map(p => p.evaluate(() => hostConn.open)));
    const regions = await host.evaluate(regionsOf) - regionsBefore;
    return { quiet, during, heap, connected, edits, regions };
  } finally {
    for (const p of [host, b, c, flooder]) await p.context().close();
  }
}

console.log(`one client flooding far edits and name changes for ${FLOOD_SECONDS} s; a room host and two honest clients, headless Chromium, draws stubbed`);
const fmt = xs => xs.map(x => x.toFixed(0)).join(' / ');
await withBaseline(measure, (name, r) => {
  console.log(`${name}:`);
  console.log(`  room host heap MB every ${SAMPLE_SECONDS} s from the flood's start: ${r.heap.map(x => x.toFixed(1)).join(' ')}`);
  console.log(`  honest clients' longest gap ms: quiet ${fmt(r.quiet)}, during the flood ${fmt(r.during)}`);
  console.log(`  still connected: honest ${r.connected.slice(0, 2).filter(Boolean).length} of 2, flooder ${r.connected[2] ? 'yes' : 'no'}`);
  console.log(`  far edits sent ${r.edits}; regions the room host's world gained ${r.regions}`);
});
