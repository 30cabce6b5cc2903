// Multiplayer: rooms, messages, the room host's relay and the remote
// figures, with real pages of one Chromium talking over real WebRTC data
// channels, introduced by a real signalling server on loopback. The pages'
// animation frames are stepped by hand, so position messages go out exactly
// when a test lets them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LIBRARIES, stepFrames } from './harness.mjs';
import {
  joinThroughMenu, openPage, position, roomGame, roomOpen, startOwn, until, useSignalServer,
} from './mp_room.mjs';

const room = roomGame({ frames: 'manual' });
const roomPage = room.page;

// The room panel's status line, word for word.
const TEXT = {
  connecting: 'Łączenie…',
  connected: 'Połączono',
  noSignal: 'Brak połączenia z serwerem sygnalizacyjnym',
  noRoom: 'Nie znaleziono pokoju',
  noWebRTC: 'Ten program nie obsługuje WebRTC',
  noConnection: 'Nie udało się połączyć z pokojem',
  hostLeft: 'Gospodarz zamknął pokój. Grasz dalej sam.',
  lost: 'Utracono połączenie z gospodarzem pokoju. Grasz dalej sam.',
  codesTaken: 'Nie udało się otworzyć pokoju: wylosowane kody są zajęte',
  badSignal: 'Nieprawidłowy adres serwera sygnalizacyjnego (parametr signal)',
};
const status = page => page.textContent('#netStatus');
const waitStatus = (page, text, timeout) => until(page, text => document.getElementById('netStatus').textContent === text, text, `the status "${text}"`, timeout);

/* ---- page-side helpers, run through evaluate ---------------------------- */

// Logs what arrives on the page's connections, after the page's own
// handling: on the room host (__handled) every message each client sends,
// under that client's id; on a client (__delivered) every value its
// connection to the room host delivers, and (__handled) the positions and
// edits among them as other players' messages, named by their `from`, the
// room host's own without one. The pages' own heartbeats and their answers
// (a 'beat' or 'pong' with no fields but the clock `at` and the room host's
// `rtts`, every second on every connection) are left out. __ownPos lists the
// page's own position messages as it sends them, one per broadcast.
function recordTraffic() {
  const HEARTBEAT_FIELDS = ['t', 'at', 'rtts'];
  const ownBeat = msg => (msg?.t === 'beat' || msg?.t === 'pong') && Object.keys(msg).every(k => HEARTBEAT_FIELDS.includes(k));
  const isPlayerMessage = msg => typeof msg === 'object' && msg !== null && !Array.isArray(msg) && (msg.t === 'pos' || msg.t === 'edit');
  window.__handled = [];
  window.__delivered = [];
  window.__ownPos = [];
  for (const conn of isHost ? [...peers.values()] : [hostConn]) {
    conn.on('data', msg => {
      if (ownBeat(msg)) return;
      if (isHost) return __handled.push([conn.peer, structuredClone(msg)]);
      __delivered.push(structuredClone(msg));
      if (isPlayerMessage(msg)) __handled.push([typeof msg.from === 'string' ? msg.from : conn.peer, structuredClone(msg)]);
    });
    const send = conn.send;
    conn.send = (msg, ...rest) => {
      if (msg?.t === 'pos' && !('from' in msg) && __ownPos.at(-1) !== msg) __ownPos.push(msg);
      return send.call(conn, msg, ...rest);
    };
  }
}

// Runs frames of `ms` one at a time until the page has sent one position
// message of its own (a message goes out at least every 0.15 s of frames).
async function stepToPosition(page, ms = 40) {
  const sent = () => page.evaluate(() => __ownPos.length);
  const before = await sent();
  for (let i = 0; i < 4 && await sent() === before; i++) assert.equal(await stepFrames(page, 1, ms), 1);
  assert.equal(await sent(), before + 1, 'one position message sent');
}

// A short text that changes with any cell of any chunk, or with a new chunk;
// the order in which the chunks were made does not count.
function worldPrint() {
  let h = 0;
  for (const k of [...world.keys()].sort()) {
    const chunk = world.get(k);
    for (let i = 0; i < k.length; i++) h = (h * 31 + k.charCodeAt(i)) | 0;
    for (let i = 0; i < chunk.length; i++) h = (h * 31 + chunk[i]) | 0;
  }
  return `${world.size} chunks, ${h}`;
}

// Where the figure under a sender key stands, as the sender's feet.
function figureFeet(from) {
  const g = ghosts.get(from);
  return g && g.parent === scene ? [g.position.x, g.position.y - 0.9, g.position.z] : null;
}

const near = (a, b) => a !== null && a.every((v, i) => Math.abs(v - b[i]) < 1e-9);

async function waitFigure(page, from, feet, what) {
  await until(page, ([from, feet]) => {
    const g = ghosts.get(from);
    return g && [g.position.x, g.position.y - 0.9, g.position.z].every((v, i) => Math.abs(v - feet[i]) < 1e-9);
  }, [from, feet], what);
}

// Puts the player at feet and holds it there (the open picker stops movement
// but not the network tick), then runs frames of 40 ms until exactly one
// position message has gone out.
async function positionTick(page, feet) {
  await page.evaluate(feet => { pickerOpen = true; player.pos.set(...feet); }, feet);
  await stepToPosition(page);
}

const send = (client, msgs) => client.evaluate(msgs => { for (const m of msgs) hostConn.send(m); }, msgs);

/* ---- a room host H and clients A and B --------------------------------- */

// The nicknames the three players type, and how each is shown: A's looks
// like markup that would run p() if it were ever parsed; B's is longer than
// the field takes, so it is cut at 16 characters as it is typed.
const NICK = { H: 'Gospodarz', A: '<svg onload=p()>', B: 'Bartłomiej z Gniezna 12🙂' };
const SHOWN = { H: 'Gospodarz', A: '<svg onload=p()>', B: 'Bartłomiej z Gni' };

async function typeNick(page, nick) {
  await page.click('#nick');
  await page.keyboard.type(nick);
}

// The room panel's list of players, as the player reads it.
const playerList = page => page.evaluate(() => [...document.querySelectorAll('#playerList > li')].map(li => li.textContent));

