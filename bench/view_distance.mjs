// How far the player sees: view distance 8 beside distance 2 (the anchor),
// in headless Chromium and in the real desktop program (WebKitGTK) under Xvfb,
// each condition in a fresh page or program:
//
// - meshed: time from choosing the distance (the start area already meshed)
//   until every chunk column within it is generated and each of its chunks
//   has its final mesh; and the same after a jump to a place never visited.
// - flight: the player flies straight along x at 20 blocks a second for
//   FLIGHT_S seconds (default 30); the longest gap between two turns of the
//   page's thread, seen by a MessageChannel ping chain, its 99th percentile,
//   and the frames drawn.
// - memory (desktop program only, flights with drawing): the PSS of all its
//   processes (the program, WebKit's web and network processes) after
//   FLIGHT_S and after 2 x FLIGHT_S seconds of flight.
//
// These machines draw WebGL in software, which costs 40-70 ms of the page's
// thread a frame in headless Chromium. So each condition is measured twice:
// once with renderer.render replaced by a no-op (the page's own work alone:
// the "no draw" rows), once with drawing.
//
//   node bench/view_distance.mjs          (SERVE_PROGRAM and HOST_PROGRAM as for the tests)
//   FLIGHT_S=10 ENGINES=chromium DRAWN=no node bench/view_distance.mjs
//
// Goals at distance 8: meshed within 3 s; no gap over 16 ms in flight;
// memory at most 700 MB and under 10 % growth from FLIGHT_S to 2 x FLIGHT_S.
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { openGame } from '../tests/page/harness.mjs';
import * as h from '../tests/desktop/harness.mjs';

const FLIGHT_S = Number(process.env.FLIGHT_S) || 30;
const ENGINES = (process.env.ENGINES || 'chromium,webkit').split(',');
const DISTANCES = [2, 8];
const DRAWINGS = process.env.DRAWN === 'no' ? [false] : [false, true];
const SPEED = 20;   // blocks a second

// Page side, installed once per page as window.__bench. Every step stores its
// outcome in __bench.result, which the driver polls (the desktop program's
// inspector does not wait for promises).
const PROBE = `(() => {
  const b = window.__bench = { result: null };
  const drawScene = renderer.render.bind(renderer);
  b.draw = on => { renderer.render = on ? drawScene : () => {}; };
  // What is still missing within d of the player: its columns not yet
  // generated, chunks there without a mesh, and chunks waiting to be rebuilt.
  b.missing = d => {
    let n = toBuild.size;
    const cx = Math.floor(player.pos.x / CHW), cz = Math.floor(player.pos.z / CHD);
    for (let x = cx - d; x <= cx + d; x++) for (let z = cz - d; z <= cz + d; z++) if (!columnGenerated(x, z)) n++;
    for (const k of world.keys()) {
      const [x, , z] = k.split(',').map(Number);
      if (Math.abs(x - cx) <= d && Math.abs(z - cz) <= d && !meshes.has(k)) n++;
    }
    return n;
  };
  b.hover = (x, z) => { fly = true; player.pos.set(x, 60, z); player.vel.set(0, 0, 0); };
  // Resolves __bench.result with the milliseconds until every chunk within d
  // is meshed for good: nothing missing, and no mesh given new geometry
  // over the STILL frames after (a chunk meshed again once its neighbours
  // came counts until then).
  const STILL = 10;
  b.timeMeshed = (d, jumpTo) => {
    b.result = null;
    const t0 = performance.now();
    if (jumpTo !== undefined) b.hover(jumpTo, 8);
    setViewDistance(d);
    let shown = new Map(), doneAt = null, still = 0;
    const check = () => {
      const now = new Map([...meshes].map(([k, m]) => [k, m.geometry]));
      const changed = now.size !== shown.size || [...now].some(([k, g]) => shown.get(k) !== g);
      shown = now;
      if (changed || b.missing(d) > 0) {
        doneAt = null;
        still = 0;
      } else {
        doneAt ??= performance.now();
        if (++still >= STILL) return void (b.result = doneAt - t0);
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  };
  // Flies along x; __bench.result gets the gaps (and memory marks are read by
  // the driver meanwhile) once seconds have passed.
  b.fly = seconds => {
    b.result = null;
    const x0 = player.pos.x, z0 = player.pos.z, t0 = performance.now(), frames0 = b.frames;
    // Each frame the player is put where the flight has come to.
    let flying = true;
    const step = () => {
      if (!flying) return;
      b.hover(x0 + ${SPEED} * (performance.now() - t0) / 1000, z0);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    // The gaps go into a histogram of fixed size: a list of every turn grows
    // to millions, and copying it as it grows would be a gap of its own.
    const BUCKET_MS = 0.05, buckets = new Uint32Array(20000), channel = new MessageChannel();
    const long = [];   // [gap, seconds into the flight] of each gap over 16 ms
    let lastTurn = performance.now(), turns = 0, max = 0;
    const percentile = q => {
      let seen = 0;
      for (let i = 0; i < buckets.length; i++) if ((seen += buckets[i]) >= q * turns) return (i + 1) * BUCKET_MS;
      return max;
    };
    channel.port1.onmessage = () => {
      const now = performance.now(), gap = now - lastTurn;
      lastTurn = now;
      turns++;
      buckets[Math.min(buckets.length - 1, Math.floor(gap / BUCKET_MS))]++;
      if (gap > max) max = gap;
      if (gap > 16) long.push([gap, (now - t0) / 1000]);
      if (now - t0 < seconds * 1000) return channel.port2.postMessage(0);
      flying = false;
      b.result = { max, p99: percentile(0.99), turns, long,
        frames: b.frames - frames0, blocks: player.pos.x - x0, chunks: world.size, meshes: meshes.size };
    };
    channel.port2.postMessage(0);
  };
  b.frames = 0;
  const count = () => { b.frames++; requestAnimationFrame(count); };
  requestAnimationFrame(count);
})()`;

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function outcome(page, what, timeoutMs = 120000) {
  return h.waitFor(() => page.evaluate('window.__bench.result'), what, timeoutMs, 50);
}

