// For the benchmarks of big worlds: a world to build, and the script time
// per frame of the page's work spread over frames (saves, the room's world
// for late joiners) with the frames lost meanwhile. buildWorld,
// instrumentFrames and readFrames run in the page. startProgram and
// stopProgram start and close the real program under a virtual display.
import * as h from '../../tests/desktop/harness.mjs';

export const until = (page, expr, what, ms = 60000) => h.waitFor(() => page.evaluate(expr), what, ms, 20);

// Solo on a first world of the classic terrain (seed 0), so every run
// builds on the same ground; resolves once the game has started.
export async function soloOnClassicTerrain(page) {
  await page.evaluate('document.getElementById("seed").value = "0"; document.getElementById("btnSolo").click(), true');
  await until(page, 'getComputedStyle(menu).display === "none"', 'the game to start');
}

// The program on the saves of `config`, its page's start area generated.
export async function startProgram(x, config) {
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  await h.findWindow(x);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await until(page, 'world.size >= 27 && typeof worldsReady === "object"', 'the start area');
  return { host, page };
}

export async function stopProgram(x, { host, page }) {
  await h.closeWindow(x);
  await host.exited;
  page.close();
}

// Changed cells where a player builds: around the start, from the ground up,
// every id of the catalogue (air too, for broken blocks).
export function buildWorld(count) {
  let seed = 11;
  const rnd = n => { seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff; return (seed >>> 8) % n; };
  while (changedCells.size < count) {
    const x = rnd(200) - 100, z = rnd(200) - 100, y = 10 + rnd(50), id = rnd(10);
    if (id !== terrainAt(x, y, z)) setBlock(x, y, z, id);
  }
}

// From now on: per frame, its time stamp and the script time spent since the
// frame before in work spread over time and in the synchronous part of slot
// writes; the longest single piece of each (a turn, a write call). The page
// is timed from outside: its spread-out work runs in timer callbacks (the
// room's world for a late joiner, a save's start) and in the turns that go
// to whichever comes first of a timer and a frame, both asked for with the
// one callback, and in a data channel's bufferedamountlow listeners (the
// room's world goes on when the channel has room); its slot writes are the
// program's sfSave calls, or local storage's in a browser.
export function instrumentFrames() {
  const f = window.__frames = { times: [], costs: [], cost: 0, turn: 0, write: 0, on: true };
  const timed = (run, write) => function (...args) {
    const t0 = performance.now();
    try {
      return run.apply(this, args);
    } finally {
      const t = performance.now() - t0;
      f.cost += t;
      if (write) f.write = Math.max(f.write, t);
      else f.turn = Math.max(f.turn, t);
    }
  };
  const timers = new WeakMap();   // a timer's callback -> its timed stand-in
  const setTimer = window.setTimeout, askFrame = window.requestAnimationFrame;
  window.setTimeout = (run, ...rest) => {
    if (typeof run !== 'function') return setTimer(run, ...rest);
    if (!timers.has(run)) timers.set(run, timed(run, false));
    return setTimer(timers.get(run), ...rest);
  };
  window.requestAnimationFrame = run => askFrame(timers.get(run) ?? run);
  const listen = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, run, ...rest) {
    return listen.call(this, type, type === 'bufferedamountlow' && typeof run === 'function' ? timed(run, false) : run, ...rest);
  };
  if (typeof window.sfSave === 'function') window.sfSave = timed(window.sfSave, true);
  Storage.prototype.setItem = timed(Storage.prototype.setItem, true);
  const frame = t => {
    if (!f.on) return;
    f.times.push(t);
    f.costs.push(f.cost);
    f.cost = 0;
    askFrame(frame);
  };
  askFrame(frame);
}

export function readFrames() {
  __frames.on = false;
  return { times: __frames.times, costs: __frames.costs, turn: __frames.turn, write: __frames.write };
}

const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

// Over the frames from the first to the last that did such work: the most
// and the 95th percentile of its script time per frame, how many frames
// that was, and how many frames were lost (a gap of n usual frame periods
// loses n - 1; the usual period is the median gap outside the work). As an
// anchor for a loaded machine, lostBefore: the frames lost over as many
// frames just before the work. turn: the longest piece of paced work in
// one go; write: the longest slot write call (its synchronous part, in one
// piece: the slot is one text).
export function frameFigures({ times, costs, turn = 0, write = 0 }) {
  const first = costs.findIndex(c => c > 0), last = costs.findLastIndex(c => c > 0);
  if (first < 0) return { max: 0, p95: 0, frames: 0, lost: 0, lostBefore: 0, turn, write, before: 0, period: NaN };
  const gaps = times.slice(1).map((t, i) => t - times[i]);   // gaps[i] ends at frame i + 1
  const outside = gaps.filter((_, i) => i + 1 < first || i + 1 > last);
  const period = median(outside.length ? outside : gaps);
  const during = costs.slice(first, last + 1).sort((a, b) => a - b);
  const lostIn = (from, to) => {
    let n = 0;
    for (let i = Math.max(from, 1); i <= to; i++) n += Math.max(0, Math.round(gaps[i - 1] / period) - 1);
    return n;
  };
  const lost = lostIn(first, last), lostBefore = lostIn(Math.max(1, 2 * first - last - 1), first - 1);
  return {
    max: during[during.length - 1],
    p95: during[Math.min(during.length - 1, Math.floor(during.length * 0.95))],
    frames: last - first + 1,
    lost,
    lostBefore,
    turn,
    write,
    before: Math.min(first - 1, last - first + 1),
    period,
  };
}