describe('a room of three pages', () => {
  let H, A, B, code, idH, idA, idB;
  const pages = () => [H, A, B];
  before(async () => {
    [H, A, B] = await Promise.all([roomPage(), roomPage(), roomPage()]);
    for (const p of pages()) await p.page.evaluate(() => { window.p = () => { window.__markupRan = true; }; });
    await typeNick(H.page, NICK.H);
    await startOwn(H.page, '#btnHost');
    code = await H.page.evaluate(() => roomCode);
    idH = 'blk-' + code;
    for (const [c, nick] of [[A, NICK.A], [B, NICK.B]]) {
      await typeNick(c.page, nick);
      await joinThroughMenu(c.page, code);
    }
    await roomOpen(H.page, [A.page, B.page]);
    [idA, idB] = await Promise.all([A, B].map(c => c.page.evaluate(() => peer.id)));
    for (const p of pages()) await p.page.evaluate(recordTraffic);
  });
  after(async () => {
    for (const p of pages()) await p?.page.close();
  });

  test('Host draws a four-digit code and registers as blk-CODE; clients register under random ids', async () => {
    assert.match(code, /^[1-9][0-9]{3}$/);
    assert.equal(await H.page.evaluate(() => peer.id), 'blk-' + code);
    assert.notEqual(idA, idB);
    assert.deepEqual(await H.page.evaluate(() => [...peers.keys()].sort()), [idA, idB].sort());
    for (const p of pages()) {
      const shown = await p.page.evaluate(() => ({
        menu: menu.style.display, net: document.getElementById('net').style.display, room: document.getElementById('room').textContent,
      }));
      assert.deepEqual(shown, { menu: 'none', net: 'block', room: code });
    }
  });

  test('a nickname typed longer than 16 characters is cut at 16 in the field and in the game', async () => {
    assert.deepEqual(await B.page.evaluate(() => [document.getElementById('nick').value, nick]), [SHOWN.B, SHOWN.B]);
    assert.deepEqual(await B.page.evaluate(() => [document.getElementById('nick').maxLength, [...nick].length]), [16, 16], 'the field holds what the game keeps');
  });

  test('the player count reads 3 on the room host and 1 on each client; every status line says connected', async () => {
    const counts = await Promise.all(pages().map(p => p.page.textContent('#pc')));
    assert.deepEqual(counts, ['3', '1', '1']);
    const statuses = await Promise.all(pages().map(p => p.page.textContent('#netStatus')));
    assert.deepEqual(statuses, [TEXT.connected, TEXT.connected, TEXT.connected]);
  });

  // Each page's figures by sender key, as [feet, shown name].
  const figures = page => page.evaluate(() => Object.fromEntries([...ghosts].map(([from, g]) => [
    from, [[g.position.x, g.position.y - 0.9, g.position.z], g.userData.name],
  ])));

  test('positions: every page shows one figure per other player, named and following that player alone', async () => {
    const rounds = [
      { H: [10.5, 50, 20.25], A: [-30.5, 45, 7.125], B: [3, 61.5, -12] },
      { H: [11, 50, 20.25], A: [-29, 46, 7.125], B: [3.5, 61.5, -11] },
    ];
    for (const feet of rounds) {
      await positionTick(H.page, feet.H);
      await waitFigure(A.page, idH, feet.H, 'H\'s figure on A');
      await waitFigure(B.page, idH, feet.H, 'H\'s figure on B');

      await positionTick(A.page, feet.A);
      await waitFigure(H.page, idA, feet.A, 'A\'s figure on H');
      await waitFigure(B.page, idA, feet.A, 'A\'s figure on B');

      await positionTick(B.page, feet.B);
      await waitFigure(H.page, idB, feet.B, 'B\'s figure on H');
      await waitFigure(A.page, idB, feet.B, 'B\'s figure on A');

      // Nobody's figure moved to another player's place meanwhile.
      assert.deepEqual(await figures(H.page), { [idA]: [feet.A, SHOWN.A], [idB]: [feet.B, SHOWN.B] });
      assert.deepEqual(await figures(A.page), { [idH]: [feet.H, SHOWN.H], [idB]: [feet.B, SHOWN.B] });
      assert.deepEqual(await figures(B.page), { [idH]: [feet.H, SHOWN.H], [idA]: [feet.A, SHOWN.A] });
    }
    // Every figure is a player-sized blue box in the scene with its name
    // drawn on a label above it.
    for (const p of pages()) {
      const boxes = await p.page.evaluate(() => [...ghosts.values()].map(g => {
        const { label } = g.userData;
        const canvas = label.material.map.image;
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let drawn = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) drawn++;
        return [g.parent === scene, g.geometry.parameters.width, g.geometry.parameters.height, g.geometry.parameters.depth,
          g.material.color.getHex(), label.parent === g, label.isSprite, label.position.y > 0.9, drawn > 1000];
      }));
      assert.equal(boxes.length, 2);
      for (const box of boxes) assert.deepEqual(box, [true, 0.6, 1.8, 0.6, 0x55aaff, true, true, true, true]);
    }
  });

  test('the room panel lists the three players by nickname, the page\'s own marked, all as plain text', async () => {
    assert.deepEqual(await playerList(H.page), [`${SHOWN.H} (ty)`, SHOWN.A, SHOWN.B]);
    assert.deepEqual(await playerList(A.page), [`${SHOWN.A} (ty)`, SHOWN.H, SHOWN.B]);
    assert.deepEqual(await playerList(B.page), [`${SHOWN.B} (ty)`, SHOWN.H, SHOWN.A]);
    for (const p of pages()) {
      const parsed = await p.page.evaluate(() => [document.querySelectorAll('#net svg').length, window.__markupRan === true]);
      assert.deepEqual(parsed, [0, false], 'no markup made from a nickname');
      assert.equal(await p.page.evaluate(() => document.querySelector('#playerList .me') === document.querySelector('#playerList > li')), true);
    }
  });

  test('every block change from any page reaches all three, and never comes back to its sender', async () => {
    // Each page places one block; the next page breaks it again.
    const cells = [[2, 40, 3], [-5, 33, 9], [17, 35, -1]], ids = [4, 7, 9];
    const made = [[], [], []];  // edits made on each page
    const apply = async (from, cell, id) => {
      const here = await pages()[from].page.evaluate(([c, id]) => { setBlock(...c, id); return getBlock(...c); }, [cell, id]);
      assert.equal(here, id, 'applied at once on the page that made it');
      made[from].push({ t: 'edit', x: cell[0], y: cell[1], z: cell[2], id });
      for (const p of pages()) await until(p.page, ([c, id]) => getBlock(...c) === id, [cell, id], `block ${id} at ${cell}`);
    };
    for (let i = 0; i < 3; i++) await apply(i, cells[i], ids[i]);
    for (let i = 0; i < 3; i++) await apply((i + 1) % 3, cells[i], 0);

    // What reached each page's handler: the others' edits, from the right key.
    const sorted = xs => xs.map(x => JSON.stringify(x)).sort();
    const handledEdits = p => p.page.evaluate(() => __handled.filter(([, m]) => m.t === 'edit'));
    assert.deepEqual(sorted(await handledEdits(H)), sorted([...made[1].map(m => [idA, m]), ...made[2].map(m => [idB, m])]));
    // A client sees the room host's own edits unmarked, the relayed ones
    // marked with the client that made them.
    const relayed = (m, from) => [from, { ...m, from }];
    assert.deepEqual(sorted(await handledEdits(A)), sorted([...made[0].map(m => [idH, m]), ...made[2].map(m => relayed(m, idB))]));
    assert.deepEqual(sorted(await handledEdits(B)), sorted([...made[0].map(m => [idH, m]), ...made[1].map(m => relayed(m, idA))]));
  });

  test('no position comes back to its sender; the room host relays each client\'s to the other', async () => {
    const handledPos = p => p.page.evaluate(() => __handled.filter(([, m]) => m.t === 'pos').map(([f, m]) => [f, m.x, m.y, m.z]));
    assert.deepEqual(await handledPos(H), [[idA, -30.5, 45, 7.125], [idB, 3, 61.5, -12], [idA, -29, 46, 7.125], [idB, 3.5, 61.5, -11]]);
    assert.deepEqual(await handledPos(A), [[idH, 10.5, 50, 20.25], [idB, 3, 61.5, -12], [idH, 11, 50, 20.25], [idB, 3.5, 61.5, -11]]);
    assert.deepEqual(await handledPos(B), [[idH, 10.5, 50, 20.25], [idA, -30.5, 45, 7.125], [idH, 11, 50, 20.25], [idA, -29, 46, 7.125]]);
    // The room host's own message as it sent it; a relayed one gains `from`
    // and is otherwise unchanged.
    const [own, relayed] = await A.page.evaluate(() => __handled.filter(([, m]) => m.t === 'pos').map(([, m]) => m));
    assert.deepEqual(Object.keys(own), ['t', 'x', 'y', 'z', 'yaw', 'pitch', 'n']);
    assert.equal(own.n, NICK.H);
    assert.deepEqual(Object.keys(relayed), ['t', 'x', 'y', 'z', 'yaw', 'pitch', 'n', 'from']);
    assert.deepEqual([relayed.n, relayed.from], [SHOWN.B, idB]);
  });

  test('connections are ordered and reliable: 300 alternating places and breaks of one cell each (what a client may send at once), from two pages at once, leave identical worlds', async () => {
    // Unordered channels seldom overtake on one machine, so the channels
    // themselves are looked at too: ordered, and with no retransmit limit.
    const channels = await Promise.all(pages().map(p => p.page.evaluate(() => (isHost ? [...peers.values()] : [hostConn])
      .map(c => [c.dataChannel.ordered, c.dataChannel.maxRetransmits, c.dataChannel.maxPacketLifeTime]))));
    assert.deepEqual(channels, [[[true, null, null], [true, null, null]], [[true, null, null]], [[true, null, null]]]);
    const cellA = [3, 31, 12], cellB = [12, 31, 3];
    // Breaks and places in turn, ending with a place: a break overtaking
    // the last place would leave the cell empty on some page.
    // Each burst ends with a position at x 0.625 (A) or 0.875 (B) as a marker.
    const burst = ([cell, done]) => {
      for (let i = 0; i < 300; i++) setBlock(...cell, i % 2 === 1 ? 4 + (i % 4) : 0);
      hostConn.send(done);
    };
    const doneA = position(0.625, NICK.A), doneB = position(0.875, SHOWN.B);
    await Promise.all([A.page.evaluate(burst, [cellA, doneA]), B.page.evaluate(burst, [cellB, doneB])]);
    const seen = x => __delivered.some(m => m.t === 'pos' && m.x === x);
    await until(H.page, () => [0.625, 0.875].every(x => __handled.some(([, m]) => m.t === 'pos' && m.x === x)), undefined, 'both bursts on H', 60000);
    await until(A.page, seen, doneB.x, 'B\'s burst on A', 60000);
    await until(B.page, seen, doneA.x, 'A\'s burst on B', 60000);
    const cells = await Promise.all(pages().map(p => p.page.evaluate(cells => cells.map(c => getBlock(...c)), [cellA, cellB])));
    assert.deepEqual(cells, [[7, 7], [7, 7], [7, 7]]);
    const prints = await Promise.all(pages().map(p => p.page.evaluate(worldPrint)));
    assert.deepEqual(prints, [prints[0], prints[0], prints[0]]);
  });

  test('a position goes out on the first frame past 0.1 seconds, frames counting at most 0.05', async () => {
    for (const ms of [40, 200]) {
      // Counted from a frame that has just sent one.
      await stepToPosition(H.page);
      const frames = [];
      for (let frame = 1; frame <= 12; frame++) {
        const before = await H.page.evaluate(() => __ownPos.length);
        assert.equal(await stepFrames(H.page, 1, ms), 1);
        if (await H.page.evaluate(() => __ownPos.length) > before) frames.push(frame);
      }
      assert.deepEqual(frames, [3, 6, 9, 12], `frames of ${ms} ms`);
    }
    // The positions sent are all delivered before the next test counts
    // traffic: a marker behind them on the ordered connections.
    await H.page.evaluate(p => mpBroadcast(p), position(0.125, NICK.H));
    for (const c of [A, B]) await waitFigure(c.page, idH, [0.125, 0, 0], 'the room host\'s marker');
  });

  // Sends msgs from A through its real connection, then a position as a
  // marker, and waits until the marker has reached B through the relay; the
  // connections are ordered, so everything sent before it has arrived too.
  async function sendFromA(msgs, marker) {
    await send(A.page, [...msgs, position(marker, NICK.A)]);
    await waitFigure(B.page, idA, [marker, 0, 0], 'the marker position');
  }

  test('malformed traffic, greetings, heartbeats and unknown kinds from a client change nothing anywhere, and none is passed on', async () => {
    const air = [8, 30, 8], far = [5000, 10, 5000];
    const edit = (cell, id) => ({ t: 'edit', x: cell[0], y: cell[1], z: cell[2], id });
    const ignored = [
      edit(air, 12), edit(air, 2.5), edit(air, '3'), edit(air, -1), edit(air, 1e9), edit(air, null),
      edit([1.5, 30, 8], 3), edit([8, '30', 8], 3), edit([8, 30, 1e300], 3), edit(far, 12),
      { t: 'edit', x: 8, y: 30, id: 3 }, { t: 'edit' }, { t: 'hello' }, { t: 'beat', from: 'A' },
    ];
    const unknown = [{ t: 'wave', k: 1 }, { t: 7 }, { t: { is: 'edit' }, x: 8, y: 30, z: 8, id: 3 }, { x: 8, y: 30, z: 8, id: 3 }];
    const notObjects = [5, 'edit', [{ t: 'edit', x: 8, y: 30, z: 8, id: 3 }], true];

    const before = await Promise.all(pages().map(p => p.page.evaluate(worldPrint)));
    const counts = await Promise.all(pages().map(p => p.page.evaluate(() => [__handled.length, __delivered.length])));
    await sendFromA([...ignored, ...unknown, ...notObjects], 0.25);

    assert.deepEqual(await Promise.all(pages().map(p => p.page.evaluate(worldPrint))), before, 'no store changed');
    const handledOnH = await H.page.evaluate(n => __handled.slice(n).map(([, m]) => m), counts[0][0]);
    assert.deepEqual(handledOnH.slice(0, -1), [...ignored, ...unknown, ...notObjects], 'all reached the room host');
    const deliveredToB = await B.page.evaluate(n => __delivered.slice(n), counts[2][1]);
    const fromA = m => ({ ...m, from: idA });
    assert.deepEqual(deliveredToB, [fromA(position(0.25, NICK.A))], 'only the marker passed on');
    const handledOnB = await B.page.evaluate(n => __handled.slice(n).map(([, m]) => m.t), counts[2][0]);
    assert.deepEqual(handledOnB, ['pos'], 'a client hands on nothing of an unknown kind');
    for (const p of pages()) assert.deepEqual(p.errors, []);
    assert.deepEqual(await H.page.evaluate(() => [...ghosts.keys()]), [idA, idB], 'no figure made');
  });

  // null is turned away by the peer library itself, whose reader throws on
  // it; the room and the game go on.
  test('a null message is dropped and the room goes on', async () => {
    const before = await B.page.evaluate(() => __delivered.length);
    await sendFromA([null], 0.5);
    assert.deepEqual(await B.page.evaluate(n => __delivered.slice(n), before), [{ ...position(0.5, NICK.A), from: idA }]);
    for (const e of H.errors.splice(0)) assert.match(e.message, /__peerData/, 'only the library\'s reader failed');
    assert.equal(await stepFrames(H.page, 2), 2, 'frames still run');
  });

  test('a client cannot speak for another: whatever `from` it writes, the room host names the real sender', async () => {
    const fake = 'Podszywacz';
    const spoofs = [
      { ...position(101, fake), from: idB },
      { ...position(102, fake), from: idH },
      { ...position(103, fake), from: 42 },
      { t: 'leave', from: idB },
      { t: 'leave', from: idH },
      { t: 'edit', x: 8, y: 30, z: 8, id: 6, from: idB },
    ];
    const [onH, onB] = await Promise.all([figures(H.page), figures(B.page)]);
    const deliveredBefore = await B.page.evaluate(() => __delivered.length);
    await sendFromA(spoofs, 104);

    const delivered = await B.page.evaluate(n => __delivered.slice(n), deliveredBefore);
    assert.deepEqual(delivered.map(m => [m.t, m.from]), [['pos', idA], ['pos', idA], ['pos', idA], ['edit', idA], ['pos', idA]],
      'every relayed message names A, and no leave from a client is passed on');
    assert.deepEqual(await figures(H.page), { ...onH, [idA]: [[104, 0, 0], SHOWN.A] });
    assert.deepEqual(await figures(B.page), { ...onB, [idA]: [[104, 0, 0], SHOWN.A] });
    assert.deepEqual(await playerList(B.page), [`${SHOWN.B} (ty)`, SHOWN.H, SHOWN.A]);
    for (const p of [H, B]) assert.equal(await p.page.evaluate(() => getBlock(8, 30, 8)), 6, 'the edit itself still applies');
  });

  // (A position whose nickname is not text is not taken at all: see
  // room_hostile.test.mjs.)
  test('nicknames: empty or blank show as "Gracz"; others are cut at 16 characters, then trimmed; a change is shown at once', async () => {
    const cases = [
      ['', 'Gracz'], ['   ', 'Gracz'], ['  Ala  ', 'Ala'], ['x'.repeat(16), 'x'.repeat(16)], ['y'.repeat(17), 'y'.repeat(16)],
      ['Ala ma kota, a kot ma Alę', 'Ala ma kota, a k'], [' '.repeat(12) + 'Ala ma kota', 'Ala'],
      ['<b>Ala</b>', '<b>Ala</b>'], [NICK.A, SHOWN.A],
    ];
    for (const [i, [n, shown]] of cases.entries()) {
      const feet = [200 + i, 0, 0];
      await send(A.page, [position(feet[0], n)]);
      await waitFigure(B.page, idA, feet, `A's figure at ${feet}`);
      // A is listed second on H, third on B (after the room host).
      for (const [p, line] of [[H, 1], [B, 2]]) {
        assert.equal((await figures(p.page))[idA][1], shown, JSON.stringify(n));
        assert.equal((await playerList(p.page))[line], shown, JSON.stringify(n));
      }
    }
    assert.equal(await B.page.evaluate(() => document.querySelectorAll('#net b').length), 2, 'only the panel\'s own bold elements');
  });

  // Edits from other players may make at most this many new chunks on a page
  // (32 MB of cells), so that no peer can make it allocate without bound.
  const NET_CHUNK_BUDGET = 4096, FLOOD_PIECE = 300;

  test('a flood of edits into new chunks creates chunks only up to the budget, and no more is passed on', async () => {
    // One cell high above the ground of a chunk column that all three pages
    // keep (it is next to every player's), each in a chunk of its own.
    const chh = await H.page.evaluate(() => CHH);
    const cellOf = i => ({ t: 'edit', x: 8, y: chh * (1000 + i), z: 8, id: 3 });
    const [sizeH, sizeB] = await Promise.all([H, B].map(p => p.page.evaluate(() => world.size)));
    const deliveredBefore = await B.page.evaluate(() => __delivered.length);
    const handledBefore = await H.page.evaluate(() => __handled.length);
    const sent = NET_CHUNK_BUDGET + 64;
    // In pieces within what a client may send (200 edits a second, two
    // seconds' worth at once).
    for (let from = 0; from < sent; from += FLOOD_PIECE) {
      await A.page.evaluate(edits => { for (const m of edits) hostConn.send(m); }, Array.from({ length: Math.min(FLOOD_PIECE, sent - from) }, (_, i) => cellOf(from + i)));
      await until(H.page, n => __handled.length === n, handledBefore + Math.min(from + FLOOD_PIECE, sent), 'the flood on H', 60000);
      await H.page.waitForTimeout(2000);
    }

    // What H took, it made a chunk for and passed on; the edits of the
    // earlier tests made a few chunks of the budget already.
    const grownH = await H.page.evaluate(() => world.size) - sizeH;
    assert.ok(grownH <= NET_CHUNK_BUDGET && grownH > NET_CHUNK_BUDGET - 16, `H grew by ${grownH} chunks`);
    // Once the budget is spent, an edit that needs a new chunk is ignored,
    // and one into an existing chunk still applies.
    const beyond = cellOf(sent);
    await sendFromA([beyond, { t: 'edit', x: 8, y: 30, z: 8, id: 5 }], 0.75);
    for (const p of [H, B]) await until(p.page, () => getBlock(8, 30, 8) === 5, undefined, 'the edit after the flood');
    assert.equal(await H.page.evaluate(({ x, y, z }) => getBlock(x, y, z), beyond), 0);
    assert.equal(await H.page.evaluate(() => world.size) - sizeH, grownH);
    const floodOnB = await B.page.evaluate(([n, y0]) => __delivered.slice(n).filter(m => m.t === 'edit' && m.y >= y0).length, [deliveredBefore, chh * 1000]);
    assert.equal(floodOnB, grownH, 'only accepted edits passed on');
    const grownB = await B.page.evaluate(before => world.size - before, sizeB);
    assert.ok(grownB <= grownH, `B grew by ${grownB} chunks`);
  });

  test('the budget comes back once the flooded chunk column is let go of', async () => {
    const chh = await H.page.evaluate(() => CHH);
    const highCell = ([x, z], id) => ({ t: 'edit', x, y: chh * 900, z, id });
    // Refused first: the budget is still spent.
    await sendFromA([highCell([8, 8], 4)], 1.25);
    assert.equal(await H.page.evaluate(y => getBlock(8, y, 8), chh * 900), 0);
    // H goes far away, so the column of the flood, (0, 0), is dropped, and
    // an edit into a new chunk next to H takes a chunk again.
    const there = await H.page.evaluate(() => {
      setFly(true);
      pickerOpen = false;   // streaming stops while the picker is open
      player.pos.x += 640;
      return [Math.floor(player.pos.x), Math.floor(player.pos.z)];
    });
    for (let i = 0; i < 100 && await H.page.evaluate(() => world.has(key(0, 1000, 0))); i++) await stepFrames(H.page, 1, 40);
    assert.deepEqual(await H.page.evaluate(() => [world.has(key(0, 1000, 0)), columnGenerated(0, 0)]), [false, false], 'the flooded column dropped');
    await sendFromA([highCell(there, 6)], 1.5);
    await until(H.page, ([x, y, z]) => getBlock(x, y, z) === 6, [there[0], chh * 900, there[1]], 'the edit into a new chunk applied');
    // Back home, with the start area made again for the tests after.
    await H.page.evaluate(() => { player.pos.x -= 640; setFly(false); });
    for (let i = 0; i < 100 && !await H.page.evaluate(() => columnGenerated(0, 0)); i++) await stepFrames(H.page, 1, 40);
  });

  const boxesInScene = page => page.evaluate(() => scene.children.filter(o => o.geometry && o.geometry.type === 'BoxGeometry').length);

  test('a client that leaves loses its figure and its line in the list on every page, and lowers the count; the others go on', async () => {
    await A.page.close();
    await until(H.page, id => document.getElementById('pc').textContent === '2' && !ghosts.has(id) && peers.size === 1, idA, 'A gone on H');
    await until(B.page, id => !ghosts.has(id), idA, 'A gone on B');
    for (const p of [H, B]) assert.equal(await boxesInScene(p.page), 1);
    assert.deepEqual(await playerList(H.page), [`${SHOWN.H} (ty)`, SHOWN.B]);
    assert.deepEqual(await playerList(B.page), [`${SHOWN.B} (ty)`, SHOWN.H]);
    const feetH = [40, 41, 42];
    await positionTick(H.page, feetH);
    await waitFigure(B.page, idH, feetH, 'B\'s figure following H');
    await B.page.evaluate(() => setBlock(9, 30, 9, 8));
    await until(H.page, () => getBlock(9, 30, 9) === 8, undefined, 'B\'s edit on H');
    A = null;
  });

  test('a client that loses the room host clears every figure, and lists only its own player', async () => {
    assert.ok(await B.page.evaluate(id => ghosts.has(id), idH));
    await H.page.close();
    H = null;
    await waitStatus(B.page, TEXT.hostLeft);
    assert.deepEqual([await B.page.evaluate(() => ghosts.size), await boxesInScene(B.page)], [0, 0]);
    assert.deepEqual(await playerList(B.page), [`${SHOWN.B} (ty)`]);
    assert.deepEqual(B.errors, []);
  });
});

