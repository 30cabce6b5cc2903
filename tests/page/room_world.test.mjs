// The room's world for late joiners: a client that joins a room gets every
// cell the room host has changed, also cells changed while the world is on
// its way, through real WebRTC data channels between pages of one Chromium
// and a real signalling server on loopback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { joinThroughMenu, position, roomGame, roomOpen, until, startOwn } from './mp_room.mjs';
import { terrainAt } from '../../page/terrain.js';

const CELLS = 5000;

const room = roomGame();
const roomPage = room.page;

/* ---- page-side helpers, run through evaluate ---------------------------- */

// CELLS changed cells made by the player: half in the start area, half in
// chunk columns far off that no page has generated. Every id of the
// catalogue is used, air too (a broken block).
function buildWorld(count) {
  let seed = 7;
  const rnd = n => { seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff; return (seed >>> 8) % n; };
  while (changedCells.size < count) {
    const far = changedCells.size % 2 === 1;
    const x = (far ? 400 : -40) + rnd(80), z = (far ? -400 : -40) + rnd(80), y = rnd(60);
    const id = rnd(10);
    if (id !== terrainAt(x, y, z)) setBlock(x, y, z, id);
  }
}

const cellState = () => [...changedCells].sort((a, b) => (a[0] < b[0] ? -1 : 1));

// Room host: each client connection that comes in is handed, before it
// opens, to window.__onConnection (when set), so that a test can watch or
// change what is sent on it.
function watchConnections() {
  window.__onConnection = null;
  peer.on('connection', conn => window.__onConnection?.(conn));
}

// Room host: what is sent on a connection, seen by see(msg, conn) after it
// went out (as the peer library's send took it).
function onSent(conn, see) {
  const send = conn.send.bind(conn);
  conn.send = (msg, ...rest) => {
    const out = send(msg, ...rest);
    see(msg, conn);
    return out;
  };
}

// Client: the connection to the room host as it is made, handed to
// window.__onHostConnection before any message comes, so that a test can
// step in as each message is delivered.
function watchHostConnection() {
  const connect = Peer.prototype.connect;
  Peer.prototype.connect = function (...args) {
    const conn = connect.apply(this, args);
    window.__onHostConnection?.(conn);
    return conn;
  };
}

// Logs, on a client, every value its connection to the room host delivers.
function recordDelivered() {
  window.__delivered = [];
  hostConn.on('data', msg => __delivered.push(structuredClone(msg)));
}

// Packed records of cells [[x, y, z, id], ...], as base64.
function records(cells) {
  const bytes = Buffer.alloc(cells.length * 13);
  cells.forEach(([x, y, z, id], i) => {
    bytes.writeInt32LE(x, i * 13);
    bytes.writeInt32LE(y, i * 13 + 4);
    bytes.writeInt32LE(z, i * 13 + 8);
    bytes[i * 13 + 12] = id;
  });
  return bytes.toString('base64');
}

