// Rooms that mix the real desktop program (its WebRTC comes from the native
// engine behind the page's shim) with game pages in Chromium, all pointed at
// one local signalling server through the page address's `signal`
// parameter. For the desktop tests and the benchmark; run inside
// tests/netns.sh.
//
//   const world = await startRoomWorld();     // signalling server, Chromium, display
//   const d = await launchDesktop(world);     // d.page.evaluate('expr'), d.host
//   const c = await world.chromiumPage();     // c.page (playwright), c.errors
//   ...
//   await d.close();  await world.stop();
import * as h from './harness.mjs';
import { openGame } from '../page/harness.mjs';
import { allowSignalServer, openPage, startSignalServer } from '../page/mp_room.mjs';

export async function startRoomWorld() {
  const signal = await startSignalServer();
  const signalUrl = `http://127.0.0.1:${signal.port}/`;
  let game, x;
  try {
    // Chromium's frames are run by hand: only the front tab would get them.
    game = await openGame({ frames: 'manual' });
    await allowSignalServer(game.context, signal.port);
    x = await h.startDisplay();
  } catch (e) {
    await game?.close();
    signal.stop();
    throw e;
  }
  const pageUrl = `${game.url}?signal=${encodeURIComponent(signalUrl)}`;
  return {
    signal, signalUrl, game, x,
    chromiumPage: () => openPage(game.context, pageUrl),
    async stop() {
      await game.close();
      await x.stop();
      signal.stop();
    },
  };
}

// The desktop program in the world's room network, its page loaded and
// running, with the inspector connected. Collects the page's uncaught
// errors in window.__errors.
export async function launchDesktop(world, { args = ['--signal', world.signalUrl], env = {} } = {}) {
  const host = await h.launchHost({ x: world.x, env: { XDG_CONFIG_HOME: h.tempDir(), ...env }, debug: true, args });
  try {
    await h.findWindow(world.x);
    const page = await h.connectInspector(host.inspectorPort);
    await page.waitForPage();
    await h.waitFor(() => page.evaluate('typeof mpTick === "function" && last > 0'), 'the page script');
    await page.evaluate(`window.__errors = [];
      addEventListener('error', e => __errors.push(String(e.message)));
      addEventListener('unhandledrejection', e => __errors.push(String(e.reason)));
      true`);
    const until = (expression, what, timeoutMs = 20000) => h.waitFor(() => page.evaluate(expression), what, timeoutMs);
    return {
      host, page, until,
      // Closes the window as a user would; resolves with the exit.
      async close() {
        page.close();
        if (host.proc.exitCode === null && host.proc.signalCode === null) await h.closeWindow(world.x).catch(() => {});
        const exit = await Promise.race([host.exited, h.sleep(15000).then(() => null)]);
        host.kill();
        return exit;
      },
    };
  } catch (e) {
    host.kill();
    throw new Error(`${e.message}\nprogram's stderr:\n${host.stderr()}`, { cause: e });
  }
}

// Where the figure under a sender key stands, as its feet (page source).
export const figureFeet = (from) => `(() => {
  const g = ghosts.get(${JSON.stringify(from)});
  return g && g.parent === scene ? [g.position.x, g.position.y - 0.9, g.position.z] : null;
})()`;

export const sameFeet = (a, b) => Array.isArray(a) && a.every((v, i) => Math.abs(v - b[i]) < 1e-9);

// Page source for a Chromium page: defines window.__floodOn(conn), which
// turns a peer library connection into a hostile one. It sends 60 kB frames
// on the connection's own channel as fast as the channel takes them,
// keeping 4 MiB buffered. The frames are JSON arrays, which the game reads
// as no message at all. Progress lands in window.__flood: bytes sent, and
// how many flooding connections closed.
export const FLOODER = `(() => {
  const flood = window.__flood = { sent: 0, closed: 0 };
  const frame = new TextEncoder().encode(JSON.stringify(['z'.repeat(60000)]));
  window.__floodOn = conn => {
    const dc = conn.dataChannel;
    conn.on('close', () => { flood.closed++; });
    dc.bufferedAmountLowThreshold = 1 << 20;
    const pump = () => {
      while (dc.readyState === 'open' && dc.bufferedAmount < 4 << 20) {
        dc.send(frame);
        flood.sent += frame.length;
      }
    };
    dc.addEventListener('bufferedamountlow', pump);
    pump();
  };
  return true;
})()`;

// The resident memory of a process, in MB (10^6 bytes).
export async function residentMB(pid) {
  const { readFile } = await import('node:fs/promises');
  const kB = Number((await readFile(`/proc/${pid}/status`, 'utf8')).match(/VmRSS:\s+(\d+)/)[1]);
  return kB * 1024 / 1e6;
}