/* ---- pages outside any room -------------------------------------------- */

const menuShown = page => page.evaluate(() => menu.style.display !== 'none');
const panel = page => page.evaluate(() => ['net', 'room', 'pc'].map((id, i) => {
  const e = document.getElementById(id);
  return i === 0 ? e.style.display : e.textContent;
}));

describe('pages that play alone', () => {
  test('Solo makes no peer and sends nothing', async () => {
    const { page, errors } = await roomPage();
    try {
      const requests = [];
      page.on('request', r => requests.push(r.url()));
      await startOwn(page, '#btnSolo');
      await page.evaluate(() => setBlock(8, 30, 8, 4));
      assert.equal(await stepFrames(page, 10, 40), 10);
      assert.deepEqual(await page.evaluate(() => [peer, __peersMade, hostConn, peers.size]), [null, 0, null, 0]);
      assert.equal(await menuShown(page), false);
      assert.equal((await panel(page))[0], 'none');
      assert.deepEqual(requests.filter(u => u.includes(`:${room.signal.port}/`)), []);
      assert.deepEqual(errors, []);
    } finally { await page.close(); }
  });

  // No room has a code below 1000: the signalling service reports the code
  // as nobody's after a few seconds.
  test('joining "0000" starts the game alone, and the status line says that no room was found', async () => {
    const { page, errors } = await roomPage();
    try {
      await joinThroughMenu(page, '0000');
      assert.equal(await menuShown(page), false);
      assert.deepEqual(await panel(page), ['block', '0000', '1']);
      assert.equal(await status(page), TEXT.connecting);
      await waitStatus(page, TEXT.noRoom, 30000);
      assert.deepEqual(await page.evaluate(() => [roomCode, isHost, hostConn.open, ghosts.size]), ['0000', false, false, 0]);
      assert.equal(await stepFrames(page, 5, 40), 5);
      assert.deepEqual(await panel(page), ['block', '0000', '1']);
      assert.deepEqual(errors, []);
    } finally { await page.close(); }
  });

  // The desktop web view of some systems has no WebRTC at all: the peer
  // library then gives up on its own. The public service is out of reach
  // here, as is a local port where nothing listens.
  const withoutWebRTC = '(() => { delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection; })();';
  const situations = [
    ['the public signalling service cannot be reached', () => [[], room.game.url], TEXT.noSignal],
    ['the signalling server named in the page address does not answer', () => [[], room.game.url + '?signal=' + encodeURIComponent('http://127.0.0.1:9/')], TEXT.noSignal],
    ['the browser has no WebRTC', () => [[withoutWebRTC, useSignalServer(room.signal.port)], room.game.url], TEXT.noWebRTC],
  ];
  const starts = [
    ['Host', page => startOwn(page, '#btnHost'), /^[1-9][0-9]{3}$/],
    ['Join', page => joinThroughMenu(page, '4321'), /^4321$/],
  ];
  for (const [situation, where, text] of situations) {
    for (const [button, press, shownCode] of starts) {
      test(`when ${situation}, ${button} starts the game alone and the status line says so`, async () => {
        const [initScripts, url] = where();
        const { page, errors } = await openPage(room.game.context, url, initScripts);
        try {
          await press(page);
          assert.equal(await menuShown(page), false);
          assert.equal(await page.evaluate(() => peer !== null), true);
          await waitStatus(page, text, 60000);  // a name lookup that nobody answers can take a while
          const [display, code, count] = await panel(page);
          assert.deepEqual([display, count], ['block', '1']);
          assert.match(code, shownCode);
          assert.equal(await stepFrames(page, 5, 40), 5, 'frames still run');
          assert.deepEqual(await page.evaluate(() => [hostConn, peers.size]), [null, 0]);
          assert.deepEqual(errors, []);
        } finally { await page.close(); }
      });
    }
  }

  test('without the peer library, Host and Join leave the menu up and Solo still works', async () => {
    const page = await room.game.context.newPage();
    try {
      const peerLibrary = LIBRARIES.find(lib => lib.global === 'Peer');
      await page.route(url => url.href === peerLibrary.cdn || url.pathname === peerLibrary.vendor, route => route.fulfill({ status: 404 }));
      const errors = [];
      page.on('pageerror', e => errors.push(e));
      await page.goto(room.game.url);
      assert.equal(await page.evaluate(() => typeof Peer), 'undefined');
      await startOwn(page, '#btnHost');
      await joinThroughMenu(page, '1234');
      assert.equal(await menuShown(page), true);
      assert.equal((await panel(page))[0], 'none');
      assert.equal(errors.length, 2, 'each press ended at the missing library');
      await startOwn(page, '#btnSolo');
      assert.equal(await menuShown(page), false);
      assert.equal(await stepFrames(page, 5, 40), 5);
      assert.equal(await page.evaluate(() => peer), null);
    } finally { await page.close(); }
  });
});

