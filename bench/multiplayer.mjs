// Message traffic on a room host: a host page and k client pages (k = 1, 2,
// 4) in one headless Chromium, joined through a local signalling server and
// talking over real WebRTC data channels, each page running its own frames.
// On the host it counts the messages sent (its own and relayed) and received
// per second, and the script time per second spent handling received
// messages (applying and relaying them); on the first client, the messages
// it handles per second and their script time (moving and naming figures,
// applying edits). Measured twice: positions only, and with every client
// also changing ten blocks a second.
//
//   node bench/multiplayer.mjs [seconds]     (SERVE_PROGRAM as for the page tests)
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startServer } from '../tests/page/harness.mjs';
import { joinThroughMenu, roomOpen, startSignalServer } from '../tests/page/mp_room.mjs';
import { openPlayer } from './lib/room.mjs';

const SECONDS = Number(process.argv[2]) || 5;
const CLIENTS = [1, 2, 4];

// Counts, on a page, every send on a client connection (room host only),
// every message handled, the time spent handling them, and the frames run.
// Messages are timed where the page takes them: its listeners on each
// connection's data, on the room host's connections to its clients and on
// a client's connection to the room host.
function instrument() {
  const stats = window.__stats = { sent: 0, received: 0, handleMs: 0, frames: 0, since: performance.now() };
  for (const conn of peers.values()) {
    const send = conn.send.bind(conn);
    conn.send = msg => { stats.sent++; return send(msg); };
  }
  for (const conn of [...peers.values(), hostConn].filter(Boolean)) {
    for (const handle of conn.listeners('data')) {
      conn.off('data', handle);
      conn.on('data', msg => {
        const t0 = performance.now();
        handle(msg);
        stats.handleMs += performance.now() - t0;
        stats.received++;
      });
    }
  }
  const countFrame = () => { stats.frames++; requestAnimationFrame(countFrame); };
  requestAnimationFrame(countFrame);
}

function resetStats() {
  Object.assign(__stats, { sent: 0, received: 0, handleMs: 0, frames: 0, since: performance.now() });
}

function readStats() {
  const s = (performance.now() - __stats.since) / 1000;
  return { sent: __stats.sent / s, received: __stats.received / s, handleMs: __stats.handleMs / s, fps: __stats.frames / s };
}

// A client that builds: one block change every 100 ms near the spawn, on
// and off again.
function startBuilding() {
  let n = 0;
  setInterval(() => { setBlock(8 + (n % 5), 40, 8, n % 2 ? 0 : 4); n++; }, 100);
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function measureRoom(open, k) {
  const host = await open();
  const clients = [];
  for (let i = 0; i < k; i++) clients.push(await open());
  try {
    await host.click('#btnHost');
    const code = await host.evaluate(() => roomCode);
    for (const c of clients) await joinThroughMenu(c, code);
    await roomOpen(host, clients);
    const watched = [host, clients[0]];
    for (const p of watched) await p.evaluate(instrument);
    await sleep(1000);  // let the first frames settle
    const measure = async () => {
      for (const p of watched) await p.evaluate(resetStats);
      await sleep(SECONDS * 1000);
      return Promise.all(watched.map(p => p.evaluate(readStats)));
    };
    const rows = {};
    rows.positions = await measure();
    for (const c of clients) await c.evaluate(startBuilding);
    rows.building = await measure();
    return rows;
  } finally {
    for (const p of [host, ...clients]) await p.context().close();
  }
}

const signal = await startSignalServer();
const server = await startServer();
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  console.log(`room host traffic, headless Chromium, 640x360 pages, ${SECONDS} s per figure`);
  console.log('                            ------------------- room host -------------------  ------ first client ------');
  console.log('clients  traffic            sent/s  received/s  handling ms/s  ms/message  frames/s  received/s  ms/message');
  for (const k of CLIENTS) {
    const rows = await measureRoom(() => openPlayer(browser, server, signal), k);
    for (const [name, [h, c]] of Object.entries(rows)) {
      console.log(`${String(k).padStart(7)}  ${name.padEnd(17)} ${h.sent.toFixed(1).padStart(7)} ${h.received.toFixed(1).padStart(11)} ${h.handleMs.toFixed(3).padStart(14)} ${(h.handleMs / h.received).toFixed(3).padStart(11)} ${h.fps.toFixed(1).padStart(9)} ${c.received.toFixed(1).padStart(11)} ${(c.handleMs / c.received).toFixed(3).padStart(11)}`);
    }
  }
} finally {
  await browser.close();
  server.stop();
  signal.stop();
}
