// How much the desktop program's data channels carry, and how they hold up:
// a page's burst of sends larger than one bridge call may carry, sends held
// back by bufferedAmount as a browser's are, and a hostile peer flooding the
// program while its page cannot keep up. The program hosts a room; Chromium
// game pages join it through a local signalling server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import { joinThroughMenu, until } from '../page/mp_room.mjs';
import { FLOODER, launchDesktop, residentMB, startRoomWorld } from './rtc_room.mjs';

let world;
before(async () => (world = await startRoomWorld()));
after(async () => world?.stop());

// Page source (program): in one task, sends `count` frames of JSON {t: kind,
// i, pad} straight on the channel to the first client, and starts
// negotiation calls on spare connections, one of them bound to fail. Their
// outcomes land in window.__burst.
const BURST = (count, pad) => `(() => {
  window.__burst = null;
  const dc = [...peers.values()][0].dataChannel;
  const encoder = new TextEncoder(), PAD = 'x'.repeat(${pad});
  const spare = [new RTCPeerConnection(), new RTCPeerConnection(), new RTCPeerConnection()];
  spare.forEach(pc => pc.createDataChannel('spare'));
  let bytes = 0;
  for (let i = 0; i < ${count}; i++) {
    const frame = encoder.encode(JSON.stringify({ t: 'burst', i, pad: PAD }));
    dc.send(frame);
    bytes += frame.length;
  }
  const calls = [spare[0].createOffer(), spare[1].createOffer(),
    spare[2].setRemoteDescription({ type: 'offer', sdp: 'v=0 is no description' })];
  const buffered = dc.bufferedAmount;
  Promise.allSettled(calls).then(outcomes => {
    window.__burst = { bytes, buffered, outcomes: outcomes.map(o => o.status) };
    spare.forEach(pc => pc.close());
  });
  return true;
})()`;

// Page source (Chromium client): collects the i of every message of a kind
// from the room host in window.__got[kind].
const COLLECT = (kind) => `(() => {
  (window.__got ??= {})[${JSON.stringify(kind)}] = [];
  hostConn.on('data', m => { if (m && m.t === ${JSON.stringify(kind)}) __got[${JSON.stringify(kind)}].push(m.i); });
  return true;
})()`;

// Page source (program): sends `count` messages through the peer library,
// which holds back what would take bufferedAmount past its 8 MiB; notes the
// largest bufferedAmount seen, what the library held back, and
// 'bufferedamountlow' events (threshold 1 MiB) in window.__flow.
const LIBRARY_SENDS = (count, pad) => `(() => {
  const conn = [...peers.values()][0], dc = conn.dataChannel;
  const flow = window.__flow = { largest: 0, held: 0, lows: 0 };
  dc.bufferedAmountLowThreshold = 1 << 20;
  dc.addEventListener('bufferedamountlow', () => flow.lows++);
  const PAD = 'y'.repeat(${pad});
  for (let i = 0; i < ${count}; i++) {
    conn.send({ t: 'flow', i, pad: PAD });
    flow.largest = Math.max(flow.largest, dc.bufferedAmount);
  }
  flow.held = conn.bufferSize;
  return true;
})()`;

const sequence = (n) => Array.from({ length: n }, (_, i) => i);