/* ---- a self-hosted signalling service named in the page address --------- */

describe('the page address parameter signal', () => {
  const withSignal = value => room.game.url + '?signal=' + encodeURIComponent(value);

  test('points every peer at the named server: a room opens through it with no other help', async () => {
    const address = `http://127.0.0.1:${room.signal.port}/`;
    const [H, A] = await Promise.all([openPage(room.game.context, withSignal(address)), openPage(room.game.context, withSignal(address))]);
    try {
      await startOwn(H.page, '#btnHost');
      const code = await H.page.evaluate(() => roomCode);
      await joinThroughMenu(A.page, code);
      await roomOpen(H.page, [A.page]);
      for (const p of [H, A]) {
        const used = await p.page.evaluate(() => [typeof __peersMade, peer.options.host, peer.options.port, peer.options.path, peer.options.secure]);
        assert.deepEqual(used, ['undefined', '127.0.0.1', room.signal.port, '/', false]);
      }
      await A.page.evaluate(() => setBlock(3, 40, 3, 7));
      await until(H.page, () => getBlock(3, 40, 3) === 7, undefined, 'A\'s edit on H');
      for (const p of [H, A]) assert.deepEqual(p.errors, []);
    } finally {
      await Promise.all([H.page.close(), A.page.close()]);
    }
  });

  // Init script: a peer library that only notes the options of the peer made
  // (with nothing given, the library's own defaults), and does nothing else.
  const NOTE_OPTIONS = `(() => {
    const Noting = class {
      constructor(id, options) { window.__peerOptions = options; }
      on() { return this; }
      destroy() {}
    };
    Object.defineProperty(window, 'Peer', { configurable: true, get: () => Noting, set() {} });
  })();`;

  test('its value becomes host, port (80 or 443 by default), path and secure; anything unusable is refused', async () => {
    const { page } = await openPage(room.game.context, 'about:blank', [NOTE_OPTIONS]);
    // The options of the peer that Host makes on a page loaded with `search`,
    // or null when the page refuses to make one.
    const hostOptions = async search => {
      await page.goto(room.game.url + search);
      await startOwn(page, '#btnHost');
      const [options, shown] = await page.evaluate(() => [window.__peerOptions, document.getElementById('netStatus').textContent]);
      if (options === undefined) assert.equal(shown, TEXT.badSignal, search);
      return options ?? null;
    };
    try {
      const cases = [
        ['http://127.0.0.1:9000/', { host: '127.0.0.1', port: 9000, path: '/', secure: false }],
        ['http://signal.example', { host: 'signal.example', port: 80, path: '/', secure: false }],
        ['https://Signal.Example/rooms/', { host: 'signal.example', port: 443, path: '/rooms/', secure: true }],
        ['https://[::1]:8443/x', { host: '[::1]', port: 8443, path: '/x', secure: true }],
        ['HTTP://10.0.0.5:80/', { host: '10.0.0.5', port: 80, path: '/', secure: false }],
        ...['', ' ', 'signal.example:9000', '127.0.0.1:9000', 'ws://h:1/', 'ftp://h/', 'file:///tmp/x', 'javascript:alert(1)',
          'http://', 'http://u:p@h/', 'http://u@h/', 'http://h/?key=x', 'http://h/#x', 'http://h:99999/'].map(v => [v, null]),
      ];
      for (const [value, options] of cases) {
        const search = '?signal=' + encodeURIComponent(value);
        assert.deepEqual(await hostOptions(search), options, JSON.stringify(value));
      }
      assert.deepEqual(await hostOptions('?other=1'), {}, 'without the parameter, the library\'s own defaults');
      assert.deepEqual(await hostOptions(''), {});
    } finally { await page.close(); }
  });

  const refusals = [
    ['Host', page => startOwn(page, '#btnHost'), '----'],
    ['Join', page => joinThroughMenu(page, '4321'), '4321'],
  ];
  for (const [button, press, shownCode] of refusals) {
    test(`with an unusable value, ${button} says so and starts the game alone, never reaching the public service`, async () => {
      const { page, errors } = await openPage(room.game.context, withSignal('ftp://127.0.0.1/'));
      try {
        const requests = [];
        page.on('request', r => requests.push(r.url()));
        await press(page);
        assert.equal(await menuShown(page), false);
        assert.deepEqual(await panel(page), ['block', shownCode, '1']);
        assert.equal(await status(page), TEXT.badSignal);
        assert.equal(await stepFrames(page, 5, 40), 5, 'frames still run');
        assert.deepEqual(await page.evaluate(() => [peer, hostConn]), [null, null]);
        assert.deepEqual(requests.filter(u => !u.startsWith(room.game.url)), []);
        assert.deepEqual(errors, []);
      } finally { await page.close(); }
    });
  }

  test('without it, peers use the library\'s public service', async () => {
    const { page } = await openPage(room.game.context, room.game.url);
    try {
      await startOwn(page, '#btnHost');
      assert.deepEqual(await page.evaluate(() => [peer.options.host, peer.options.port, peer.options.secure]), ['0.peerjs.com', 443, true]);
    } finally { await page.close(); }
  });
});

