// The page's side of the world databases in the real program under a
// virtual display, a world of 100,000 changed cells, beside today's region
// slots (one sfSave per region, the region's cells as base64 in JSON) in
// the same run and the same page.
//
// Figures: per save (one edit; edits in 20 regions), the longest
// synchronous part of one call on the page's thread and the longest gap
// between two turns of the page (a MessageChannel ping chain), with the
// time until the save is answered; the same 20 regions written as today's
// slots; open (Solo pressed -> world opened); close with everything
// unsaved (saveBeforeClose settled); export (the world read and made into a
// .stonefold file by the page, as a browser does) and import (the file
// handed to sfWorldImport); files in the saves folder per world. Drawing is
// skipped once the world is built, and in the runs that open and close it,
// so the figures are the page's own work (software drawing of this world
// takes hundreds of milliseconds a frame here).
//
//   HOST_PROGRAM=build/stonefold-lite node bench/world_regions.mjs [runs] [cells]
//
// Goals: at most 4 ms of one call on the page's thread for one edit and for
// 20 regions; open within 0.3 s; close within 1 s; export and import within
// 1 s each.
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import * as h from '../tests/desktop/harness.mjs';
import { buildWorld, soloOnClassicTerrain, startProgram, stopProgram, until } from './lib/world.mjs';

const RUNS = Number(process.argv[2]) || 5;
const CELLS = Number(process.argv[3]) || 100000;
const IDLE_MS = 1000;
const call = (fn, ...args) => `(${fn})(${args.map(a => JSON.stringify(a)).join(', ')})`;
const value = (page, expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = v => v.toFixed(1).padStart(8);

// In the page: the ping chain, and the synchronous part of every call to
// sfWorldSave and sfSave.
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
  for (const name of ['sfWorldSave', 'sfSave']) {
    const real = window[name];
    window[name] = args => {
      const t0 = performance.now();
      try {
        return real(args);
      } finally {
        if (m.on) {
          m.calls++;
          m.sync = Math.max(m.sync, performance.now() - t0);
        }
      }
    };
  }
}

// One kind of save with the measures on; its figures land in __result.
function measure(kind, idleMs) {
  const m = __m;
  Object.assign(m, { on: true, gap: 0, calls: 0, sync: 0, last: performance.now() });
  window.__result = null;
  const spots = Array.from({ length: 20 }, (_, i) => [-160 + 64 * (i % 5), -160 + 64 * Math.floor(i / 5)]);
  const edit = (x, z) => setBlock(x, 75, z, 1 + getBlock(x, 75, z) % 9);
  const t0 = performance.now();
  let work;
  if (kind === 'one edit') {
    edit(5, 5);
    work = saveWorld();
  } else if (kind === '20 regions') {
    for (const [x, z] of spots) edit(x, z);
    work = saveWorld();
  } else {
    // Today's region slots: each of the 20 regions' cells packed as that
    // form is (JSON, base64) and written with one sfSave.
    work = (async () => {
      for (const [x, z] of spots) {
        const rx = Math.floor(x / 32), rz = Math.floor(z / 32), cells = [];
        for (const [k, id] of changedCells) {
          const [cx, cy, cz] = k.split(',').map(Number);
          if (Math.floor(cx / 32) === rx && Math.floor(cz / 32) === rz) cells.push([cx, cy, cz, id]);
        }
        const bytes = new Uint8Array(cells.length * 13), view = new DataView(bytes.buffer);
        cells.forEach(([cx, cy, cz, id], i) => { view.setInt32(i * 13, cx, true); view.setInt32(i * 13 + 4, cy, true); view.setInt32(i * 13 + 8, cz, true); bytes[i * 13 + 12] = id; });
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        await new Promise(r => setTimeout(r, 0));
        await sfSave({ ID: `bench-slot.r${rx}_${rz}`, Data: JSON.stringify({ format: 'stonefold-world', version: 1, cells: cells.length, data: btoa(text) }) });
      }
    })();
  }
  work.then(() => {
    const answered = performance.now() - t0;
    setTimeout(() => {
      m.on = false;
      window.__result = { gap: m.gap, calls: m.calls, sync: m.sync, answered };
    }, idleMs);
  });
}

// Solo pressed from a timer, so that this evaluation is answered first.
function pressSolo() {
  window.__open = {};
  setTimeout(async () => {
    const t0 = performance.now();
    document.getElementById('btnSolo').click();
    await new Promise(r => { const poll = setInterval(() => savingWorld && r(clearInterval(poll)), 1); });
    __open.ms = performance.now() - t0;
    __open.cells = changedCells.size;
  }, 0);
}

// Export as a browser does it (the world read, the file made), then the
// file imported by the program as a new world.
function exportImport(id) {
  window.__x = {};
  setTimeout(async () => {
    let t0 = performance.now();
    const loaded = await sfWorldLoad({ ID: id });
    const regions = loaded.regions.map(([rx, rz, b64]) => { const raw = atob(b64), bytes = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i); return [rx, rz, bytes]; });
    const file = encodeWorldFile({ name: 'bench', seed: loaded.meta.seed, regions });
    __x.exportMs = performance.now() - t0;
    __x.bytes = file.length;
    t0 = performance.now();
    const checked = decodeWorldFile(file, BLOCKS.length);
    let text = '';
    for (let i = 0; i < file.length; i += 0x8000) text += String.fromCharCode.apply(null, file.subarray(i, i + 0x8000));
    const answer = await sfWorldImport({ ID: 'benchimport' + Date.now(), Data: btoa(text), Blocks: BLOCKS.length });
    __x.importMs = performance.now() - t0;
    __x.ok = answer.ok === 'true' && !checked.error;
    __x.cells = answer.cells;
  }, 0);
}

