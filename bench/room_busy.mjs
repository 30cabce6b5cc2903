// A full, busy room: a room host and six clients in headless Chromium pages
// (each a browser context of its own) and the real desktop program under
// Xvfb as the seventh client, joined with its --join flag, all through a
// local signalling server and real WebRTC data channels. For `seconds`
// (default 10) every player makes `edits` block changes (default 1,000,
// each player in a place of its own) and says chat lines at the rate limit
// (five lines, then a pause of the limit's window). Prints:
//
// - chat: whether every line reached every player, each sender's lines in
//   the order they were said;
// - edits: how long after the burst every page holds the same world, and
//   how many changed cells that is;
// - the room host page's longest gap between turns (a MessageChannel ping
//   chain) during the burst, beside the same over as long a quiet time just
//   before (the anchor). Its draw calls are stubbed out for both, since
//   software WebGL costs 40-70 ms a frame here; so are the Chromium
//   clients' (seven pages drawing in software would only measure the
//   machine's two cores); the desktop program draws as it does.
//
// All of it is measured twice. First every player has the machine on equal
// terms. Then the room host's browser (a browser of its own) keeps its
// priority and every other player's processes get the lowest, as if each
// player had a machine of their own: eight players on two cores otherwise
// put the time the others have the cores into the room host's gaps.
//
//   node bench/room_busy.mjs [seconds] [edits]   (SERVE_PROGRAM, HOST_PROGRAM)
//
// Goal: every line everywhere in order, the same world on all 8, the room
// host's longest gap 16 ms or less.
import { chromium } from 'playwright-core';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM, CHROMIUM_ARGS, startServer } from '../tests/page/harness.mjs';
import { joinThroughMenu, roomOpen, startSignalServer, until } from '../tests/page/mp_room.mjs';
import { startDisplay, waitFor } from '../tests/desktop/harness.mjs';
import { launchDesktop } from '../tests/desktop/rtc_room.mjs';
import { openPlayer } from './lib/room.mjs';

const SECONDS = Number(process.argv[2]) || 10;
const EDITS = Number(process.argv[3]) || 1000;
const CHROMIUM_CLIENTS = 6;

/* ---- page-side functions (also sent to the desktop program as source) ---- */

// Every chat line this page shows from now on, as [name, text], read off
// the chat log as lines come into it (notices left out).
function recordChat() {
  window.__chat = [];
  if (window.__chatWatched) return;
  window.__chatWatched = true;
  new MutationObserver(records => {
    for (const r of records) {
      for (const line of r.addedNodes) {
        const who = line.querySelector?.('b');
        if (line.classList?.contains('notice') || !who) continue;
        __chat.push([who.textContent.replace(/: $/, ''), line.textContent.slice(who.textContent.length)]);
      }
    }
  }).observe(document.getElementById('chatLog'), { childList: true });
}

// The burst of player `label`: `edits` changes spread evenly over `ms`, in a
// 10x10x10 block of its own far from everyone (above any terrain, so each
// is a change; each round in a block of its own), and chat lines "label #i"
// at the rate limit.
function startBurst([index, label, edits, ms, round]) {
  const CHAT_BURST = 5, CHAT_WINDOW_MS = 5000;   // the page's chat limit: lines in a window
  const burst = window.__burst = { done: false, said: 0 };
  const x0 = 2000 + 64 * index, z0 = 2000 + 64 * round, t0 = performance.now();
  let made = 0;
  const edit = setInterval(() => {
    const due = Math.min(edits, Math.ceil((performance.now() - t0) * edits / ms));
    for (; made < due; made++) setBlock(x0 + made % 10, 40 + Math.floor(made / 100), z0 + Math.floor(made / 10) % 10, 1 + made % 9);
    if (made === edits) {
      clearInterval(edit);
      burst.done = true;
    }
  }, 10);
  const sayFive = () => {
    for (let i = 0; i < CHAT_BURST; i++) sayChat(`${label} #${burst.said++}`);
    if (performance.now() - t0 + CHAT_WINDOW_MS < ms) setTimeout(sayFive, CHAT_WINDOW_MS + 500);
  };
  sayFive();
}

