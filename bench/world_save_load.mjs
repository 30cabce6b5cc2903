// Saving and loading a world of 100,000 changed cells in the real program
// under a virtual display, through its slot file.
//
// Save: the world is built in Solo, then saved several times (one more change
// each time, the save asked for at once). Per save: the page's script time per
// frame spent on it (packing and the synchronous part of sfSave), max and
// 95th percentile, the frames it spanned and the frames lost, and the time
// until the save was answered. As an anchor, the same packing done all at
// once, as one task.
// Load: the program started again on that slot, Solo pressed: the time until
// the cells are applied.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/world_save_load.mjs [runs] [cells]
//
// Goals: a save costs the page's script under 5 ms per frame and loses no
// frame; loading and applying takes under 1 s.
import { rmSync } from 'node:fs';
import * as h from '../tests/desktop/harness.mjs';
import { buildWorld, frameFigures, instrumentFrames, readFrames, soloOnClassicTerrain, startProgram, stopProgram, until } from './lib/world.mjs';

const RUNS = Number(process.argv[2]) || 3;
const CELLS = Number(process.argv[3]) || 100000;
const SAVED = 'Świat zapisany';

const call = fn => `(${fn})()`;

// Solo pressed from a timer, so that this evaluation is answered first; the
// time until applyWorld has run, and of it: until the slot was read (sfLoad
// answered), unpacking, applying.
function pressSolo() {
  window.__load = {};
  const read = readSlot, unpack = unpackWorld, apply = applyWorld;
  window.readSlot = id => read(id).finally(() => { __load.read = performance.now(); });
  window.unpackWorld = text => { const t0 = performance.now(); try { return unpack(text); } finally { __load.unpack = performance.now() - t0; } };
  window.applyWorld = bytes => { const t0 = performance.now(); apply(bytes); __load.applied = performance.now(); __load.apply = __load.applied - t0; };
  setTimeout(() => {
    __load.pressed = performance.now();
    document.getElementById('btnSolo').click();
  }, 0);
}

// One more change, then a save at once (not 3 s later); its answer's time.
function saveNow() {
  window.__saved = null;
  setBlock(0, 70, changedCells.size % 1000, 4);
  const t0 = performance.now();
  saveWorld().then(() => { __saved = performance.now() - t0; });
}

// The anchor: the same packing as one task.
function packAtOnce() {
  const t0 = performance.now();
  runPaced(packCellsSteps(changedCells.entries(), changedCells.size)).finish();
  return performance.now() - t0;
}

const ms = x => x.toFixed(1).padStart(8);

const x = await h.startDisplay();
const config = h.tempDir('stonefold-bench-');
try {
  console.log(`world of ${CELLS} changed cells, the real program (${h.HOST_PROGRAM}) under Xvfb`);
  let game = await startProgram(x, config);
  await soloOnClassicTerrain(game.page);
  await game.page.evaluate(`(${buildWorld})(${CELLS}), true`);
  await until(game.page, `worldStatusLine.textContent === ${JSON.stringify(SAVED)} && !saveInFlight`, 'the first save');
  console.log('save  script ms/frame max    p95  longest turn  sfSave call  frames  lost  (anchor: lost in as many frames before)  frame period  answered after  all at once (anchor)');
  for (let i = 1; i <= RUNS; i++) {
    await h.sleep(500);
    await game.page.evaluate(call(instrumentFrames));
    await h.sleep(300);
    await game.page.evaluate(call(saveNow));
    const answered = await until(game.page, '__saved', 'the save');
    await h.sleep(300);
    const f = frameFigures(await game.page.evaluate(`JSON.stringify((${readFrames})())`).then(JSON.parse));
    const once = await game.page.evaluate(call(packAtOnce));
    console.log(`${String(i).padStart(4)}  ${ms(f.max)}${ms(f.p95)}${ms(f.turn)}      ${ms(f.write)}     ${String(f.frames).padStart(8)}${String(f.lost).padStart(6)}  (${f.lostBefore} in ${f.before})${' '.repeat(26)}${ms(f.period)} ms ${ms(answered)} ms   ${ms(once)} ms`);
  }
  const cells = await game.page.evaluate('changedCells.size');
  await stopProgram(x, game);

  console.log(`load (${cells} cells)  Solo pressed -> cells applied   of it: slot read   unpack    apply`);
  for (let i = 1; i <= RUNS; i++) {
    game = await startProgram(x, config);
    await game.page.evaluate(call(pressSolo));
    await until(game.page, 'getComputedStyle(menu).display === "none" && __load.applied !== undefined', 'the game to start');
    const load = await game.page.evaluate('JSON.stringify({ ...__load, cells: changedCells.size })').then(JSON.parse);
    if (load.cells !== cells) throw new Error(`loaded ${load.cells} cells of ${cells}`);
    console.log(`${String(i).padStart(4)}${' '.repeat(17)}${ms(load.applied - load.pressed)} ms    ${ms(load.read - load.pressed)} ${ms(load.unpack)} ${ms(load.apply)}`);
    await stopProgram(x, game);
  }
} finally {
  await x.stop();
  rmSync(config, { recursive: true, force: true });
}