describe('a room host with a built world', () => {
  let H, A, B, code;
  before(async () => {
    H = await roomPage();
    await startOwn(H.page, '#btnHost');
    code = await H.page.evaluate(() => roomCode);
    await H.page.evaluate(buildWorld, CELLS);
    await H.page.evaluate(`window.onSent = ${onSent}; (${watchConnections})()`);
  });
  after(async () => {
    for (const p of [H, A, B]) await p?.page.close();
  });

  test('a late joiner ends with exactly the room host\'s changed cells, edits made during the transfer at their latest state', async () => {
    // On the room host, between the second and third slice: cells already
    // sent, not sent yet, or new get new blocks, and one not sent yet is put
    // back as generated, so that it is no change at all.
    await H.page.evaluate(() => {
      window.__editedMidway = false;
      let slices = 0;
      __onConnection = conn => onSent(conn, msg => {
        if (msg?.t === 'cells' && ++slices === 2) {
          const cells = [...changedCells.keys()].map(k => k.split(',').map(Number));
          const [sent, unsent, unsentBack] = [cells[10], cells[4000], cells[4001]];
          setBlock(...sent, getBlock(...sent) === 4 ? 5 : 4);
          setBlock(...unsent, getBlock(...unsent) === 4 ? 5 : 4);
          setBlock(...unsentBack, terrainAt(...unsentBack));
          setBlock(7, 45, 7, 8);
          __editedMidway = true;
        }
      });
    });
    A = await roomPage();
    await joinThroughMenu(A.page, code);
    await roomOpen(H.page, [A.page]);
    await until(A.page, n => changedCells.size === n, await H.page.evaluate(() => changedCells.size), 'the whole world on the joiner');
    assert.equal(await H.page.evaluate(() => __editedMidway), true, 'the edits were made while slices were still to come');
    assert.deepEqual(await A.page.evaluate(cellState), await H.page.evaluate(cellState));
    await until(A.page, () => document.getElementById('netStatus').textContent === 'Połączono', undefined, 'the status line back at "Połączono"');

    // The far columns, once generated, hold the cells over their terrain.
    const blocks = () => {
      ensureAround(440, -360);
      return [...changedCells.keys()].sort().map(k => getBlock(...k.split(',').map(Number)));
    };
    assert.deepEqual(await A.page.evaluate(blocks), await H.page.evaluate(blocks));
    assert.equal(await A.page.evaluate(() => savingWorld), false, 'the joiner does not save what it got');
    for (const p of [H, A]) assert.deepEqual(p.errors, []);
  });

  // The crossing: a slice already on its way from the room host carries a
  // cell's old block when the player on the joiner changes that cell. The
  // room host gets the change after the slice, so it keeps the new block.
  test('a cell the joiner changes while the world is arriving keeps the joiner\'s block on both pages', async () => {
    await H.page.evaluate(() => { __onConnection = null; });
    // A cell of the start area that slice 2 (cells 900 to 1799) carries.
    const [cell, sent] = await H.page.evaluate(() => {
      const cells = [...changedCells].map(([k, id]) => [k.split(',').map(Number), id]);
      return cells.slice(900, 1800).find(([[x, , z]]) => Math.abs(x) < 64 && Math.abs(z) < 64);
    });
    const mine = sent === 4 ? 5 : 4;
    const D = await roomPage();
    await D.page.evaluate(watchHostConnection);
    await D.page.evaluate(([cell, mine]) => {
      let slices = 0;
      window.__onHostConnection = conn => {
        const emit = conn.emit.bind(conn);
        conn.emit = (event, msg, ...rest) => {
          // Slice 2 holds the cell: the player changes it just before it lands.
          if (event === 'data' && msg?.t === 'cells' && ++slices === 2) setBlock(...cell, mine);
          return emit(event, msg, ...rest);
        };
      };
    }, [cell, mine]);
    await joinThroughMenu(D.page, code);
    await roomOpen(H.page, [D.page]);
    await until(D.page, () => roomWorldIn, undefined, 'the whole world on the joiner');
    await until(H.page, ([cell, mine]) => getBlock(...cell) === mine, [cell, mine], 'the change at the room host');
    assert.equal(await D.page.evaluate(cell => getBlock(...cell), cell), mine);
    assert.deepEqual(await D.page.evaluate(cellState), await H.page.evaluate(cellState));
    assert.deepEqual(D.errors, []);
    await D.page.close();
  });

  test('a connection that closes during the transfer ends it: nothing is sent on it afterwards', async () => {
    await H.page.evaluate(() => {
      window.__sentAfterClose = 0;
      window.__slicesSent = 0;
      __onConnection = conn => {
        const send = conn.send.bind(conn);
        conn.send = (msg, ...rest) => {
          if (!conn.open) __sentAfterClose++;
          const out = send(msg, ...rest);
          if (msg?.t === 'cells' && ++__slicesSent === 1) conn.close();
          return out;
        };
      };
    });
    const C = await roomPage();
    await joinThroughMenu(C.page, code);
    await until(H.page, () => __slicesSent === 1 && peers.size === 1, undefined, 'the connection closed after its first slice');
    await until(C.page, () => joinState === 'over', undefined, 'the joiner told its connection ended');
    // The room host's sending goes on in turns of timers and the channel's
    // events: a while of them, for anything still to be sent to come out.
    await H.page.evaluate(() => new Promise(resolve => setTimeout(resolve, 500)));
    assert.deepEqual(await H.page.evaluate(() => [__sentAfterClose, __slicesSent]), [0, 1]);
    await C.page.close();
  });

  test('the room host takes no world from a client: "cells" a client sends is neither applied nor passed on', async () => {
    await H.page.evaluate(() => { __onConnection = null; });
    B = await roomPage();
    await joinThroughMenu(B.page, code);
    await roomOpen(H.page, [A.page, B.page]);
    await until(B.page, n => changedCells.size === n, await H.page.evaluate(() => changedCells.size), 'the whole world on B');
    await B.page.evaluate(recordDelivered);
    // Cells above the built ones (which reach up to y 59).
    const cell = [9, 70, 9];
    await A.page.evaluate(([data, marker]) => {
      hostConn.send({ t: 'cells', data, left: 0 });
      hostConn.send(marker);
    }, [records([[...cell, 7]]), position(0.5, 'A')]);
    await until(B.page, () => __delivered.some(m => m.t === 'pos' && m.x === 0.5), undefined, 'the marker on B');
    assert.deepEqual(await B.page.evaluate(() => __delivered.filter(m => m.t === 'cells')), []);
    for (const p of [H, B]) assert.equal(await p.page.evaluate(c => getBlock(...c), cell), 0);
  });

  test('slices from the room host that are not whole records change nothing; good records of a slice pass the edits\' checks', async () => {
    const cell = [3, 70, 3], other = [4, 70, 4];
    const slices = [
      ['data not text', { t: 'cells', data: 5, left: 0 }, 0],
      ['data missing', { t: 'cells', left: 0 }, 0],
      ['not base64', { t: 'cells', data: '@@@@', left: 0 }, 0],
      ['a record cut short', { t: 'cells', data: records([[...cell, 7]]).slice(0, 16), left: 0 }, 0],
      ['whole records and a stray byte', { t: 'cells', data: Buffer.concat([Buffer.from(records([[...cell, 7]]), 'base64'), Buffer.from([1])]).toString('base64'), left: 0 }, 0],
      ['a block id outside the catalogue', { t: 'cells', data: records([[...cell, 10], [...other, 6]]), left: 'x' }, 6],
    ];
    for (const [what, msg, otherId] of slices) {
      const sent = await H.page.evaluate(([msg, c, o]) => {
        const conn = [...peers.values()][0];
        conn.send(msg);
        conn.send({ t: 'edit', x: c[0], y: c[1] + 1, z: c[2], id: 1 });
        return o;
      }, [msg, cell, otherId]);
      await until(A.page, c => getBlock(c[0], c[1] + 1, c[2]) === 1, cell, `the marker after "${what}"`);
      assert.deepEqual(await A.page.evaluate(([c, o]) => [getBlock(...c), getBlock(...o)], [cell, other]), [0, sent], what);
      await H.page.evaluate(c => setBlock(c[0], c[1] + 1, c[2], 0), cell);
      await until(A.page, c => getBlock(c[0], c[1] + 1, c[2]) === 0, cell, 'the marker gone');
    }
    assert.deepEqual(A.errors, []);
  });

  // The budget is 4096 new chunks (32 MB of cells) for everything the room
  // sends, whatever earlier slices and edits took of it: slices asking for
  // more new chunks than that get the first ones, in order, up to the
  // budget, and then none, while cells of chunks already there still land.
  test('cells of slices create chunks only within the budget of received edits', async () => {
    const BUDGET = 4096, ASKED = BUDGET + 100, SLICE = 900;
    // The joiner does not draw: drawing thousands of chunks in software would only slow the test.
    const used = await A.page.evaluate(() => { renderer.render = () => {}; return world.size; });
    // New chunks high above the joiner, one cell each (cells far away make no chunk at all).
    const asked = Array.from({ length: ASKED }, (_, i) => [3, 320 + 32 * i, 3, 3]);
    for (let at = 0; at < ASKED; at += SLICE) {
      const data = records(asked.slice(at, at + SLICE));
      await H.page.evaluate(([data, left]) => [...peers.values()][0].send({ t: 'cells', data, left }), [data, Math.max(0, ASKED - at - SLICE)]);
    }
    const fresh = [3, 320 + 32 * (ASKED + 10), 3];
    await H.page.evaluate(f => {
      const conn = [...peers.values()][0];
      conn.send({ t: 'edit', x: f[0], y: f[1], z: f[2], id: 2 });
      conn.send({ t: 'edit', x: 3, y: 72, z: 3, id: 1 });
    }, fresh);
    await until(A.page, () => getBlock(3, 72, 3) === 1, undefined, 'the marker', 60000);
    const got = await A.page.evaluate(([asked, fresh]) => ({
      made: world.size,
      landed: asked.map(c => getBlock(c[0], c[1], c[2]) === 3),
      fresh: getBlock(...fresh),
    }), [asked, fresh]);
    const made = got.made - used, landed = got.landed.filter(Boolean).length;
    assert.ok(made > 0 && made <= BUDGET, `${made} chunks made`);
    assert.equal(landed, made, 'each chunk made holds its cell');
    assert.deepEqual(got.landed, asked.map((_, i) => i < landed), 'the first ones asked for are made');
    assert.equal(got.fresh, 0, 'no chunk once the budget is spent');
    assert.deepEqual(A.errors, []);
  });
});

