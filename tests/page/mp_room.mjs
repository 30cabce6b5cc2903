// Rooms of real pages for the multiplayer tests and benchmark: a real
// signalling server from the npm package `peer` on loopback, and pages whose
// peer library is pointed at it from outside by an init script, which also
// leaves out STUN servers and counts the peers made. (A page can also be
// sent there by its own address, ?signal=http%3A%2F%2F127.0.0.1%3APORT%2F.)
//
//   const room = roomGame(options);                  // in a test file: all of the below
//   const signal = await startSignalServer();        // {port, stop()}
//   await allowSignalServer(context, signal.port);   // past the harness's filter
//   const h = await openPage(context, url, [useSignalServer(signal.port)]);
//   await h.page.evaluate(...);  h.errors            // uncaught page errors
//   await until(h.page, () => pc.textContent === '3', undefined, 'three players');
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { SOURCE_DIR, openGame } from './harness.mjs';

// The server runs in a child process: its timers never let a process end,
// so it is stopped by ending the child. It also ends when its parent does
// (its standard input closes), so a crashed test leaves nothing behind.
const SERVER_SOURCE = `
import { PeerServer } from 'peer';
PeerServer({ port: 0, host: '127.0.0.1', path: '/' }, server => console.log(server.address().port));
process.stdin.on('end', () => process.exit()).resume();
`;

export function startSignalServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', SERVER_SOURCE],
      { cwd: SOURCE_DIR, stdio: ['pipe', 'pipe', 'inherit'] });
    const stop = () => { if (child.exitCode === null && child.signalCode === null) child.kill(); };
    child.once('error', reject);
    child.once('exit', code => reject(new Error(`signalling server exited (${code}) before listening`)));
    createInterface({ input: child.stdout }).once('line', line => resolve({ port: Number(line), stop }));
  });
}

// The browser harness refuses every request that leaves the game's server;
// the signalling server's HTTP requests (a client fetches its random id) go
// through. Its WebSocket is not routed at all.
export function allowSignalServer(context, port) {
  return context.route(url => url.hostname === '127.0.0.1' && url.port === String(port), route => route.continue());
}

// Init script: when the peer library defines the global `Peer`, it is
// replaced by a subclass whose peers use the local server and no STUN
// servers (there is no internet). It also counts the peers made.
export function useSignalServer(port) {
  return `(() => {
    const LOCAL = { host: '127.0.0.1', port: ${port}, path: '/', secure: false, key: 'peerjs', config: { iceServers: [] } };
    window.__peersMade = 0;
    let local;
    Object.defineProperty(window, 'Peer', {
      configurable: true,
      get: () => local,
      set(Library) {
        local = class extends Library {
          constructor(id, options) { window.__peersMade++; super(id, { ...options, ...LOCAL }); }
        };
      },
    });
  })();`;
}

// For a whole test file: one signalling server and one game (openGame with
// these options), made before the file's tests and stopped after them.
// room.page() opens a page of the game pointed at the server; room.game and
// room.signal are there once the tests run.
export function roomGame(options) {
  const room = {
    game: null,
    signal: null,
    page: () => openPage(room.game.context, room.game.url, [useSignalServer(room.signal.port)]),
  };
  before(async () => {
    room.signal = await startSignalServer();
    room.game = await openGame(options);
    await allowSignalServer(room.game.context, room.signal.port);
  });
  after(async () => {
    await room.game?.close();
    room.signal?.stop();
  });
  return room;
}

// A new page of the context, with its own init scripts, loaded; errors
// collects its uncaught errors.
export async function openPage(context, url, initScripts = []) {
  const page = await context.newPage();
  for (const script of initScripts) await page.addInitScript(script);
  const errors = [];
  page.on('pageerror', e => errors.push(e));
  await page.goto(url);
  return { page, errors };
}

// Waits until fn(arg) is truthy in the page. Polls on a timer, since the
// tests may have taken over the page's animation frames.
export async function until(page, fn, arg, what, timeout = 20000) {
  try {
    await page.waitForFunction(fn, arg, { polling: 50, timeout });
  } catch (e) {
    throw new Error(`timed out waiting for ${what}`, { cause: e });
  }
}

// Presses Solo or Host (`button`) in the start menu and waits until the
// game has started: the world opened from the store and, for Host, the room
// drawn its code.
export async function startOwn(page, button) {
  await page.click(button);
  await until(page, () => !starting, null, 'the game to start');
}

// Joins a loaded page to a room through the start menu, as a user would:
// the code typed key by key into the field.
export async function joinThroughMenu(page, code) {
  await page.click('#code');
  await page.keyboard.type(code);
  await page.click('#btnJoin');
}

// A position message as a page sends it, standing at (x, y, z) and looking
// straight ahead; tests send them as markers behind other traffic.
export const position = (x, n, y = 0, z = 0) => ({ t: 'pos', x, y, z, yaw: 0, pitch: 0, n });

// Resolves once every client connection of the room host and every
// client's connection to it is open.
export async function roomOpen(host, clients) {
  await until(host, n => peers.size === n && [...peers.values()].every(c => c.open), clients.length, 'the room host\'s connections');
  for (const client of clients) await until(client, () => hostConn !== null && hostConn.open, undefined, 'a client\'s connection');
}

// The pointer freed, as the player's Escape frees it (a key pressed through
// the browser's test interface does not): clicks reach the panels again.
export const freePointer = page => page.evaluate(() => document.exitPointerLock());