/* ---- room codes that another room already holds ------------------------ */

describe('a drawn room code that is already taken', () => {
  let holder;
  before(async () => {
    // Another room already registered under codes 1111 and 2222.
    holder = await roomPage();
    await holder.page.evaluate(() => Promise.all(['blk-1111', 'blk-2222'].map(id => new Promise((resolve, reject) => {
      const p = new Peer(id);
      p.on('open', resolve);
      p.on('error', reject);
    }))));
  });
  after(() => holder?.page.close());

  // Host with the given codes drawn in turn (the last one over and over),
  // the nickname typed first. A code is drawn evenly from 1000 to 9999 by
  // Math.random, so the page's random numbers are made to fall on the code
  // of each attempt, told apart by the peers made so far; they are the
  // page's own again once the room is open or given up.
  async function hostDrawing(codes) {
    const h = await roomPage();
    await h.page.evaluate(codes => {
      const own = Math.random;
      window.__ownRandom = own;
      Math.random = () => (codes[Math.min(__peersMade, codes.length - 1)] - 1000 + 0.5) / 9000;
    }, codes.map(Number));
    await h.page.click('#nick');
    await h.page.keyboard.type('Gospodarz');
    await startOwn(h.page, '#btnHost');
    return h;
  }

  test('is replaced by a new draw: the panel shows the room\'s own code, and a friend typing it joins this room', async () => {
    const H = await hostDrawing(['1111', '2222', '5678']);
    const A = await roomPage();
    try {
      await waitStatus(H.page, TEXT.connected);
      await H.page.evaluate(() => { Math.random = __ownRandom; });
      assert.deepEqual(await H.page.evaluate(() => [roomCode, peer.id, __peersMade]), ['5678', 'blk-5678', 3]);
      assert.deepEqual(await panel(H.page), ['block', '5678', '1']);
      await joinThroughMenu(A.page, '5678');
      await roomOpen(H.page, [A.page]);
      await waitStatus(A.page, TEXT.connected);
      assert.equal(await H.page.textContent('#pc'), '2');
      for (const p of [H, A]) assert.deepEqual(p.errors, []);
    } finally {
      await Promise.all([H.page.close(), A.page.close()]);
    }
  });

  test('every time, a few times over: the player is told, and the game goes on alone', async () => {
    const H = await hostDrawing(['1111']);
    try {
      await waitStatus(H.page, TEXT.codesTaken);
      await H.page.evaluate(() => { Math.random = __ownRandom; });
      assert.deepEqual(await panel(H.page), ['block', '----', '1']);
      assert.deepEqual(await H.page.evaluate(() => [peer, roomCode, __peersMade, menu.style.display]), [null, null, 5, 'none']);
      assert.equal(await stepFrames(H.page, 5, 40), 5, 'frames still run');
      assert.deepEqual(H.errors, []);
    } finally { await H.page.close(); }
  });
});