// The room host's world as opened from its slots: every stored cell reaches
// the joiner, those of columns neither page has made too.
describe('a room host playing a saved world', () => {
  let P, H, A;
  after(async () => {
    for (const p of [P, H, A]) await p?.page.close().catch(() => {});
  });

  // The records a joiner's copy is taken from are made after opening, in
  // turns; changes made while they are being made land in them too.
  test('a late joiner gets every cell of the world the room host opened, and changes made while its records were being made', async () => {
    P = await roomPage();
    await startOwn(P.page, '#btnSolo');
    await P.page.evaluate(buildWorld, 20000);
    await P.page.evaluate(() => saveWorld());
    await P.page.close();

    H = await roomPage();
    // The changes come the moment the world is open, between the page's own
    // turns (a message to itself is handled before any timer or frame).
    await H.page.evaluate(() => {
      window.__changed = false;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        if (changedCells.size < 20000) return channel.port2.postMessage(0);
        const [changed, back] = [...changedCells.keys()].slice(-2).map(k => k.split(',').map(Number));
        setBlock(...changed, getBlock(...changed) === 4 ? 5 : 4);
        setBlock(...back, terrainAt(...back));
        setBlock(9, 45, 9, 8);
        __changed = true;
      };
      channel.port2.postMessage(0);
    });
    await startOwn(H.page, '#btnHost');
    await until(H.page, () => roomCode !== null && savingWorld && __changed, undefined, 'the saved world opened in a room, and changed');
    const world = await H.page.evaluate(cellState);
    assert.equal(world.length, 20000);
    A = await roomPage();
    await joinThroughMenu(A.page, await H.page.evaluate(() => roomCode));
    await roomOpen(H.page, [A.page]);
    await until(A.page, () => roomWorldIn, undefined, 'the room\'s world on the joiner');
    assert.deepEqual(await A.page.evaluate(cellState), world);
    for (const p of [H, A]) assert.deepEqual(p.errors, []);
  });
});

