// Saves that always land, in two parts.
//
// A busy room: a room host and a client, two headless Chromium pages with a
// local signalling server and real data channels (the room host saves to
// the browser's storage, the slot of a page outside the program). The room
// host's world has `cells` changed cells; the client changes one more cell
// every 500 ms for `seconds`, never pausing as long as a save waits for
// quiet. Per edit: from the client's change to the room host's slot write
// that first holds it (p50, p99, max). As the anchor, in the same run: one
// edit alone afterwards, which waits the full quiet time of 3 s. Headless
// Chromium draws in software, and with a big world a frame takes hundreds of
// milliseconds of both cores; so each run is made twice, as drawn and with
// the room host's draw calls skipped once its world is meshed (a stand-in for
// frames a graphics card draws), as in room_world.mjs.
//
// Closing the real program under Xvfb: Solo, a world of `cells` changed
// cells built and the window closed at once, nothing of it saved yet. From
// the close request to the program's exit, and whether the slot then holds
// every cell. As the anchor, the same close with nothing unsaved.
//
//   node bench/save_close.mjs [runs] [cells] [seconds]   (inside tests/netns.sh;
//   SERVE_PROGRAM and HOST_PROGRAM as for the tests)
//
// Goals: every edit in the slot within 10 s (p99); the program ends within
// 3 s of the close, with nothing lost.
import { rmSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startServer } from '../tests/page/harness.mjs';
import { joinThroughMenu, roomOpen, startSignalServer, until } from '../tests/page/mp_room.mjs';
import * as h from '../tests/desktop/harness.mjs';
import { openPlayer } from './lib/room.mjs';
import { buildWorld } from './lib/world.mjs';

const RUNS = Number(process.argv[2]) || 3;
const CELLS = Number(process.argv[3]) || 100000;
const SECONDS = Number(process.argv[4]) || 60;
const EDIT_EVERY_MS = 500;
const MARK_Y = 90;   // the edits' cells: x = their number, high above anything built

/* a busy room */

// On the room host: the clock time at which each marked edit was first in a
// slot write that succeeded: the program's sfSave, or local storage in a
// browser.
function noteLandings(markY) {
  window.__landed = {};
  const landed = data => {
    const t = Date.now(), bytes = Uint8Array.from(atob(JSON.parse(data).data), c => c.charCodeAt(0));
    const view = new DataView(bytes.buffer);
    for (let at = 0; at < bytes.length; at += 13) {
      if (view.getInt32(at + 4, true) === markY) __landed[view.getInt32(at, true)] ??= t;
    }
  };
  // Only region slots hold cell records; the index and the world list do not.
  const cellsIn = data => { try { return typeof JSON.parse(data).data === 'string'; } catch { return false; } };
  if (typeof window.sfSave === 'function') {
    const save = window.sfSave;
    window.sfSave = async args => {
      const answer = await save(args);
      if (answer.ok === 'true' && cellsIn(args.Data)) landed(args.Data);
      return answer;
    };
  } else {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, data) {
      setItem.call(this, k, data);
      if (cellsIn(data)) landed(data);
    };
  }
}

// On the client: edits number from, from + 1, ... every everyMs while
// count lasts; answers the clock time of each.
function editEvery([from, count, everyMs, markY]) {
  return new Promise(resolve => {
    const sent = [];
    const timer = setInterval(() => {
      const n = from + sent.length;
      setBlock(n, markY, 0, 1 + n % 9);
      sent.push(Date.now());
      if (sent.length === count) {
        clearInterval(timer);
        resolve(sent);
      }
    }, everyMs);
  });
}

const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * p) - 1)];