/* ---- a joiner whose connection never opens ------------------------------ */

// Init script: the page's connection set-up candidates are neither sent to
// nor taken from the signalling server, so no path between the two pages is
// ever found and the data connection never opens.
const NO_CANDIDATES = `(() => {
  const isCandidate = text => { try { return JSON.parse(text).type === 'CANDIDATE'; } catch { return false; } };
  window.WebSocket = class extends WebSocket {
    send(text) { if (!isCandidate(text)) super.send(text); }
    set onmessage(handle) { super.onmessage = e => { if (!isCandidate(e.data)) handle(e); }; }
  };
})();`;

test('a joiner whose connection never opens is never counted; both sides give it up after about 15 s', async () => {
  const H = await roomPage();
  const J = await openPage(room.game.context, room.game.url, [useSignalServer(room.signal.port), NO_CANDIDATES]);
  try {
    await startOwn(H.page, '#btnHost');
    await waitStatus(H.page, TEXT.connected);
    await H.page.evaluate(() => peer.on('connection', c => { window.__incoming = c; }));
    const code = await H.page.evaluate(() => roomCode);
    await joinThroughMenu(J.page, code);
    await until(H.page, () => window.__incoming !== undefined, undefined, 'the connection reported on the room host');
    const reportedAt = Date.now();
    // Reported but not open: not counted, and nothing is sent to it.
    for (let i = 0; i < 5; i++) {
      assert.equal(await stepFrames(H.page, 3, 40), 3);
      assert.deepEqual(await H.page.evaluate(() => [pc.textContent, peers.size, __incoming.open]), ['1', 0, false]);
      assert.equal(await status(J.page), TEXT.connecting);
      await new Promise(r => setTimeout(r, 1000));
    }
    await waitStatus(J.page, TEXT.noConnection, 30000);
    await until(H.page, () => __incoming.peerConnection === null || __incoming.peerConnection.signalingState === 'closed', undefined, 'the room host giving the connection up', 30000);
    const waited = (Date.now() - reportedAt) / 1000;
    assert.ok(waited > 13, `given up after ${waited} s`);
    assert.deepEqual(await H.page.evaluate(() => [pc.textContent, peers.size]), ['1', 0]);
    assert.equal(await status(H.page), TEXT.connected, 'the room stays open');
    assert.equal(await J.page.evaluate(() => hostConn.open), false);
    for (const p of [H, J]) assert.deepEqual(p.errors, []);
  } finally {
    await Promise.all([H.page.close(), J.page.close()]);
  }
});

