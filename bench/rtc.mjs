// Data channels of the desktop program (native engine behind the page's
// shim) against Chromium's own, side by side in one run. An echo peer in a
// Chromium page answers every message; a Chromium page and then the real
// desktop program (under Xvfb) each connect to it through the page's peer
// library and time:
//   - the connection's open: from connect() to the connection's "open";
//   - 200 sequential round trips of a small JSON message (p50, p95, max);
// for three connections each, with neither page drawing frames. Then, from the program itself, the longest
// time its UI thread spent in one bridge call and in one event delivery,
// and the time a Chromium peer took to see the close after the window was
// asked to close.
//
//   node bench/rtc.mjs   (HOST_PROGRAM, SERVE_PROGRAM as for the tests)
//
// It runs itself inside tests/netns.sh: no WebRTC traffic leaves the machine.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import * as h from '../tests/desktop/harness.mjs';
import { until } from '../tests/page/mp_room.mjs';
import { launchDesktop, startRoomWorld } from '../tests/desktop/rtc_room.mjs';

const ROUND_TRIPS = 200;
const CONNECTIONS = 3;

if (!process.env.SF_BENCH_NETNS) {
  const self = fileURLToPath(import.meta.url);
  const netns = path.join(path.dirname(self), '../tests/netns.sh');
  const run = spawnSync(netns, ['env', 'SF_BENCH_NETNS=1', process.execPath, self], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

// Page source: a peer of the library on the local server. The echo answers
// every message with itself.
const peerOptions = (port) => `{ host: '127.0.0.1', port: ${port}, path: '/', secure: false, key: 'peerjs', config: { iceServers: [] } }`;
const ECHO = (port, id) => `(() => {
  window.__echo = new Peer('${id}', ${peerOptions(port)});
  __echo.on('connection', conn => conn.on('data', msg => conn.send(msg)));
  return true;
})()`;

// Page source: opens CONNECTIONS connections to the echo one after
// another, timing the open and ROUND_TRIPS round trips of each; the outcome
// lands in window.__result.
const MEASURE = (port, echoId) => `(() => {
  window.__result = null;
  const me = new Peer(${peerOptions(port)});
  const once = (target, event) => new Promise(resolve => target.once(event, resolve));
  (async () => {
    await once(me, 'open');
    const opens = [], trips = [];
    for (let c = 0; c < ${CONNECTIONS}; c++) {
      const t0 = performance.now();
      const conn = me.connect('${echoId}', { serialization: 'json' });
      await once(conn, 'open');
      opens.push(performance.now() - t0);
      for (let i = 0; i < ${ROUND_TRIPS}; i++) {
        const t = performance.now();
        conn.send({ t: 'pos', x: i, y: 1.5, z: -2.25, yaw: 0.1, pitch: 0.2, n: 'bench' });
        await once(conn, 'data');
        trips.push(performance.now() - t);
      }
      conn.close();
    }
    window.__result = { opens, trips };
  })().catch(e => { window.__result = { error: String(e) }; });
  return true;
})()`;

const percentile = (xs, p) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;
// The web view's clock counts whole milliseconds, so its percentiles are
// whole numbers; the mean is finer.
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
function report(name, { opens, trips }) {
  console.log(`${name.padEnd(28)} open ${opens.map(o => o.toFixed(0)).join(' / ')} ms   ` +
    `round trip p50 ${ms(percentile(trips, 50))}  p95 ${ms(percentile(trips, 95))}  mean ${ms(mean(trips))}  max ${ms(Math.max(...trips))}`);
}

const world = await startRoomWorld();
try {
  const echo = await world.chromiumPage();
  await echo.page.evaluate(ECHO(world.signal.port, 'bench-echo'));
  await until(echo.page, () => __echo.open, undefined, 'the echo peer');

  const chromium = await world.chromiumPage();
  await chromium.page.evaluate(MEASURE(world.signal.port, 'bench-echo'));
  await until(chromium.page, () => window.__result, undefined, 'Chromium\'s figures', 120000);
  const chromiumResult = await chromium.page.evaluate(() => __result);

  const d = await launchDesktop(world, { env: { STONEFOLD_RTC_STATS: '1' } });
  // Chromium's frames only run when asked; the program's page stops its
  // frame loop too, so both measure the channels rather than software WebGL.
  await d.page.evaluate('window.requestAnimationFrame = () => 0; true');
  await d.page.evaluate(MEASURE(world.signal.port, 'bench-echo'));
  await d.until('window.__result', 'the program\'s figures', 120000);
  const desktopResult = JSON.parse(await d.page.evaluate('JSON.stringify(__result)'));

  // The window closed in a room: when does the Chromium side hear it?
  await d.page.evaluate(`window.__last = new Peer(${peerOptions(world.signal.port)}); __last.on('open', () => { window.__lastConn = __last.connect('bench-echo', { serialization: 'json' }); }); true`);
  await d.until('window.__lastConn && __lastConn.open', 'a connection to the echo');
  await echo.page.evaluate(() => {
    window.__closedAt = null;
    for (const conns of Object.values(__echo.connections)) for (const c of conns) c.on('close', () => { __closedAt ??= Date.now(); });
  });
  const askedAt = Date.now();
  const exit = await d.close();
  await until(echo.page, () => window.__closedAt, undefined, 'the echo to see the close', 30000);
  const seenAfter = (await echo.page.evaluate(() => __closedAt)) - askedAt;

  for (const r of [chromiumResult, desktopResult]) if (r.error) throw new Error(r.error);
  console.log(`${CONNECTIONS} connections, ${ROUND_TRIPS} sequential round trips each, to an echo peer in Chromium:`);
  report('Chromium -> Chromium', chromiumResult);
  report('program (bridge) -> Chromium', desktopResult);
  const ratio = percentile(desktopResult.trips, 50) / percentile(chromiumResult.trips, 50);
  const meanRatio = mean(desktopResult.trips) / mean(chromiumResult.trips);
  console.log(`round trip ratio program / Chromium: p50 ${ratio.toFixed(2)}, mean ${meanRatio.toFixed(2)} (goal within 2), open goal < 500 ms`);
  console.log(d.host.stderr().split('\n').find(l => l.startsWith('rtc: ')) ?? 'rtc: no UI-thread figures (program ended early?)');
  console.log(`window closed in a room: the Chromium peer saw the close ${seenAfter} ms after the close request; exit status ${exit?.code}`);
} finally {
  await world.stop();
}