describe('a room host with a large world', () => {
  let H, E;
  after(async () => {
    for (const p of [H, E]) await p?.page.close();
  });

  // Neither page draws: software drawing of so big a world would only slow
  // the machine down, and the time the world takes is the benchmark's.
  test('a world of 100,000 changed cells arrives whole; its slices are made on a helper thread, and the channel is never filled past its mark', async () => {
    H = await roomPage();
    // What the page's helper threads are asked and answer.
    await H.page.evaluate(() => {
      window.__slicing = { asked: 0, answered: 0 };
      const post = Worker.prototype.postMessage;
      Worker.prototype.postMessage = function (msg, ...rest) {
        if (msg?.bytes instanceof Uint8Array) {
          __slicing.asked++;
          this.addEventListener('message', ({ data }) => { if (Array.isArray(data?.texts)) __slicing.answered++; }, { once: true });
        }
        return post.call(this, msg, ...rest);
      };
    });
    await startOwn(H.page, '#btnHost');
    await H.page.evaluate(() => { renderer.render = () => {}; });
    await H.page.evaluate(buildWorld, 100000);
    await H.page.evaluate(`window.onSent = ${onSent}; (${watchConnections})()`);
    await H.page.evaluate(() => {
      window.__mostBuffered = 0;
      __onConnection = conn => onSent(conn, (msg, conn) => {
        if (msg?.t === 'cells') __mostBuffered = Math.max(__mostBuffered, conn.dataChannel.bufferedAmount);
      });
    });
    E = await roomPage();
    await E.page.evaluate(() => { renderer.render = () => {}; });
    await joinThroughMenu(E.page, await H.page.evaluate(() => roomCode));
    await until(E.page, n => roomWorldIn && changedCells.size === n, await H.page.evaluate(() => changedCells.size), 'the whole large world on the joiner', 180000);
    assert.deepEqual(await E.page.evaluate(cellState), await H.page.evaluate(cellState));
    assert.deepEqual(await H.page.evaluate(() => __slicing), { asked: 1, answered: 1 }, 'the slices were made on a helper thread');
    // The room host's mark: it feeds the channel up to 1 MiB not yet sent.
    const [most, high] = [await H.page.evaluate(() => __mostBuffered), 1 << 20];
    // One slice more than the mark at most: it is looked at before each slice.
    assert.ok(most <= high + 16300, `${most} bytes waited in the channel`);
    for (const p of [H, E]) assert.deepEqual(p.errors, []);
  });
});

