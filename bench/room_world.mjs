// The room's world for a late joiner: a room host page with 100,000 changed
// cells, and a page that joins it, in one headless Chromium, through a local
// signalling server and real WebRTC data channels, each page with its own
// frames. Prints, per run, how long the joiner takes to have the whole world
// (from Join pressed, and from the first slice), and on the room host the
// script time per frame that sending takes and the frames it loses.
//
//   node bench/room_world.mjs [runs] [cells]   (SERVE_PROGRAM as for the page tests)
//
// Goal: the joiner has the whole world in under 3 s. Headless Chromium draws
// in software: with this world the room host's frames take a few hundred
// milliseconds of both cores, and every page on the machine is slowed down.
// So each run is made twice: as drawn, and with the room host's draw calls
// skipped once its world is meshed, a stand-in for frames a graphics card
// draws. Then the real desktop program under Xvfb is the room host, drawing
// as it does (HOST_PROGRAM as for the desktop tests), with a Chromium joiner
// that draws, and again with one whose draw calls are skipped ("(j)").
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startServer } from '../tests/page/harness.mjs';
import { joinThroughMenu, startSignalServer, until } from '../tests/page/mp_room.mjs';
import { openPlayer } from './lib/room.mjs';
import { buildWorld, frameFigures, instrumentFrames, readFrames } from './lib/world.mjs';
import { startDisplay } from '../tests/desktop/harness.mjs';
import { launchDesktop } from '../tests/desktop/rtc_room.mjs';

const RUNS = Number(process.argv[2]) || 3;
const CELLS = Number(process.argv[3]) || 100000;

// On the joiner: when Join is pressed (its click reaching the page, not the
// start of typing the code, which takes the test's driver a second or more),
// when the first slice came, and when the last one had been taken in. The
// slices are read off the connection to the room host, as the page gets them.
function timeArrival() {
  window.__arrival = {};
  addEventListener('click', e => { if (e.target.id === 'btnJoin') __arrival.join ??= performance.now(); }, true);
  const connect = Peer.prototype.connect;
  Peer.prototype.connect = function (...args) {
    const conn = connect.apply(this, args);
    conn.on('data', msg => {
      if (msg?.t !== 'cells') return;
      __arrival.first ??= performance.now();
      // After the page's own listener, which comes after this one.
      if (msg.left === 0) queueMicrotask(() => { [__arrival.last, __arrival.lastAt] = [performance.now(), Date.now()]; });
    });
    return conn;
  };
}