async function busyRoom(browser, server, signal, drawing) {
  const host = await openPlayer(browser, server, signal), client = await openPlayer(browser, server, signal);
  try {
    await host.click('#btnHost');
    const code = await host.evaluate(() => roomCode);
    await host.evaluate(buildWorld, CELLS);
    await until(host, () => document.getElementById('worldStatus').textContent === 'Świat zapisany' && !saveInFlight && !worldDirty, undefined, 'the first save', 120000);
    if (!drawing) {
      await until(host, () => toBuild.size === 0, undefined, 'the meshes', 300000);
      await host.evaluate(() => { renderer.render = () => {}; });
    }
    await joinThroughMenu(client, code);
    await roomOpen(host, [client]);
    await host.evaluate(noteLandings, MARK_Y);
    const count = Math.round(SECONDS * 1000 / EDIT_EVERY_MS);
    const sent = await client.evaluate(editEvery, [0, count, EDIT_EVERY_MS, MARK_Y]);
    // The anchor: one edit alone, after a pause.
    await until(host, n => __landed[n - 1] !== undefined, count, 'the last edit in the slot', 60000);
    const [alone] = await client.evaluate(editEvery, [count, 1, 0, MARK_Y]);
    await until(host, n => __landed[n] !== undefined, count, 'the edit alone in the slot', 60000);
    const landed = await host.evaluate(() => __landed);
    const delays = sent.map((t, i) => landed[i] - t);
    return { delays, alone: landed[count] - alone };
  } finally {
    for (const p of [host, client]) await p.context().close();
  }
}

/* closing the program */

async function startProgram(x, config) {
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  await h.findWindow(x);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.waitFor(() => page.evaluate('world.size >= 27'), 'the start area', 60000);
  await page.evaluate('document.getElementById("btnSolo").click(), true');
  await h.waitFor(() => page.evaluate('getComputedStyle(menu).display === "none" && savingWorld'), 'the game to start', 60000);
  return { host, page };
}

// From the close request to the program's exit, in ms, and its status.
async function timeClose(x, { host, page }) {
  const t0 = performance.now();
  await h.closeWindow(x);
  const { code } = await host.exited;
  const ms = performance.now() - t0;
  page.close();
  return { ms, code };
}

// The cells the world played last holds in its slot files, region by region
// (13 bytes a cell record).
function storedCells(config) {
  const saves = join(config, 'StonefoldLite', 'saves'), slot = name => JSON.parse(readFileSync(join(saves, name + '.json'), 'utf8'));
  const world = 'world-' + slot('worlds').worlds[0].id;
  let cells = 0;
  for (const [rx, rz] of slot(world).regions) cells += Buffer.from(slot(`${world}.r${rx}_${rz}`).data, 'base64').length / 13;
  return cells;
}

async function closeRun(x) {
  const config = h.tempDir('stonefold-bench-');
  try {
    const built = await startProgram(x, config);
    await built.page.evaluate(`(${buildWorld})(${CELLS}), true`);
    const unsaved = await built.page.evaluate('worldDirty && !saveInFlight');
    const loaded = await timeClose(x, built);
    const cells = storedCells(config);
    const clean = await timeClose(x, await startProgram(x, config));
    return { unsaved, loaded, cells, clean };
  } finally {
    rmSync(config, { recursive: true, force: true });
  }
}

const ms = v => v.toFixed(0).padStart(7);

const signal = await startSignalServer();
const server = await startServer();
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  console.log(`busy room: a client's edit every ${EDIT_EVERY_MS} ms for ${SECONDS} s, room host with ${CELLS} changed cells, headless Chromium (goal: p99 <= 10000 ms)`);
  console.log('run  room host   edit -> room host\'s slot:   p50      p99      max   edits   (anchor: one edit alone)');
  for (let i = 1; i <= RUNS; i++) {
    for (const drawing of [true, false]) {
      const { delays, alone } = await busyRoom(browser, server, signal, drawing);
      console.log(`${String(i).padStart(3)}  ${drawing ? 'draws    ' : 'draws not'}${' '.repeat(24)}${ms(percentile(delays, 0.5))}  ${ms(percentile(delays, 0.99))}  ${ms(Math.max(...delays))}  ${String(delays.length).padStart(6)}   (${ms(alone)} ms)`);
    }
  }
} finally {
  await browser.close();
  server.stop();
  signal.stop();
}

const x = await h.startDisplay();
try {
  console.log(`closing the program (${h.HOST_PROGRAM}) under Xvfb with ${CELLS} changed cells unsaved (goal: exit <= 3000 ms, nothing lost)`);
  console.log('run  unsaved at close  close -> exit  status  cells in slot   (anchor: close -> exit, nothing unsaved)');
  for (let i = 1; i <= RUNS; i++) {
    const r = await closeRun(x);
    console.log(`${String(i).padStart(3)}  ${String(r.unsaved).padEnd(15)}  ${ms(r.loaded.ms)} ms  ${String(r.loaded.code).padStart(6)}  ${String(r.cells).padStart(13)}   (${ms(r.clean.ms)} ms, status ${r.clean.code})`);
  }
} finally {
  await x.stop();
}