function closeUnsaved() {
  window.__close = {};
  setTimeout(async () => {
    const t0 = performance.now();
    await saveBeforeClose();
    __close.ms = performance.now() - t0;
  }, 0);
}

const x = await h.startDisplay();
const config = h.tempDir('stonefold-bench-');
try {
  console.log(`world of ${CELLS} changed cells, the real program (${h.HOST_PROGRAM}) under Xvfb`);
  let game = await startProgram(x, config);
  await soloOnClassicTerrain(game.page);
  await until(game.page, 'savingWorld', 'the world to be saved');
  for (let part = 20000; part < CELLS + 20000; part += 20000) await game.page.evaluate(`(${buildWorld})(${Math.min(part, CELLS)}), true`);
  await game.page.evaluate('saveWorld().then(() => { window.__saved = true; }), true');
  await until(game.page, 'window.__saved === true && !worldDirty', 'the first save');
  await until(game.page, 'toBuild.size === 0', 'the world meshed', 300000);
  // Software drawing of this world takes hundreds of milliseconds a frame,
  // which would hide what a save costs: the draws are skipped.
  await game.page.evaluate('renderer.render = () => {}, true');
  const id = await value(game.page, 'chosenWorld.id');
  await game.page.evaluate(`${call(instrument)}, true`);
  const kinds = ['one edit', '20 regions', 'region slots'];
  const rows = Object.fromEntries(kinds.map(k => [k, []]));
  for (let run = 1; run <= RUNS; run++) {
    for (const kind of kinds) {
      await h.sleep(300);
      await game.page.evaluate(`${call(measure, kind, IDLE_MS)}, true`);
      rows[kind].push(await until(game.page, '__result', kind));
    }
  }
  console.log(`save (${RUNS} runs)      longest call on the page's thread ms: median  max | longest gap ms: median  max | calls | answered after ms`);
  for (const kind of kinds) {
    const r = rows[kind];
    console.log(`${kind.padEnd(16)}${' '.repeat(36)}${fmt(median(r.map(v => v.sync)))}${fmt(Math.max(...r.map(v => v.sync)))}${' '.repeat(19)}${fmt(median(r.map(v => v.gap)))}${fmt(Math.max(...r.map(v => v.gap)))}  ${String(median(r.map(v => v.calls))).padStart(5)}  ${fmt(median(r.map(v => v.answered)))}`);
  }
  await game.page.evaluate(`${call(exportImport, id)}, true`);
  const xi = await until(game.page, '__x.ok !== undefined && __x', 'export and import', 120000);
  console.log(`export (page: read + file of ${xi.bytes} bytes) ${xi.exportMs.toFixed(0)} ms; import (page check + sfWorldImport, ${xi.cells} cells, ok ${xi.ok}) ${xi.importMs.toFixed(0)} ms (goal: 1000 each)`);
  await stopProgram(x, game);

  const opens = [];
  for (let i = 0; i < RUNS; i++) {
    game = await startProgram(x, config);
    await until(game.page, `renderer.render = () => {}, worlds.some(w => w.id === ${JSON.stringify(id)})`, 'the world list');
    await game.page.evaluate(`document.querySelectorAll('#worldList li')[worlds.findIndex(w => w.id === ${JSON.stringify(id)})].click(), true`);
    await game.page.evaluate(`${call(pressSolo)}, true`);
    const opened = await until(game.page, '__open.ms !== undefined && __open', 'the world opened');
    opens.push(opened.ms);
    await stopProgram(x, game);
  }
  console.log(`open (${CELLS} cells): median ${median(opens).toFixed(0)} ms, all ${opens.map(t => t.toFixed(0)).join(' ')} (goal: 300)`);

  // Close with everything unsaved: a new world built at once and closed.
  game = await startProgram(x, config);
  await game.page.evaluate('renderer.render = () => {}, document.getElementById("btnNewWorld").click(), true');
  await game.page.evaluate(`${call(pressSolo)}, true`);
  await until(game.page, '__open.ms !== undefined', 'the new world');
  await game.page.evaluate(`(${buildWorld})(${CELLS}), true`);
  await game.page.evaluate(`${call(closeUnsaved)}, true`);
  const closed = await until(game.page, '__close.ms !== undefined && __close', 'the save before close', 60000);
  console.log(`close with ${CELLS} cells unsaved: saveBeforeClose settled after ${closed.ms.toFixed(0)} ms (goal: 1000)`);
  await stopProgram(x, game);

  const saves = join(config, 'StonefoldLite', 'saves');
  const files = readdirSync(join(saves, 'worlds')).filter(f => f.startsWith(id));
  const slots = readdirSync(saves).filter(f => f.startsWith('bench-slot'));
  console.log(`files per world in the saves folder once closed: ${files.length} (${files.join(', ')}); today's slots for the 20 regions alone: ${slots.length}`);
} finally {
  await x.stop();
  rmSync(config, { recursive: true, force: true });
}
