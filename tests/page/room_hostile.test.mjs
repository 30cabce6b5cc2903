// A client that sends the room host whatever it likes: messages up to and
// past the size the peer library sends, of kinds nobody knows, malformed, or
// by the thousand. The other client stays connected and sees none of it but
// the positions and edits that check out, and the room host goes on. Real
// pages of one Chromium over real WebRTC data channels, introduced by a real
// signalling server on loopback; frames are stepped by hand, so no page sends
// positions of its own.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { stepFrames } from './harness.mjs';
import {
  BOGUS, EDITED, NEAR_LIMIT, hostileMessages, lib, padded, pos, sendHostile,
} from './hostile_messages.mjs';
import { joinThroughMenu, position, roomGame, roomOpen, until, startOwn } from './mp_room.mjs';

const CONNECTED = 'Połączono';
const TOO_SLOW = 'Połączenie nie nadążało za pokojem i gospodarz je zakończył. Grasz dalej sam.';

const room = roomGame({ frames: 'manual' });
const roomPage = room.page;

// Logs, on a client, every message its connection to the room host passes
// on from another client: every one names its sender (the room host's own
// positions, heartbeats and world do not).
function recordDelivered() {
  window.__delivered = [];
  hostConn.on('data', msg => { if (msg?.from !== undefined) __delivered.push(msg); });
}

// Where the figure under a sender key stands, as the sender's feet.
function figureFeet(from) {
  const g = ghosts.get(from);
  return g ? [g.position.x, g.position.y - 0.9, g.position.z] : null;
}

// What a page's part in the room looks like: its status line, whether its
// connection(s) are open, the player count.
function roomState() {
  const conns = isHost ? [...peers.values()] : [hostConn];
  return [document.getElementById('netStatus').textContent, conns.map(c => c.open), document.getElementById('pc').textContent];
}

/* ---- a room host H, an honest client B and a hostile client X ----------- */