// A room plays the room host's world: its seed reaches the client in the
// greeting, before any cell, and the client's terrain is made anew from it.
describe('the room host\'s seed', () => {
  // Columns to compare: the top block of each, and the cell above it.
  const COLUMNS = [[8, 8], [0, 0], [-30, 17], [40, -25], [19, 0]];
  const worldState = columns => ({
    seed: worldSeed,
    surface: columns.map(([x, z]) => {
      let y = 40;
      while (y > 0 && getBlock(x, y, z) === 0) y--;
      return [y, getBlock(x, y, z)];
    }),
  });
  // The classic terrain's surface, as this program's own generator makes it
  // (seed 0 is where the generator starts).
  const classicSurface = columns => columns.map(([x, z]) => {
    let y = 40;
    while (y > 0 && terrainAt(x, y, z) === 0) y--;
    return [y, terrainAt(x, y, z)];
  });
  // Whether the client's first message from the room host was its greeting.
  const firstFromHost = () => {
    window.__first = null;
    window.__onHostConnection = conn => conn.on('data', msg => { __first ??= msg; });
  };

  const cases = [
    ['a room host of seed 1337: the client plays its terrain', '1337', null, 1337],
    // A room host of an earlier version greets with no seed.
    ['a room host that names no seed: the client plays the classic terrain', '1337', conn => {
      const send = conn.send.bind(conn);
      conn.send = msg => send(msg?.t === 'hello' ? { t: 'hello' } : msg);
    }, 0],
  ];
  for (const [what, seed, greeting, played] of cases) {
    test(what, async () => {
      const H = await roomPage(), C = await roomPage();
      try {
        await H.page.fill('#seed', seed);
        await H.page.click('#btnNewWorld');
        await startOwn(H.page, '#btnHost');
        if (greeting) {
          await H.page.evaluate(`(${watchConnections})()`);
          await H.page.evaluate(strip => { window.__onConnection = new Function('return ' + strip)(); }, greeting.toString());
        }
        await until(H.page, () => roomCode !== null, undefined, 'the room');
        await H.page.evaluate(() => setBlock(60, 50, 60, 8));
        const code = await H.page.evaluate(() => roomCode);
        // The client's own world, of another seed, is not what it plays.
        await C.page.fill('#seed', '99');
        await C.page.click('#btnNewWorld');
        await C.page.evaluate(watchHostConnection);
        await C.page.evaluate(firstFromHost);
        await joinThroughMenu(C.page, code);
        await until(C.page, () => getBlock(60, 50, 60) === 8, undefined, 'the room host\'s cell');
        const client = await C.page.evaluate(worldState, COLUMNS);
        assert.equal(client.seed, played);
        assert.equal(await C.page.evaluate(() => __first.t), 'hello', 'the greeting comes first');
        if (played === 1337) assert.deepEqual(client.surface, (await H.page.evaluate(worldState, COLUMNS)).surface);
        else assert.deepEqual(client.surface, classicSurface(COLUMNS));
      } finally {
        await H.page.close();
        await C.page.close();
      }
    });
  }
});