// The longest gap between two turns of the page's thread, from a
// MessageChannel ping chain: each message posts the next one. Beside it the
// longest task of the page's own code, a message handled or a frame: with
// eight pages on two cores a gap also holds the time other pages had the
// cores.
function watchGaps() {
  const gaps = window.__gaps = { longest: 0, longestTask: 0, on: true };
  if (!window.__tasksTimed) {
    window.__tasksTimed = true;
    const timed = run => function (...args) {
      const t0 = performance.now();
      try {
        return run.apply(this, args);
      } finally {
        __gaps.longestTask = Math.max(__gaps.longestTask, performance.now() - t0);
      }
    };
    // Frames: every frame callback. Messages: what each client's connection
    // hands the page, from the connections the room host takes from now on
    // and those it has.
    const askFrame = window.requestAnimationFrame;
    window.requestAnimationFrame = run => askFrame(timed(run));
    const timeMessages = conn => {
      const on = conn.on;
      conn.on = function (type, run, ...rest) { return on.call(this, type, type === 'data' ? timed(run) : run, ...rest); };
      for (const run of conn.listeners('data')) {
        conn.off('data', run);
        on.call(conn, 'data', timed(run));
      }
    };
    for (const conn of peers.values()) timeMessages(conn);
    peers.set = function (id, conn) {
      timeMessages(conn);
      return Map.prototype.set.call(this, id, conn);
    };
  }
  const channel = new MessageChannel();
  let lastAt = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    gaps.longest = Math.max(gaps.longest, now - lastAt);
    lastAt = now;
    if (gaps.on) channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
}

function stopGaps() {
  __gaps.on = false;
  return [__gaps.longest, __gaps.longestTask];
}

// The world as a short text: the number of changed cells and a hash of them.
function worldDigest() {
  const cells = [...changedCells].map(([k, id]) => k + '=' + id).sort();
  let hash = 0;
  for (const cell of cells) for (let i = 0; i < cell.length; i++) hash = (Math.imul(hash, 31) + cell.charCodeAt(i)) | 0;
  return `${cells.length}:${hash}`;
}

/* ---- the players ---------------------------------------------------------- */

// The same calls on a Chromium page and on the desktop program's page.
const chromiumPlayer = page => ({
  call: (fn, arg) => page.evaluate(fn, arg),
});
const desktopPlayer = d => ({
  call: async (fn, arg) => JSON.parse(await d.page.evaluate(`JSON.stringify((${fn})(${JSON.stringify(arg)}) ?? null)`)),
});