describe('a room with a hostile client', () => {
  let H, B, X, code, idH, idB, idX;
  before(async () => {
    [H, B, X] = await Promise.all([roomPage(), roomPage(), roomPage()]);
    await H.page.fill('#nick', 'Gospodarz');
    await startOwn(H.page, '#btnHost');
    code = await H.page.evaluate(() => roomCode);
    idH = 'blk-' + code;
    for (const c of [B, X]) await joinThroughMenu(c.page, code);
    await roomOpen(H.page, [B.page, X.page]);
    [idB, idX] = await Promise.all([B, X].map(c => c.page.evaluate(() => peer.id)));
    await until(B.page, () => roomWorldIn, undefined, 'the room\'s world on B');
    // Both greetings taken, so any word of X joining is on its way to B
    // ahead of the room host's figure.
    await until(H.page, () => [...document.querySelectorAll('#chatLog > .notice')].filter(l => l.textContent.endsWith('dołączył(a)')).length === 2, undefined, 'both clients named on the room host');
    // The room host's figure on B, to see that no leave takes it away.
    await H.page.evaluate(p => mpBroadcast(p), position(0.5, 'Gospodarz', 50, 0.5));
    await until(B.page, id => ghosts.has(id), idH, 'the room host\'s figure on B');
    await B.page.evaluate(recordDelivered);
  });
  after(async () => {
    for (const p of [H, B, X]) await p?.page.close();
  });

  // Every open connection still open, on all three pages.
  async function assertRoomWhole() {
    assert.deepEqual(await H.page.evaluate(roomState), [CONNECTED, [true, true], '3'], 'the room host');
    assert.deepEqual(await B.page.evaluate(roomState), [CONNECTED, [true], '1'], 'the other client');
    assert.deepEqual(await X.page.evaluate(roomState), [CONNECTED, [true], '1'], 'even the hostile client');
    assert.deepEqual(await H.page.evaluate(() => [...peers.keys()].sort()), [idB, idX].sort());
    assert.equal(await stepFrames(H.page, 3, 40), 3, 'the room host\'s frames still run');
  }

  // Sends the table's messages from X, then a position as a marker; the
  // connections are ordered, so once the marker is on B everything before
  // it that was passed on is there too.
  async function sendFromX(sends, markerX) {
    const seen = await B.page.evaluate(() => __delivered.length);
    await X.page.evaluate(sendHostile, [...sends, lib(pos(markerX))]);
    await until(B.page, ([id, x]) => ghosts.get(id)?.position.x === x, [idX, markerX], 'the marker on B', 60000);
    return B.page.evaluate(n => __delivered.slice(n), seen);
  }

  test('every hostile message: the other client stays connected and gets only what checks out, rebuilt and small', async () => {
    // A message the room host itself cannot send is lost alone, too.
    await H.page.evaluate(bytes => mpBroadcast({ t: 'wave', pad: 'x'.repeat(bytes) }), 16300);
    const rows = hostileMessages(idH, idB);
    const delivered = await sendFromX(rows.map(([, send]) => send), 100);

    const expected = [...rows.map(([, , passed]) => passed).filter(m => m !== null), pos(100)].map(m => ({ ...m, from: idX }));
    assert.deepEqual(delivered, expected);
    for (const m of delivered) assert.ok(JSON.stringify(m).length < 400, `${JSON.stringify(m).length} characters passed on`);
    const chatOnB = await B.page.evaluate(() => [...chatLog.children].filter(l => !l.classList.contains('notice')).map(l => l.textContent));
    assert.deepEqual(chatOnB, delivered.filter(m => m.t === 'chat').map(m => `${m.n}: ${m.text}`), 'chat lines shown as text under the given name');
    await assertRoomWhole();

    for (const p of [H, B]) {
      assert.deepEqual(await p.page.evaluate(([b, e]) => [getBlock(...b), getBlock(...e)], [BOGUS, EDITED]), [0, 5], 'only the good edit applied');
    }
    assert.deepEqual(await H.page.evaluate(() => [...ghosts.keys()]), [idX], 'no figure made but the sender\'s');
    assert.deepEqual(await B.page.evaluate(() => [...ghosts.keys()]), [idH, idX]);
    assert.deepEqual(await B.page.evaluate(figureFeet, idX), [100, 40, 2.5]);
    assert.deepEqual(await B.page.evaluate(() => [...document.querySelectorAll('#playerList > li')].map(li => li.textContent).slice(1)),
      ['Gospodarz', 'Intruz']);
    // Only the peer library's own reader failed, on `null` and broken JSON;
    // the page itself raised nothing.
    for (const e of H.errors.splice(0)) assert.match(e.stack, /peerjs/, e.message);
    assert.deepEqual(B.errors, []);
  });

  test('a flood: thousands of hostile messages, hundreds of them near the size limit, are dropped and counted, and none reaches the other client', async () => {
    const rows = hostileMessages(idH, idB).filter(([, , passed]) => passed === null);
    const small = rows.filter(([, send]) => JSON.stringify(send).length < 1000).map(([, send]) => send);
    const near = i => [lib(padded({ t: 'wave', i }, NEAR_LIMIT)), lib(padded(pos(1000 + i), NEAR_LIMIT, 'n'))];
    const flood = [];
    for (let i = 0; i < 200; i++) flood.push(...near(i), ...small.slice(0, 15));
    const before = await H.page.evaluate(() => ({ ...droppedMessages }));
    const delivered = await sendFromX(flood, 101);

    assert.deepEqual(delivered, [{ ...pos(101), from: idX }]);
    const counted = await H.page.evaluate(was => Object.fromEntries(Object.entries(droppedMessages).map(([k, n]) => [k, n - was[k]])), before);
    // All of the flood but what the peer library cannot read (broken JSON,
    // and null: it never hands those on) and the heartbeats within their rate.
    const libraryReads = text => { try { return JSON.parse(text) !== null; } catch { return false; } };
    const unread = flood.filter(send => send.raw !== undefined && !libraryReads(send.raw)).length;
    const beats = flood.filter(send => send.msg?.t === 'beat').length;
    assert.ok(counted.oversize >= 400, JSON.stringify(counted));
    // Heartbeats: a burst of 20, and 10 a second while the flood is read.
    assert.ok(counted.rate >= beats - 100, JSON.stringify(counted));
    assert.ok(Object.values(counted).reduce((a, b) => a + b) >= flood.length - unread - 100, JSON.stringify(counted));
    await assertRoomWhole();
    H.errors.splice(0);

    // The room goes on: B's edits and the room host's positions still travel.
    await B.page.evaluate(() => setBlock(10, 70, 10, 4));
    await until(H.page, () => getBlock(10, 70, 10) === 4, undefined, 'B\'s edit on H');
    await until(X.page, () => getBlock(10, 70, 10) === 4, undefined, 'B\'s edit on X');
    await H.page.evaluate(p => mpBroadcast(p), position(3.5, 'Gospodarz', 51, 3.5));
    await until(B.page, id => ghosts.get(id).position.x === 3.5, idH, 'the room host\'s position on B');
    assert.deepEqual(B.errors, []);
  });

  const droppedSince = (page, before) => page.evaluate(was => Object.fromEntries(Object.entries(droppedMessages).map(([k, n]) => [k, n - was[k]])), before);
  const droppedNow = page => page.evaluate(() => ({ ...droppedMessages }));
  // A client's allowances fill up again within two seconds.
  const pause = () => X.page.waitForTimeout(2500);

  test('over their rate: of 300 positions and 1,000 edits sent at once, a burst goes through and the rest is dropped and counted', async () => {
    await pause();
    const before = await droppedNow(H.page);
    const seen = await B.page.evaluate(() => __delivered.length);
    const cellOf = i => [20 + (i % 20), 71 + Math.floor(i / 20), 20];
    await X.page.evaluate(sendHostile, [
      ...Array.from({ length: 300 }, (_, i) => lib(pos(3000 + i))),
      ...Array.from({ length: 1000 }, (_, i) => { const [x, y, z] = cellOf(i); return lib({ t: 'edit', x, y, z, id: 3 }); }),
    ]);
    await pause();
    await sendFromX([], 102);
    const delivered = await B.page.evaluate(n => __delivered.slice(n), seen);
    const positions = delivered.filter(m => m.t === 'pos' && m.x >= 3000).length, edits = delivered.filter(m => m.t === 'edit').length;
    // 40 positions and 200 edits a second, bursts of two seconds' worth, and
    // what comes back while the burst is read.
    assert.ok(positions >= 80 && positions < 100, `${positions} positions passed on`);
    assert.ok(edits >= 400 && edits < 500, `${edits} edits passed on`);
    const applied = await H.page.evaluate(cells => cells.filter(c => getBlock(...c) === 3).length, Array.from({ length: 1000 }, (_, i) => cellOf(i)));
    assert.equal(applied, edits, 'the room host applied what it passed on');
    const counted = await droppedSince(H.page, before);
    assert.equal(counted.rate, 1300 - positions - edits, JSON.stringify(counted));
    await assertRoomWhole();
  });

  // Clients the room host turns away at once: the relay names the sender in
  // every message it passes on, so an id must be short; and only JSON
  // connections carry whole messages and nothing else.
  const unfit = [
    ['an id of 200 characters', 'x'.repeat(200), 'json'],
    ['messages in the library\'s binary format', undefined, 'binary'],
  ];
  for (const [what, id, serialization] of unfit) {
    test(`a client with ${what} is turned away, never counted, and the room goes on`, async () => {
      await H.page.evaluate(() => { window.__incoming = null; peer.on('connection', c => { __incoming = c; }); });
      const Y = await roomPage();
      try {
        await Y.page.evaluate(([hostId, id, serialization]) => {
          const own = new Peer(id);
          own.on('open', () => { window.__conn = own.connect(hostId, { serialization, reliable: true }); });
        }, [idH, id, serialization]);
        await until(H.page, () => __incoming !== null, undefined, 'the connection reported on the room host');
        await until(H.page, () => __incoming.peerConnection === null || __incoming.peerConnection.signalingState === 'closed', undefined, 'the room host closing it');
        assert.equal(await H.page.evaluate(() => __incoming.serialization), serialization);
        await assertRoomWhole();
        assert.deepEqual(Y.errors, []);
      } finally { await Y.page.close(); }
    });
  }

  // The room host's channel to B reports a backlog past the bound, as a
  // channel to a client that stopped reading would, while the room host
  // sends its position twice a second: B is let go of once that has lasted
  // 15 s.
  test('a client that cannot keep up is let go of and told why; the others go on', async () => {
    const t0 = Date.now();
    await H.page.evaluate(([id, p]) => {
      Object.defineProperty(peers.get(id).dataChannel, 'bufferedAmount', { get: () => 5 << 20 });
      window.__sending = setInterval(() => mpBroadcast(p), 500);
    }, [idB, position(4.5, 'Gospodarz', 51, 3.5)]);
    await until(B.page, text => document.getElementById('netStatus').textContent === text, TOO_SLOW, 'B told why', 40000);
    assert.ok(Date.now() - t0 >= 15000, 'not before 15 s behind');
    await H.page.evaluate(() => clearInterval(__sending));
    await until(H.page, id => !peers.has(id) && document.getElementById('pc').textContent === '2', idB, 'B gone from the room');
    await until(X.page, id => ghosts.get(id)?.position.x === 4.5, idH, 'the room host\'s position on X');
    assert.deepEqual(await X.page.evaluate(roomState), [CONNECTED, [true], '1']);
  });
});