/* the two engines: open() gives { evaluate(expression), pss(), close() } */

async function openChromium() {
  const game = await openGame();
  return {
    evaluate: expression => game.page.evaluate(expression),
    pss: null,
    close: () => game.close(),
  };
}

// The program and every process below it (WebKit's web and network processes).
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  return tree;
}

function pssMegabytes(root) {
  let kb = 0;
  for (const pid of processTree(root)) {
    try {
      kb += Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
    } catch { /* ended meanwhile */ }
  }
  return kb / 1024;
}

let display;
async function openWebKit() {
  display ??= await h.startDisplay();
  const dir = h.tempDir('stonefold-view-');
  const host = await h.launchHost({ x: display, env: { XDG_CONFIG_HOME: dir }, debug: true });
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  return {
    evaluate: expression => page.evaluate(expression),
    pss: () => pssMegabytes(host.proc.pid),
    close: async () => {
      page.close();
      host.kill();
      await host.exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const OPEN = { chromium: openChromium, webkit: openWebKit };

async function freshPage(engine, drawing) {
  const page = await OPEN[engine]();
  await h.waitFor(() => page.evaluate('typeof world === "object" && world.size === 27 && toBuild.size === 0'), 'the start area', 120000, 100);
  await page.evaluate(PROBE);
  await page.evaluate(`__bench.draw(${drawing})`);
  return page;
}

// One condition in fresh pages: meshed at the start area, meshed after a
// jump, then the flight (twice as long, with memory marks, where memory is measured).
async function measure(engine, distance, drawing) {
  const out = {};
  let page = await freshPage(engine, drawing);
  try {
    await page.evaluate(`__bench.timeMeshed(${distance})`);
    out.meshed = await outcome(page, 'the view meshed');
    await page.evaluate(`__bench.timeMeshed(${distance}, 100000)`);
    out.jumped = await outcome(page, 'the view meshed after the jump');
  } finally { await page.close(); }

  page = await freshPage(engine, drawing);
  try {
    await page.evaluate(`__bench.timeMeshed(${distance})`);
    await outcome(page, 'the view meshed');
    const long = Boolean(page.pss && drawing);
    await page.evaluate(`__bench.fly(${long ? 2 * FLIGHT_S : FLIGHT_S})`);
    if (long) {
      await sleep(FLIGHT_S * 1000);
      out.pss30 = page.pss();
      await sleep(FLIGHT_S * 1000);
    }
    out.flight = await outcome(page, 'the flight', (2 * FLIGHT_S + 60) * 1000);
    if (long) out.pss60 = page.pss();
  } finally { await page.close(); }
  return out;
}

const f = (v, digits = 0) => (v === undefined ? '-' : v.toFixed(digits));
try {
  for (const engine of ENGINES) {
    console.log(`\n${engine === 'chromium' ? 'headless Chromium' : 'desktop program (WebKitGTK) under Xvfb'}`);
    console.log('distance  drawing   meshed  after jump   longest gap  p99 gap  frames  blocks flown  chunks  memory after ' +
      `${FLIGHT_S} s / ${2 * FLIGHT_S} s (growth)`);
    for (const drawing of DRAWINGS) {
      for (const distance of DISTANCES) {
        const r = await measure(engine, distance, drawing);
        const memory = r.pss30 === undefined ? '' : `${f(r.pss30)} MB / ${f(r.pss60)} MB (${f(100 * (r.pss60 / r.pss30 - 1), 1)} %)`;
        console.log(`${String(distance).padStart(8)}  ${(drawing ? 'drawn' : 'no draw').padEnd(8)} ${f(r.meshed).padStart(6)} ms ${f(r.jumped).padStart(8)} ms ` +
          `${f(r.flight.max, 1).padStart(10)} ms ${f(r.flight.p99, 1).padStart(6)} ms ${String(r.flight.frames).padStart(7)} ` +
          `${f(r.flight.blocks).padStart(13)} ${String(r.flight.chunks).padStart(7)}  ${memory}`);
        if (r.flight.long.length > 0) console.log(`          gaps over 16 ms: ${r.flight.long.length}, the first ones (ms at s into the flight): ` +
          r.flight.long.slice(0, 8).map(([gap, at]) => `${f(gap, 1)} at ${f(at, 1)}`).join(', '));
      }
    }
  }
  console.log('\n"no draw": renderer.render replaced by a no-op during the measurement, so the figures are the page\'s own work;');
  console.log('"drawn": WebGL drawn in software. Goals at distance 8: meshed <= 3 s, longest gap <= 16 ms, memory <= 700 MB and < 10 % growth.');
} finally {
  await display?.stop();
}