// Each sender's lines must be "label #0", "label #1", ... in that order.
function chatInOrder(lines, labels, expectedPerSender) {
  const seen = new Map(labels.map(l => [l, []]));
  for (const [, text] of lines) {
    const m = /^(p\d+) #(\d+)$/.exec(text);
    if (m && seen.has(m[1])) seen.get(m[1]).push(Number(m[2]));
  }
  return labels.every(l => {
    const got = seen.get(l);
    return got.length === expectedPerSender.get(l) && got.every((n, i) => n === i);
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// The other players' browser is started through a script that notes its
// process id, so that its processes can be found again.
function notingChromium() {
  const dir = mkdtempSync(join(tmpdir(), 'room-busy-')), pidFile = join(dir, 'pid'), script = join(dir, 'chromium');
  writeFileSync(script, `#!/bin/sh\necho $$ > ${pidFile}\nexec ${CHROMIUM} "$@"\n`);
  chmodSync(script, 0o755);
  return { script, pid: () => Number(readFileSync(pidFile, 'utf8')), remove: () => rmSync(dir, { recursive: true }) };
}

// A process and all its descendants, from /proc.
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const tree = [];
  for (let todo = [root]; todo.length > 0;) {
    const pid = todo.pop();
    tree.push(pid);
    todo.push(...(children.get(pid) ?? []));
  }
  return tree;
}

const lowestPriority = roots => execFileSync('renice', ['-n', '19', '-p', ...roots.flatMap(processTree).map(String)], { stdio: 'ignore' });

const signal = await startSignalServer();
const server = await startServer();
const launch = executablePath => chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
const others = notingChromium();
const hostBrowser = await launch(CHROMIUM), browser = await launch(others.script);
const x = await startDisplay();
let desktop;
try {
  const host = await openPlayer(hostBrowser, server, signal);
  await host.click('#btnHost');
  await until(host, () => peer?.open, undefined, 'the room open', 30000);
  const code = await host.evaluate(() => roomCode);
  const clients = [];
  for (let i = 0; i < CHROMIUM_CLIENTS; i++) {
    const c = await openPlayer(browser, server, signal);
    await joinThroughMenu(c, code);
    clients.push(c);
  }
  desktop = await launchDesktop({ x, signalUrl: `http://127.0.0.1:${signal.port}/` },
    { args: ['--signal', `http://127.0.0.1:${signal.port}/`, '--join', code] });
  await desktop.page.evaluate(`document.getElementById('btnJoin').click(); true`);
  await roomOpen(host, clients);
  await until(host, n => peers.size === n && [...peers.values()].every(c => c.open), CHROMIUM_CLIENTS + 1, 'the desktop program in the room', 60000);
  await desktop.until('hostConn?.open && roomWorldIn', 'the desktop program joined', 60000);

  const players = [chromiumPlayer(host), ...clients.map(chromiumPlayer), desktopPlayer(desktop)];
  for (const p of [host, ...clients]) await p.evaluate(() => { renderer.render = () => {}; });
  console.log(`busy room: a room host and ${CHROMIUM_CLIENTS} clients in headless Chromium, the desktop program as one more client; ${EDITS} edits from each over ${SECONDS} s, chat at the rate limit`);
  console.log('\nround 1: every player on equal terms');
  await busyRound(host, players, 0);
  lowestPriority([others.pid(), desktop.host.proc.pid]);
  console.log('\nround 2: the other players\' processes at the lowest priority (nice 19), the room host\'s at its own');
  await busyRound(host, players, 1);
  for (const p of [host, ...clients]) await p.context().close();
} finally {
  await desktop?.close();
  await browser.close();
  await hostBrowser.close();
  others.remove();
  await x.stop();
  server.stop();
  signal.stop();
}

// One round: the room host's quiet anchor, then the burst, and what every
// player ends with.
async function busyRound(host, players, round) {
  const labels = players.map((_, i) => `p${i}`);
  for (const p of players) await p.call(recordChat);

  // The anchor: the room host's longest gap in as long a quiet time.
  await host.evaluate(watchGaps);
  await sleep(SECONDS * 1000);
  const [quietGap, quietTask] = await host.evaluate(stopGaps);

  await host.evaluate(watchGaps);
  const started = Date.now();
  await Promise.all(players.map((p, i) => p.call(startBurst, [i, labels[i], EDITS, SECONDS * 1000, round])));
  for (const p of players) await waitFor(() => p.call(() => __burst.done), 'a player\'s edits made', 120000, 100);
  const [burstGap, burstTask] = await host.evaluate(stopGaps);
  const burstEnd = Date.now();

  const said = new Map(await Promise.all(players.map(async (p, i) => [labels[i], await p.call(() => __burst.said)])));
  const expectedLines = [...said.values()].reduce((a, b) => a + b, 0);
  await waitFor(async () => {
    for (const p of players) if ((await p.call(() => __chat.length)) < expectedLines) return false;
    return true;
  }, 'every line everywhere', 60000, 200).catch(() => {});
  const ordered = [];
  for (const p of players) ordered.push(chatInOrder(await p.call(() => __chat), labels, said));

  let digests = [];
  const converged = await waitFor(async () => {
    digests = await Promise.all(players.map(p => p.call(worldDigest)));
    return digests.every(d => d === digests[0]);
  }, 'the same world on every page', 120000, 250).then(() => true, () => false);
  const convergedAfter = Date.now() - burstEnd;

  console.log(`burst: ${((burstEnd - started) / 1000).toFixed(1)} s for ${EDITS} edits from each of ${players.length} players`);
  console.log(`chat: ${expectedLines} lines said; every line on every player in send order: ${ordered.map((ok, i) => `${labels[i]}${i === players.length - 1 ? ' (desktop)' : ''} ${ok ? 'yes' : 'NO'}`).join(', ')}`);
  console.log(`edits: same world on all ${players.length}: ${converged ? `yes, ${convergedAfter} ms after the burst` : 'NO'}; changed cells ${digests.map(d => d.split(':')[0]).join(' ')}`);
  console.log(`room host longest gap between turns (draws stubbed): burst ${burstGap.toFixed(1)} ms, quiet anchor ${quietGap.toFixed(1)} ms (goal <= 16 ms)`);
  console.log(`room host longest task of its own code (a message handled or a frame): burst ${burstTask.toFixed(1)} ms, quiet anchor ${quietTask.toFixed(1)} ms`);
}
