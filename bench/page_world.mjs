// Speed of the page's world in headless Chromium: terrain generation, chunk
// meshing and the script time of the frames that mesh the start area.
// Prints the median and the worst of several runs, each in a fresh page.
//
//   node bench/page_world.mjs [runs]      (SERVE_PROGRAM as for the page tests)
//
// Goals: 25 fresh chunk columns <= 5 ms; the 27 start chunks built <= 8 ms
// together; each frame's script work while the start area is meshed < 4 ms.
// The textured vertex data of the same chunks is timed beside the flat; the
// vertex data alone is timed in Node on the page's own modules (the mesher
// is not reachable from outside the page), on the same start area.
import { openGame, stepFrames } from '../tests/page/harness.mjs';
import { ensureAround } from '../page/terrain.js';
import { key, world } from '../page/world.js';
import { meshChunk } from '../page/mesher.js';

const RUNS = Number(process.argv[2]) || 5;
const WARM_REPEATS = 5;   // builds per page; generation gets twice as many

// In a fresh page: the very first generation and build (cold code), then
// repeats (warm code). Generation repeats go far away from anything generated
// (yet within the 32768 blocks around the origin where chunk key texts are
// cached), so each one makes 25 new chunk columns. Building is also timed
// without its geometry arrays (the vertex data alone), and the cost of fresh
// memory is measured, since new geometry arrays are all fresh memory.
function measureWorld(warmRepeats) {
  const time = f => { const t0 = performance.now(); f(); return performance.now() - t0; };
  const out = { genCold: time(() => ensureAround(8, 8)), chunks: world.size };
  const start = [...world.keys()].map(k => k.split(',').map(Number));
  const buildStart = () => { for (const [cx, cy, cz] of start) buildChunk(cx, cy, cz); };
  out.buildCold = time(buildStart);
  out.genWarm = [];
  out.buildWarm = [];
  // Generation first: the garbage that builds leave would tax it otherwise.
  for (let i = 1; i <= 2 * warmRepeats; i++) out.genWarm.push(time(() => ensureAround(8 + i * 800, 8 - i * 480)));
  for (let i = 1; i <= warmRepeats; i++) {
    out.buildWarm.push(time(buildStart));
  }
  let bytes = 0;
  for (const m of meshes.values()) for (const a of Object.values(m.geometry.attributes)) bytes += a.array.byteLength;
  out.startMegabytes = bytes / 1e6;
  const PAGES = 1024, fresh = new Float32Array(PAGES * 1024);
  out.pageMicroseconds = time(() => { for (let i = 0; i < fresh.length; i += 1024) fresh[i] = 1; }) * 1000 / PAGES;
  return out;
}

// In a fresh page: the script time of each frame until the start area is
// meshed (at most 25), the first of which generates the start area.
async function measureFrames(page) {
  // Each frame's callbacks, timed together: the ones already asked for and
  // every one asked for from now on.
  await page.evaluate(() => {
    window.__frameTimes = [];
    const timed = cb => t => { const t0 = performance.now(); cb(t); window.__frameTime += performance.now() - t0; };
    const ask = window.requestAnimationFrame;
    window.requestAnimationFrame = cb => ask(timed(cb));
    __frameCallbacks.splice(0, Infinity, ...__frameCallbacks.map(timed));
  });
  for (let f = 0; f < 25; f++) {
    await page.evaluate(() => { window.__frameTime = 0; });
    await stepFrames(page, 1);
    await page.evaluate(() => { __frameTimes.push(__frameTime); });
    if (await page.evaluate(() => toBuild.size === 0)) break;
  }
  return page.evaluate(() => ({ times: __frameTimes, queued: toBuild.size }));
}

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = x => x.toFixed(2).padStart(7) + ' ms';
function row(name, xs, goal) {
  console.log(`${name.padEnd(46)} median ${ms(median(xs))}   worst ${ms(Math.max(...xs))}   (${xs.length} samples${goal ? ', goal ' + goal : ''})`);
}

// The vertex data alone of the 27 start chunks, flat and textured, in Node.
function measureMesher(repeats) {
  const time = f => { const t0 = performance.now(); f(); return performance.now() - t0; };
  ensureAround(8, 8);
  const start = [...world.keys()].map(k => k.split(',').map(Number));
  const meshStart = textured => () => { for (const [cx, cy, cz] of start) meshChunk(world.get(key(cx, cy, cz)), cx, cy, cz, textured); };
  meshStart(false)();
  meshStart(true)();
  const out = { meshWarm: [], meshTexturedWarm: [] };
  for (let i = 0; i < repeats; i++) {
    out.meshWarm.push(time(meshStart(false)));
    out.meshTexturedWarm.push(time(meshStart(true)));
  }
  return out;
}

const results = { genCold: [], buildCold: [], genWarm: [], buildWarm: [], meshWarm: [], meshTexturedWarm: [], firstFrame: [], meshFrames: [], pageMicroseconds: [] };
let startMegabytes;
for (let r = 0; r < RUNS; r++) {
  let game = await openGame({ frames: 'manual' });
  try {
    const w = await game.page.evaluate(measureWorld, WARM_REPEATS);
    if (w.chunks !== 27) throw new Error(`start area has ${w.chunks} chunks`);
    for (const name of ['genCold', 'buildCold', 'pageMicroseconds']) results[name].push(w[name]);
    for (const name of ['genWarm', 'buildWarm']) results[name].push(...w[name]);
    startMegabytes = w.startMegabytes;
  } finally { await game.close(); }

  game = await openGame({ frames: 'manual' });
  try {
    const f = await measureFrames(game.page);
    if (f.queued !== 0) throw new Error(`${f.queued} keys still queued after 25 frames`);
    results.firstFrame.push(f.times[0]);
    results.meshFrames.push(...f.times.slice(1));
    results.lastMeshFrame = f.times.length;
  } finally { await game.close(); }
}

Object.assign(results, measureMesher(RUNS * WARM_REPEATS));

console.log(`page world, headless Chromium, ${RUNS} fresh pages`);
row('25 fresh chunk columns, first call (cold)', results.genCold);
row('25 fresh chunk columns, later calls', results.genWarm, '5 ms');
row('27 start chunks built, first time (cold)', results.buildCold);
row('27 start chunks built, again', results.buildWarm, '8 ms');
row('  vertex data alone (in Node, same mesher)', results.meshWarm);
row('  vertex data alone, textured (atlas, shading)', results.meshTexturedWarm);
row('first frame (start area generated)', results.firstFrame);
row(`frames 2-${results.lastMeshFrame} (start area meshed)`, results.meshFrames, '4 ms');
console.log(`fresh memory: ${median(results.pageMicroseconds).toFixed(1)} µs per 4 KiB page (median); ` +
  `the 27 start meshes hold ${startMegabytes.toFixed(1)} MB of vertex arrays, all of it fresh memory`);
