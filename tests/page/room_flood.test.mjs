// A client that floods the room host, with every page's frame loop running:
// edits far from everyone, each in a region no one changed yet, and a new
// name in every position. The room host keeps and passes on only what the
// client's allowances take (a few new regions a second, a name change a
// second after a burst), drops and counts the rest, and the room goes on.
// Real pages of one Chromium over real WebRTC data channels, introduced by
// a real signalling server on loopback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { joinThroughMenu, position, roomGame, roomOpen, until, startOwn } from './mp_room.mjs';

const room = roomGame();
const FLOOD_MS = 6000;

// On a client: the names, places (x) and edits the room host passes on from
// `from`.
function recordFrom(from) {
  window.__from = { names: new Set(), xs: new Set(), edits: 0 };
  hostConn.on('data', msg => {
    if (msg?.from !== from) return;
    if (msg.t === 'pos') {
      __from.names.add(msg.n);
      __from.xs.add(msg.x);
    }
    if (msg.t === 'edit') __from.edits++;
  });
}

// On the flooding client, for `ms`: every 20 ms ten edits far off, each in
// a region of its own, and a position under a new name; straight onto the
// connection, as a modified page would send them (beside the page's own
// positions, under its own name).
function flood(ms) {
  return new Promise(resolve => {
    const t0 = performance.now();
    let i = 0, sent = 0;
    const timer = setInterval(() => {
      for (let k = 0; k < 10; k++, i++) hostConn.send({ t: 'edit', x: 100000 + 64 * i, y: 70, z: 100000, id: 2 });
      hostConn.send({ t: 'pos', x: 0.5, y: 40, z: 0.5, yaw: 0, pitch: 0, n: `Zalew ${i}` });
      sent += 11;
      if (performance.now() - t0 >= ms) {
        clearInterval(timer);
        resolve({ edits: i, sent });
      }
    }, 20);
  });
}

const regionsOf = () => new Set([...changedCells.keys()].map(k => k.split(',').map(Number)).map(([x, , z]) => Math.floor(x / 32) + ',' + Math.floor(z / 32))).size;

describe('a client flooding far edits and name changes', () => {
  let H, B, X, idX;
  before(async () => {
    [H, B, X] = await Promise.all([room.page(), room.page(), room.page()]);
    await startOwn(H.page, '#btnHost');
    const code = await H.page.evaluate(() => roomCode);
    for (const c of [B, X]) await joinThroughMenu(c.page, code);
    await roomOpen(H.page, [B.page, X.page]);
    idX = await X.page.evaluate(() => peer.id);
    await until(B.page, () => roomWorldIn, undefined, 'the room\'s world on B');
  });
  after(async () => {
    for (const p of [H, B, X]) await p?.page.close();
  });

  test('the room host keeps a few new regions a second and a name change a second, counts the rest, and nobody is dropped', async () => {
    await B.page.evaluate(recordFrom, idX);
    const regionsBefore = await H.page.evaluate(regionsOf);
    const droppedBefore = await H.page.evaluate(() => ({ ...droppedMessages }));
    const { edits } = await X.page.evaluate(flood, FLOOD_MS);
    // A marker after the flood's end, once the allowances have filled again.
    await X.page.waitForTimeout(2500);
    await X.page.evaluate(p => hostConn.send(p), position(7.5, 'Zalew', 40, 0.5));
    await until(B.page, () => __from.xs.has(7.5), undefined, 'the marker on B');

    const seconds = FLOOD_MS / 1000 + 4;   // the flood, and the time it took to read and to mark
    const started = await H.page.evaluate(regionsOf) - regionsBefore;
    assert.ok(started >= 2 && started <= 2 + seconds, `${started} regions started for ${edits} edits`);
    const dropped = await H.page.evaluate(was => Object.fromEntries(Object.entries(droppedMessages).map(([k, n]) => [k, n - was[k]])), droppedBefore);
    assert.ok(dropped.far + dropped.rate >= edits - started, JSON.stringify(dropped));
    const onB = await B.page.evaluate(() => ({ names: __from.names.size, edits: __from.edits }));
    assert.equal(onB.edits, started, 'only the edits kept are passed on');
    assert.ok(onB.names <= 20 + seconds + 1, `${onB.names} names seen on B`);
    for (const [page, conns] of [[H, [true, true]], [B, [true]], [X, [true]]]) {
      assert.deepEqual(await page.page.evaluate(() => (isHost ? [...peers.values()] : [hostConn]).map(c => c.open)), conns);
    }
    for (const p of [H, B]) assert.deepEqual(p.errors, []);
  });
});
