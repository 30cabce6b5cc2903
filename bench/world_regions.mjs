// Region-by-region saves of a world of 100,000 changed cells in the real
// program under a virtual display, beside the single-slot save of earlier
// versions (the whole world packed into one slot, one sfSave), in the same
// run and the same page.
//
// Per save: the longest gap between two turns of the page's thread (a
// MessageChannel ping chain) while it runs, the longest synchronous part of
// one sfSave call, the sfSave calls made, and the time until the save is
// answered. Measured with no save (the anchor for the gap), after one edit,
// after one edit in each of 20 regions, and for the single-slot save. Then:
// the time from Solo to the world opened; and SIGKILLs at random moments
// during saves of edits in 20 regions, each followed by a start that must
// open, with every region as its last completed save or as the save under
// way left it.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/world_regions.mjs [runs] [kills] [cells]
//
// Goals: at most 8 ms more of longest gap than with no save; no sfSave call
// of more than 4 ms on the page's thread; opened within 0.5 s; every start
// after a kill opens, none losing more than the save under way.
import { rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import * as h from '../tests/desktop/harness.mjs';
import { regionCode } from '../page/changes.js';
import { buildWorld, soloOnClassicTerrain, startProgram, stopProgram, until } from './lib/world.mjs';

const RUNS = Number(process.argv[2]) || 5;
const KILLS = process.argv[3] === undefined ? 30 : Number(process.argv[3]);
const CELLS = Number(process.argv[4]) || 100000;
const SAVED = 'Świat zapisany';
const IDLE_MS = 1500;

// The page's own stored forms, which only its modules reach: the region of
// a cell, and the single-slot packing and unpacking of earlier versions,
// bundled from its source and sent into the page as window.__forms.
const FORMS = (await build({
  stdin: {
    contents: `export { regionCode, regionName } from './changes.js';
      export { RECORD_BYTES, packCellsSteps, unpackWorld } from './worldform.js';`,
    resolveDir: fileURLToPath(new URL('../page/', import.meta.url)),
  },
  bundle: true, format: 'iife', globalName: '__forms', write: false, logLevel: 'error',
})).outputFiles[0].text;
const withForms = async game => {
  await game.page.evaluate(`${FORMS}; true`);
  return game;
};
// The width of a region, in blocks.
let REGION_BLOCKS = 1;
while (regionCode(REGION_BLOCKS, 0) === regionCode(0, 0)) REGION_BLOCKS++;
const STATUS = 'document.getElementById("worldStatus").textContent';
const MENU_SHOWN = 'getComputedStyle(menu).display !== "none"';

const value = (page, expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const call = (fn, ...args) => `(${fn})(${args.map(a => JSON.stringify(a)).join(', ')})`;

// In the page: the ping chain that times the gaps between turns, and the
// synchronous part of every sfSave call.
function instrument() {
  const m = window.__m = { on: false, gap: 0, last: 0, calls: 0, sync: 0 };
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (m.on) m.gap = Math.max(m.gap, now - m.last);
    m.last = now;
    channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
  const save = window.sfSave;
  window.sfSave = args => {
    const t0 = performance.now();
    try {
      return save(args);
    } finally {
      if (m.on) {
        m.calls++;
        m.sync = Math.max(m.sync, performance.now() - t0);
      }
    }
  };
}

// Runs `kind` of work with the measures on, and stores its figures in
// window.__result once it is answered and IDLE_MS of quiet has followed.
function measure(kind, idleMs) {
  const m = __m;
  Object.assign(m, { on: true, gap: 0, calls: 0, sync: 0, last: performance.now() });
  window.__result = null;
  const t0 = performance.now();
  // A block other than the cell's own, so that every edit is a change.
  const edit = (x, z) => setBlock(x, 75, z, 1 + getBlock(x, 75, z) % 9);
  let work;
  if (kind === 'none') work = Promise.resolve();
  else if (kind === 'one edit') {
    edit(5, 5);
    work = saveWorld();
  } else if (kind === '20 regions') {
    for (let i = 0; i < 20; i++) edit(-160 + 64 * (i % 5), -160 + 64 * Math.floor(i / 5) + (changedCells.size % 7));
    work = saveWorld();
  } else {
    // The single-slot save of earlier versions: the whole world packed a
    // little at a time (3 ms of script time a frame, as the page's own
    // spread-out work gets), then one slot written.
    const job = __forms.packCellsSteps(changedCells.entries(), changedCells.size);
    const packing = new Promise((resolve, reject) => {
      const turn = () => {
        const until = performance.now() + 3;
        try {
          for (;;) {
            const step = job.next();
            if (step.done) return resolve(step.value);
            if (performance.now() >= until) break;
          }
        } catch (e) {
          return reject(e);
        }
        requestAnimationFrame(turn);
      };
      turn();
    });
    work = packing.then(text => writeSlot('bench-single-slot', text));
  }
  work.then(() => {
    const answered = performance.now() - t0;
    setTimeout(() => {
      m.on = false;
      window.__result = { gap: m.gap, calls: m.calls, sync: m.sync, answered };
    }, idleMs);
  });
}

// Per region: a checksum of its changed cells, as "rx,rz" -> number.
function regionSums() {
  const sums = {};
  for (const [k, id] of changedCells) {
    const [x, , z] = k.split(',').map(Number), name = __forms.regionName(__forms.regionCode(x, z));
    let hash = id;
    for (let i = 0; i < k.length; i++) hash = Math.imul(hash ^ k.charCodeAt(i), 16777619);
    sums[name] = ((sums[name] ?? 0) + (hash >>> 0)) % 4294967296;
  }
  return sums;
}

const fmt = v => v.toFixed(1).padStart(8);
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measureSaves(page) {
  const kinds = ['none', 'one edit', '20 regions', 'single slot'];
  const rows = Object.fromEntries(kinds.map(k => [k, []]));
  await page.evaluate(call(instrument));
  for (let run = 1; run <= RUNS; run++) {
    // The kinds take turns, so that load on the machine falls on all alike.
    for (const kind of kinds) {
      await h.sleep(300);
      await page.evaluate(`${call(measure, kind, IDLE_MS)}, true`);
      rows[kind].push(await until(page, '__result', kind));
    }
    console.log(`  run ${run}/${RUNS} done`);
  }
  console.log(`save (${RUNS} runs)    longest gap ms: median   max   | sfSave sync ms: median   max | calls | answered after ms (median)`);
  for (const kind of kinds) {
    const r = rows[kind], gaps = r.map(x => x.gap), syncs = r.map(x => x.sync);
    console.log(`${kind.padEnd(14)}${' '.repeat(17)}${fmt(median(gaps))}${fmt(Math.max(...gaps))}   ${' '.repeat(14)}${fmt(median(syncs))}${fmt(Math.max(...syncs))}  ${String(median(r.map(x => x.calls))).padStart(5)}   ${fmt(median(r.map(x => x.answered)))}`);
  }
  const none = median(rows.none.map(x => x.gap));
  console.log(`longest gap over no save: one edit +${(median(rows['one edit'].map(x => x.gap)) - none).toFixed(1)} ms, 20 regions +${(median(rows['20 regions'].map(x => x.gap)) - none).toFixed(1)} ms, single slot +${(median(rows['single slot'].map(x => x.gap)) - none).toFixed(1)} ms (goal: at most +8 ms)`);
}

// Solo pressed from a timer, so that this evaluation is answered first.
function pressSolo() {
  window.__open = {};
  setTimeout(async () => {
    const t0 = performance.now();
    document.getElementById('btnSolo').click();
    await new Promise(r => { const poll = setInterval(() => getComputedStyle(menu).display === 'none' && r(clearInterval(poll)), 1); });
    __open.ms = performance.now() - t0;
    __open.cells = changedCells.size;
  }, 0);
}

// The anchor: the single slot of earlier versions read, unpacked and
// applied, as their Solo did.
function openSingleSlot() {
  window.__open = {};
  setTimeout(async () => {
    const t0 = performance.now();
    const bytes = __forms.unpackWorld(await readSlot('bench-single-slot')), view = new DataView(bytes.buffer);
    for (let at = 0; at < bytes.length; at += __forms.RECORD_BYTES) {
      setBlock(view.getInt32(at, true), view.getInt32(at + 4, true), view.getInt32(at + 8, true), bytes[at + 12], true);
    }
    __open.ms = performance.now() - t0;
    __open.cells = changedCells.size;
  }, 0);
}

// Region by region and, as the anchor, from the single slot, taking turns.
async function measureOpen(x, config, cells) {
  const times = { regions: [], single: [] };
  for (let i = 1; i <= RUNS; i++) {
    for (const [kind, open] of [['regions', pressSolo], ['single', openSingleSlot]]) {
      const game = await withForms(await startProgram(x, config));
      await game.page.evaluate(`${call(open)}, true`);
      const opened = await until(game.page, '__open.ms !== undefined && __open', 'the world opened');
      if (opened.cells !== cells) throw new Error(`opened ${opened.cells} cells of ${cells}`);
      times[kind].push(opened.ms);
      await stopProgram(x, game);
    }
  }
  const line = xs => `median ${median(xs).toFixed(0)}, all ${xs.map(t => t.toFixed(0)).join(' ')}`;
  console.log(`open (${cells} cells), ms: regions (Solo pressed -> world opened) ${line(times.regions)} (goal: at most 500); single slot (read, unpacked, applied) ${line(times.single)}`);
}

// Each round: edits in 20 regions, a save asked for at once, the program
// killed at a random moment within the save's usual time; then started
// again, where every region must be as the last completed save or the save
// under way left it.
async function killDuringSaves(x, config) {
  let game = await withForms(await startProgram(x, config));
  await game.page.evaluate('document.getElementById("btnSolo").click(), true');
  await until(game.page, `!(${MENU_SHOWN}) && savingWorld`, 'the world opened');
  // How long a save of edits in 20 regions takes here, from its start to its answer.
  await game.page.evaluate(`window.__saveTime = null; for (let i = 0; i < 20; i++) setBlock(-160 + 64 * (i % 5), 80, -160 + 64 * Math.floor(i / 5), 7);
    const t0 = performance.now(); saveWorld().then(() => { __saveTime = performance.now() - t0; }), true`);
  const saveTime = await until(game.page, '__saveTime', 'the save of 20 regions');
  let before = await value(game.page, call(regionSums)), opened = 0;
  console.log(`SIGKILL during saves (${KILLS} rounds, killed within ${Math.ceil(saveTime * 1.5)} ms of a save's start):`);
  for (let round = 1; round <= KILLS; round++) {
    // The edits, their regions' sums and the save's start in one evaluation,
    // so that the kill's moment counts from the save's start.
    const after = JSON.parse(await game.page.evaluate(`(() => {
      for (let i = 0; i < 20; i++) setBlock(-160 + 64 * (i % 5) + ${round % 11}, 81 + ${round % 20}, -160 + 64 * Math.floor(i / 5), ${1 + round % 9});
      const sums = JSON.stringify(${call(regionSums)});
      saveWorld();
      return sums;
    })()`));
    await h.sleep(Math.random() * saveTime * 1.5);
    game.host.kill();
    await game.host.exited;
    game.page.close();
    game = await withForms(await startProgram(x, config));
    await game.page.evaluate('document.getElementById("btnSolo").click(), true');
    await until(game.page, `!(${MENU_SHOWN}) && savingWorld`, `round ${round}: the world to open`);
    const status = await value(game.page, STATUS);
    if (/nie dało się/.test(status)) throw new Error(`round ${round}: ${status}`);
    const got = await value(game.page, call(regionSums));
    const names = new Set([...Object.keys(before), ...Object.keys(after), ...Object.keys(got)]);
    let fromSave = 0;
    for (const r of names) {
      if (got[r] === after[r] && got[r] !== before[r]) fromSave++;
      else if (got[r] !== before[r]) throw new Error(`round ${round}: region ${r} is neither its last save nor the save under way`);
    }
    opened++;
    console.log(`  round ${round}: opened, ${fromSave} of the 20 regions from the save under way`);
    before = got;
  }
  await stopProgram(x, game);
  console.log(`  ${opened} of ${KILLS} starts after a kill opened; every region held its last completed save or the save under way${' '.repeat(20)}`);
}

const x = await h.startDisplay();
const config = h.tempDir('stonefold-bench-');
try {
  console.log(`world of ${CELLS} changed cells, the real program (${h.HOST_PROGRAM}) under Xvfb`);
  const game = await withForms(await startProgram(x, config));
  await soloOnClassicTerrain(game.page);
  await until(game.page, 'savingWorld', 'the world to be saved');
  // Built in parts, each answered well within the inspector's time limit.
  for (let part = 20000; part < CELLS + 20000; part += 20000) await game.page.evaluate(`(${buildWorld})(${Math.min(part, CELLS)}), true`);
  await until(game.page, `${STATUS} === ${JSON.stringify(SAVED)} && !saveInFlight && !worldDirty`, 'the first save');
  // Drawing this world in software takes hundreds of milliseconds a frame
  // here, which would hide what a save costs: once it is meshed, the draws
  // are skipped, standing in for frames a graphics card draws.
  await until(game.page, 'toBuild.size === 0', 'the world meshed', 300000);
  await game.page.evaluate('renderer.render = () => {}, true');
  await game.page.evaluate('window.__regions = null; readSlot(worldSlot).then(t => { __regions = JSON.parse(t).regions.length; }), true');
  console.log(`regions: ${await until(game.page, '__regions', 'the world\'s index')} of ${REGION_BLOCKS} × ${REGION_BLOCKS} blocks`);
  await measureSaves(game.page);
  await game.page.evaluate('saveWorld().then(() => { window.__done = true; }), true');
  await until(game.page, 'window.__done === true', 'the last save');
  const cells = await game.page.evaluate('changedCells.size');
  await stopProgram(x, game);
  await measureOpen(x, config, cells);
  if (KILLS > 0) await killDuringSaves(x, config);
} finally {
  await x.stop();
  rmSync(config, { recursive: true, force: true });
}