// On the room host: when the last slice went out (clock time, as the
// joiner's clock differs from the room host's page clock), as sent on each
// joiner's connection.
function timeSending() {
  peers.set = function (id, conn) {
    const send = conn.send;
    conn.send = function (msg, ...rest) {
      const sent = send.call(this, msg, ...rest);
      if (msg?.t === 'cells' && msg.left === 0) window.__sentAt = Date.now();
      return sent;
    };
    return Map.prototype.set.call(this, id, conn);
  };
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function measure(open, drawing) {
  const host = await open(), joiner = await open();
  try {
    await host.click('#btnHost');
    const code = await host.evaluate(() => roomCode);
    await host.evaluate(buildWorld, CELLS);
    // The world's own save comes 3 s after the last change: let it pass.
    await until(host, () => document.getElementById('worldStatus').textContent === 'Świat zapisany', undefined, 'the save', 60000);
    // A room host that has played a while has its world meshed.
    await until(host, () => toBuild.size === 0, undefined, 'the meshes', 300000);
    if (!drawing) await host.evaluate(() => { renderer.render = () => {}; });
    await sleep(500);
    await host.evaluate(instrumentFrames);
    await host.evaluate(timeSending);
    await joiner.evaluate(timeArrival);
    await joinThroughMenu(joiner, code);
    await until(joiner, n => __arrival.last !== undefined && changedCells.size === n, await host.evaluate(() => changedCells.size), 'the whole world', 120000);
    const frames = await host.evaluate(readFrames);
    const a = await joiner.evaluate(() => __arrival);
    const sentAt = await host.evaluate(() => __sentAt);
    return { fromJoin: a.last - a.join, fromFirst: a.last - a.first, afterSent: a.lastAt - sentAt, frames: frameFigures(frames) };
  } finally {
    for (const p of [host, joiner]) await p.context().close();
  }
}

// The same with the desktop program as the room host: its page is driven
// through the inspector, with the same page-side functions as source text.
// The joiner draws, or stands in for a player on a machine of its own, whose
// drawing does not take the two cores the room host draws with.
async function measureDesktopHost(browser, server, signal, x, joinerDraws) {
  const d = await launchDesktop({ x, signalUrl: `http://127.0.0.1:${signal.port}/` });
  const joiner = await openPlayer(browser, server, signal);
  if (!joinerDraws) await joiner.evaluate(() => { renderer.render = () => {}; });
  const run = fn => d.page.evaluate(`(${fn})(); true`);
  try {
    await d.page.evaluate(`document.getElementById('btnHost').click(); true`);
    await d.until('peer?.open', 'the room host registered', 30000);
    const code = await d.page.evaluate('roomCode');
    // In pieces: one long call would outlast the inspector's time limit.
    for (let n = Math.min(CELLS, 10000); ; n = Math.min(CELLS, n + 10000)) {
      await d.page.evaluate(`(${buildWorld})(${n}); true`);
      if (n === CELLS) break;
    }
    await d.until(`document.getElementById('worldStatus').textContent === 'Świat zapisany'`, 'the save', 60000);
    await d.until('toBuild.size === 0', 'the meshes', 300000);
    await sleep(500);
    await run(instrumentFrames);
    await run(timeSending);
    await joiner.evaluate(timeArrival);
    await joinThroughMenu(joiner, code);
    await until(joiner, n => __arrival.last !== undefined && changedCells.size === n, await d.page.evaluate('changedCells.size'), 'the whole world', 120000);
    const frames = JSON.parse(await d.page.evaluate(`JSON.stringify((${readFrames})())`));
    const a = await joiner.evaluate(() => __arrival);
    const sentAt = await d.page.evaluate('__sentAt');
    return { fromJoin: a.last - a.join, fromFirst: a.last - a.first, afterSent: a.lastAt - sentAt, frames: frameFigures(frames) };
  } finally {
    await joiner.context().close();
    await d.close();
  }
}

const ms = x => x.toFixed(1).padStart(8);
const row = (i, who, r) => {
  const f = r.frames;
  console.log(`${String(i).padStart(3)}  ${who.padEnd(14)}${ms(r.fromJoin)} ms${' '.repeat(16)}${ms(r.fromFirst)} ms${' '.repeat(4)}${ms(r.afterSent)} ms${' '.repeat(10)}${ms(f.max)}${ms(f.p95)}${ms(f.turn)}      ${String(f.frames).padStart(8)}${String(f.lost).padStart(6)}  (${f.lostBefore} in ${f.before})`);
};
const signal = await startSignalServer();
const server = await startServer();
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
const x = await startDisplay();
try {
  console.log(`late joiner, ${CELLS} changed cells on the room host, headless Chromium joiner, 640x360 pages (goal: whole world < 3000 ms)`);
  console.log('run  room host      Join pressed -> whole world  first slice -> whole world  last sent -> arrived  host: send ms/frame max   p95  longest turn  frames  lost  (anchor: lost in as many frames before)');
  for (let i = 1; i <= RUNS; i++) {
    for (const drawing of [true, false]) row(i, drawing ? 'draws' : 'draws not', await measure(() => openPlayer(browser, server, signal), drawing));
    row(i, 'desktop', await measureDesktopHost(browser, server, signal, x, true));
    row(i, 'desktop (j)', await measureDesktopHost(browser, server, signal, x, false));
  }
} finally {
  await browser.close();
  await x.stop();
  server.stop();
  signal.stop();
}