describe('the desktop program hosts a room: bursts, flow control and a flooding peer', () => {
  let d, C, code;
  before(async () => {
    d = await launchDesktop(world);
    await d.page.evaluate(`document.getElementById('btnHost').click()`);
    await d.until('peer?.open', 'the room host registered');
    code = await d.page.evaluate('roomCode');
    C = await world.chromiumPage();
    await joinThroughMenu(C.page, code);
    await d.until('peers.size === 1 && [...peers.values()][0].open', 'the client connected to the program');
    await until(C.page, () => hostConn?.open, undefined, 'the client\'s connection');
  });
  after(async () => {
    await C?.page.close().catch(() => {});
    await d?.close();
  });

  // 1,200 frames of 8 kB: more commands than one bridge call takes, and
  // about 13 MB of call text.
  test('a task\'s 1,200 sends and its negotiation calls all go through: every frame arrives in order, every promise settles', async () => {
    const COUNT = 1200;
    await C.page.evaluate(COLLECT('burst'));
    await d.page.evaluate(BURST(COUNT, 8000));
    await d.until('window.__burst', 'every promise of the burst\'s task to settle', 30000);
    const burst = JSON.parse(await d.page.evaluate('JSON.stringify(__burst)'));
    assert.deepEqual(burst.outcomes, ['fulfilled', 'fulfilled', 'rejected']);
    assert.ok(burst.buffered >= burst.bytes, `bufferedAmount ${burst.buffered} counts the ${burst.bytes} bytes sent in the task`);
    await until(C.page, n => __got.burst.length === n, COUNT, 'every frame at the client', 60000);
    assert.deepEqual(await C.page.evaluate(() => __got.burst), sequence(COUNT));
    await d.until(`[...peers.values()][0].dataChannel.bufferedAmount === 0`, 'bufferedAmount back to 0');
    assert.deepEqual(await d.page.evaluate('__errors'), []);
  });

  test('the peer library\'s sends wait while bufferedAmount is over 8 MiB, then all arrive; bufferedamountlow fires', async () => {
    const COUNT = 1500;  // 12 kB each: 18 MB in one task
    await C.page.evaluate(COLLECT('flow'));
    await d.page.evaluate(LIBRARY_SENDS(COUNT, 12000));
    const flow = JSON.parse(await d.page.evaluate('JSON.stringify(__flow)'));
    assert.ok(flow.largest > 8 << 20, `bufferedAmount reached ${flow.largest}`);
    assert.ok(flow.held > 0, 'the library held messages back');
    await until(C.page, n => __got.flow.length === n, COUNT, 'every message at the client', 60000);
    assert.deepEqual(await C.page.evaluate(() => __got.flow), sequence(COUNT));
    await d.until(`[...peers.values()][0].dataChannel.bufferedAmount === 0 && __flow.lows > 0`, 'bufferedAmount 0 and a bufferedamountlow');
    assert.deepEqual(await d.page.evaluate('__errors'), []);
  });

  test('a peer flooding the program while its page cannot keep up is dropped, with the reason logged; memory stays bounded', async (t) => {
    const F = await world.chromiumPage();
    try {
      await joinThroughMenu(F.page, code);
      await d.until('peers.size === 2 && [...peers.values()].every(c => c.open)', 'the flooding client connected');
      const pid = d.host.proc.pid;
      const before = await residentMB(pid);
      let peak = before;
      const sampler = setInterval(() => residentMB(pid).then(mb => { peak = Math.max(peak, mb); }, () => {}), 100);
      try {
        await F.page.evaluate(FLOODER);
        await F.page.evaluate(() => __floodOn(hostConn));
        // The program's page busy for 2 s at a time, as a long frame or a
        // slow machine would keep it, until the program drops the peer.
        await h.waitFor(async () => {
          await d.page.evaluate('(() => { const end = Date.now() + 2000; while (Date.now() < end); return true; })()');
          return F.page.evaluate(() => __flood.closed > 0);
        }, 'the flooding peer to be dropped', 60000, 0);
      } finally {
        clearInterval(sampler);
      }
      const sent = await F.page.evaluate(() => __flood.sent);
      t.diagnostic(`flood: ${(sent / 1e6).toFixed(0)} MB sent; program resident ${before.toFixed(0)} MB before, peak ${peak.toFixed(0)} MB`);
      assert.match(d.host.stderr(), /rtc: connection \d+ dropped: its peer sent more than the page could read \(over 16 MiB waiting for the page\)/);
      assert.ok(peak - before < 100, `resident memory grew by ${(peak - before).toFixed(0)} MB`);
      await d.until(`peers.size === 1 && document.getElementById('pc').textContent === '2'`, 'the program to drop the flooding client');
      // The room goes on with the other client.
      await d.page.evaluate('setBlock(5, 40, 5, 3)');
      await until(C.page, () => getBlock(5, 40, 5) === 3, undefined, 'the program\'s edit at the other client');
      assert.deepEqual(await d.page.evaluate('__errors'), []);
      assert.deepEqual(C.errors, []);
    } finally {
      await F.page.close().catch(() => {});
    }
  });
});