/* ---- an edit far away, then walking there -------------------------------- */

// The bytes of every chunk of one chunk column, layer by layer, as a list.
function columnCells([cx, cz]) {
  return [-1, 0, 1, 2].map(cy => {
    const chunk = world.get(`${cx},${cy},${cz}`);
    return chunk ? Array.from(chunk).join('') : null;
  });
}

test('an edit made far away arrives before the terrain; walking there shows the terrain with the edit on top', async () => {
  const [H, A] = await Promise.all([roomPage(), roomPage()]);
  try {
    await startOwn(H.page, '#btnHost');
    await joinThroughMenu(A.page, await H.page.evaluate(() => roomCode));
    await roomOpen(H.page, [A.page]);
    // A flies far off, where its own streaming makes the terrain, then
    // breaks the grass of one block column and builds on the next.
    const column = [18, 18];
    const cells = await A.page.evaluate(() => {
      fly = true;
      player.pos.set(300.5, 45, 300.5);
      ensureAround(player.pos.x, player.pos.z);
      const h = heightAt(296, 296);
      setBlock(296, h, 296, 0);
      setBlock(297, heightAt(297, 297) + 1, 297, 8);
      setBlock(298, 3, 298, 9);
      return [[296, h, 296, 0], [297, heightAt(297, 297), 297, 8], [298, 3, 298, 9]];
    });
    for (const [x, y, z, id] of cells) await until(H.page, ([x, y, z, id]) => getBlock(x, y, z) === id, [x, y, z, id], `the edit at ${x} ${y} ${z} on H`);
    assert.equal(await H.page.evaluate(() => heightAt(300, 300)), 0, 'no terrain there yet on H');

    // H walks there, flying above the ground with W held down.
    await H.page.evaluate(() => {
      fly = true;
      pickerOpen = false;
      look.yaw = -3 * Math.PI / 4;   // facing +x, +z
      player.pos.set(250.5, 45, 250.5);
    });
    await H.page.keyboard.down('KeyW');
    try {
      while (await H.page.evaluate(() => player.pos.x < 296)) assert.equal(await stepFrames(H.page, 20, 50), 20);
    } finally { await H.page.keyboard.up('KeyW'); }

    const [onH, onA] = await Promise.all([H, A].map(p => p.page.evaluate(columnCells, column)));
    assert.ok(onH[1] !== null && onH[1] === onA[1], 'the layer-0 chunk is the same on both pages');
    assert.deepEqual(onH, onA);
    for (const [x, y, z, id] of cells) assert.equal(await H.page.evaluate(([x, y, z]) => getBlock(x, y, z), [x, y, z]), id);
    assert.equal(await H.page.evaluate(() => heightAt(300, 300) > 0), true);
    for (const p of [H, A]) assert.deepEqual(p.errors, []);

    // When the room host leaves, the client is told so.
    await H.page.close();
    await waitStatus(A.page, TEXT.hostLeft);
  } finally {
    await Promise.all([H.page.close(), A.page.close()]);
  }
});
