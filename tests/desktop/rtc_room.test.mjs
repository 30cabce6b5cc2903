// Rooms with the real desktop program as a full member: its web view has no
// WebRTC of its own, so its data channels come from the program's native
// engine through the page-side shim. Chromium game pages share the room;
// everyone meets on a local signalling server named with --signal (the
// program) and ?signal= (Chromium).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import { allowSignalServer, joinThroughMenu, until } from '../page/mp_room.mjs';
import { openGame } from '../page/harness.mjs';
import { figureFeet, launchDesktop, sameFeet, startRoomWorld } from './rtc_room.mjs';

let world;
before(async () => (world = await startRoomWorld()));
after(async () => world?.stop());

// Holds a Chromium player at feet (the open picker stops movement) and sends
// one position message.
const sendPosition = (page, feet) => page.evaluate(feet => { pickerOpen = true; player.pos.set(...feet); mpTick(0.2); }, feet);

// Waits until a Chromium page's figure under a sender key stands at feet.
const untilFigure = (page, from, feet, what) => until(page, ([from, feet]) => {
  const g = ghosts.get(from);
  return g && [g.position.x, g.position.y - 0.9, g.position.z].every((v, i) => Math.abs(v - feet[i]) < 1e-9);
}, [from, feet], what);

// The room's three pages place a block each, then break the next page's;
// every change must reach all three.
async function editsReachEveryone(members) {
  const cells = [[2, 40, 3], [-5, 33, 9], [17, 35, -1]], ids = [4, 7, 9];
  const everyoneHas = async (cell, id) => {
    for (const m of members) await m.until(cell, id);
  };
  for (let i = 0; i < 3; i++) {
    await members[i].set(cells[i], ids[i]);
    await everyoneHas(cells[i], ids[i]);
  }
  for (let i = 0; i < 3; i++) {
    await members[(i + 1) % 3].set(cells[i], 0);
    await everyoneHas(cells[i], 0);
  }
}

const desktopMember = (d) => ({
  set: (cell, id) => d.page.evaluate(`setBlock(${cell}, ${id})`),
  until: (cell, id) => d.until(`getBlock(${cell}) === ${id}`, `block ${id} at ${cell} in the program`),
});
const chromiumMember = (c) => ({
  set: (cell, id) => c.page.evaluate(([cell, id]) => setBlock(...cell, id), [cell, id]),
  until: (cell, id) => until(c.page, ([cell, id]) => getBlock(...cell) === id, [cell, id], `block ${id} at ${cell} in Chromium`),
});

describe('the desktop program hosts a room with two Chromium clients', () => {
  let d, A, B, code, idA, idB;
  before(async () => {
    d = await launchDesktop(world);
    assert.equal(await d.page.evaluate('typeof RTCPeerConnection'), 'function', 'the shim is installed');
    await d.page.evaluate(`document.getElementById('btnHost').click()`);
    // The room opens once the saved world is read: the code is there then.
    await d.until('peer?.open', 'the room host registered');
    code = await d.page.evaluate('roomCode');
    [A, B] = [await world.chromiumPage(), await world.chromiumPage()];
    for (const c of [A, B]) await joinThroughMenu(c.page, code);
    await d.until('peers.size === 2 && [...peers.values()].every(c => c.open)', 'both clients connected to the program');
    for (const c of [A, B]) await until(c.page, () => hostConn?.open, undefined, 'a client\'s connection');
    [idA, idB] = await Promise.all([A, B].map(c => c.page.evaluate(() => peer.id)));
  });
  after(async () => {
    for (const c of [A, B]) await c?.page.close().catch(() => {});
    await d?.close();
  });

  test('the counts read 3 in the program and 1 on each client', async () => {
    assert.equal(await d.page.evaluate(`document.getElementById('pc').textContent`), '3');
    for (const c of [A, B]) assert.equal(await c.page.textContent('#pc'), '1');
    assert.deepEqual(JSON.parse(await d.page.evaluate('JSON.stringify([...peers.keys()].sort())')), [idA, idB].sort());
  });

  test('figures follow positions both ways, and the program relays each client\'s under its own name', async () => {
    const feetD = [10.5, 50, 20.25], feetA = [-30.5, 45, 7.125], feetB = [3, 61.5, -12];
    await d.page.evaluate(`pickerOpen = true; player.pos.set(${feetD}); true`);
    for (const c of [A, B]) await untilFigure(c.page, 'blk-' + code, feetD, 'the client\'s figure of the program\'s player');
    await sendPosition(A.page, feetA);
    await sendPosition(B.page, feetB);
    await d.until(`(${sameFeet})(${figureFeet(idA)}, [${feetA}])`, 'A\'s figure in the program');
    await d.until(`(${sameFeet})(${figureFeet(idB)}, [${feetB}])`, 'B\'s figure in the program');
    await untilFigure(A.page, idB, feetB, 'B\'s figure on A');
    await untilFigure(B.page, idA, feetA, 'A\'s figure on B');
  });

  test('block changes from each page reach all three', async () => {
    await editsReachEveryone([desktopMember(d), chromiumMember(A), chromiumMember(B)]);
  });

  test('malformed and oversized commands and too many connections give error events or rejected calls; the room goes on', async () => {
    await d.page.evaluate(RECORD_ENGINE_EVENTS);
    await d.page.evaluate(SEND_BAD_COMMANDS);
    await d.until('__badDone', 'the bad commands to be answered');
    const outcome = JSON.parse(await d.page.evaluate('JSON.stringify(__badOutcome)'));
    // A batch that cannot be read at all rejects its call; the rest are taken.
    assert.equal(outcome.rejected.length, 2, JSON.stringify(outcome.rejected));
    assert.match(outcome.rejected[0], /not a list of commands/);
    assert.match(outcome.rejected[1], /larger than 8388608 bytes/);
    const errors = JSON.parse(await d.page.evaluate(`JSON.stringify(__engineEvents.filter(e => e.e === 'error').map(e => e.msg))`));
    for (const expected of [/unknown op "explode"/, /larger than 65536 bytes/, /pc is not an id/, /no connection 999999/]) {
      assert.ok(errors.some(m => expected.test(m)), `an error event matching ${expected}: ${JSON.stringify(errors)}`);
    }
    // Two connections are the room's; the rest of 64 could be made.
    assert.equal(outcome.madeOffers, 62, 'offers made up to the cap');
    assert.equal(outcome.refusedOffers, 8);
    assert.match(outcome.refusal, /could not be made: too many open connections/);
    // The shim refuses an oversized frame itself, as a browser does.
    assert.equal(outcome.sendTooBig, 'TypeError');
    await editsReachEveryone([desktopMember(d), chromiumMember(A), chromiumMember(B)]);
    assert.deepEqual(await d.page.evaluate('__errors'), []);
  });

  test('a client leaving is dropped: the count falls and its figure goes, in the program and on the other client', async () => {
    await B.page.close();
    await d.until(`document.getElementById('pc').textContent === '2'`, 'the count to fall', 10000);
    assert.equal(await d.page.evaluate(`ghosts.has(${JSON.stringify(idB)})`), false);
    await until(A.page, id => !ghosts.has(id), idB, 'B\'s figure gone on the other client');
    assert.deepEqual(await d.page.evaluate('__errors'), []);
    assert.deepEqual(A.errors, []);
  });

  // The time to see the close is a benchmark figure (bench/rtc.mjs); here
  // it must only come well before the WebRTC timeouts (5 s and more) that a
  // connection torn down without closing its channels would leave.
  test('closing the window in a room: the client sees the close at once, and the program exits with 0', async () => {
    await A.page.evaluate(() => hostConn.on('close', () => { window.__closedAt = Date.now(); }));
    const closedAt = Date.now();
    const exit = await d.close();
    await until(A.page, () => window.__closedAt, undefined, 'the client to see the close', 10000);
    const seenAfter = (await A.page.evaluate(() => __closedAt)) - closedAt;
    assert.ok(seenAfter < 3000, `seen after ${seenAfter} ms`);
    assert.equal(exit?.code, 0);
  });
});

// Keeps every event the engine delivers to the page in __engineEvents.
const RECORD_ENGINE_EVENTS = `(() => {
  window.__engineEvents = [];
  const deliver = window.__sfRtcEvents;
  window.__sfRtcEvents = events => { __engineEvents.push(...events); deliver(events); };
  return true;
})()`;

// Bad commands straight to the bridge, then connections past the cap
// through the shim; the outcome lands in __badOutcome.
const SEND_BAD_COMMANDS = `(() => {
  window.__badDone = false;
  const outcome = window.__badOutcome = { rejected: [] };
  const call = batch => sfRtc(batch).catch(e => outcome.rejected.push(String(e)));
  const b64 = n => btoa('x'.repeat(n));
  Promise.all([
    call('not a list'),
    call([{ op: 'explode', pc: 1 }]),
    call([{ op: 'send', pc: 999999, dc: 1, binary: true, data: b64(70000) }]),
    call([{ op: 'send', pc: 999999, dc: 1, binary: false, data: 'x'.repeat(9 << 20) }]),
    call([{ op: 'close', pc: -5 }, { op: 'close', pc: 999999 }]),
  ]).then(async () => {
    const extra = Array.from({ length: 70 }, () => new RTCPeerConnection());
    extra.forEach(pc => pc.createDataChannel('x'));
    const results = await Promise.allSettled(extra.map(pc => pc.createOffer()));
    outcome.madeOffers = results.filter(r => r.status === 'fulfilled').length;
    outcome.refusedOffers = results.filter(r => r.status === 'rejected').length;
    outcome.refusal = String(results.find(r => r.status === 'rejected')?.reason?.message);
    extra.forEach(pc => pc.close());
    const dc = [...peers.values()][0].dataChannel;
    try { dc.send(new Uint8Array(70000)); } catch (e) { outcome.sendTooBig = e.name; }
    __badDone = true;
  });
  return true;
})()`;

describe('the desktop program joins a Chromium room host', () => {
  let d, H, C, code, idD;
  before(async () => {
    H = await world.chromiumPage();
    await H.page.click('#btnHost');
    code = await H.page.evaluate(() => roomCode);
    await until(H.page, () => peer.open, undefined, 'the room host registered');
    d = await launchDesktop(world);
    await d.page.evaluate(`document.getElementById('code').value = '${code}'; document.getElementById('btnJoin').click(); true`);
    C = await world.chromiumPage();
    await joinThroughMenu(C.page, code);
    await until(H.page, () => peers.size === 2 && [...peers.values()].every(c => c.open), undefined, 'both clients connected', 45000);
    await d.until('hostConn !== null && hostConn.open', 'the program\'s connection to the room host');
    idD = await d.page.evaluate('peer.id');
  });
  after(async () => {
    for (const c of [H, C]) await c?.page.close().catch(() => {});
    await d?.close();
  });

  test('the counts read 3 on the room host and 1 in the program', async () => {
    assert.equal(await H.page.textContent('#pc'), '3');
    assert.equal(await d.page.evaluate(`document.getElementById('pc').textContent`), '1');
  });

  test('figures follow positions both ways', async () => {
    const feetD = [-7.5, 52, 4.25], feetH = [12, 47.5, -3];
    await d.page.evaluate(`pickerOpen = true; player.pos.set(${feetD}); true`);
    await untilFigure(H.page, idD, feetD, 'the program\'s figure on the room host');
    await sendPosition(H.page, feetH);
    await d.until(`(${sameFeet})(${figureFeet('blk-' + code)}, [${feetH}])`, 'the room host\'s figure in the program');
    const feetC = [30, 44, 30.5], idC = await C.page.evaluate(() => peer.id);
    await sendPosition(C.page, feetC);
    await d.until(`(${sameFeet})(${figureFeet(idC)}, [${feetC}])`, 'the other client\'s figure in the program');
  });

  test('block changes from each page reach all three', async () => {
    await editsReachEveryone([chromiumMember(H), desktopMember(d), chromiumMember(C)]);
  });

  test('the program leaving is dropped by the room host', async () => {
    const exit = await d.close();
    assert.equal(exit?.code, 0);
    await until(H.page, () => document.getElementById('pc').textContent === '2', undefined, 'the count to fall', 10000);
    assert.deepEqual(H.errors, []);
  });
});

/* ---- frozen peers -------------------------------------------------------- */

// Processes by parent, read from /proc: pid -> [{pid, comm, cmdline}].
async function processTree() {
  const { readFileSync, readdirSync } = await import('node:fs');
  const tree = new Map();
  for (const pid of readdirSync('/proc').filter(p => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const entry = { pid: Number(pid), comm: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), cmdline: readFileSync(`/proc/${pid}/cmdline`, 'utf8') };
      tree.set(ppid, [...(tree.get(ppid) ?? []), entry]);
    } catch { /* gone meanwhile */ }
  }
  return tree;
}

// The process and all its descendants.
async function familyOf(pid) {
  const tree = await processTree(), family = [{ pid, comm: '', cmdline: '' }];
  for (let i = 0; i < family.length; i++) family.push(...(tree.get(family[i].pid) ?? []));
  return family;
}

const chromiumChildren = async () => ((await processTree()).get(process.pid) ?? []).filter(p => p.comm === 'chromium').map(p => p.pid);

// A Chromium client page in a browser of its own, so that its processes are
// known: browserPid is the browser's main process.
async function ownChromium(world) {
  const others = await chromiumChildren();
  const game = await openGame({ frames: 'manual' });
  try {
    const [browserPid] = (await chromiumChildren()).filter(pid => !others.includes(pid));
    assert.ok(browserPid > 0, 'the new browser\'s process was found');
    await allowSignalServer(game.context, world.signal.port);
    await game.page.goto(`${game.url}?signal=${encodeURIComponent(world.signalUrl)}`);
    return { page: game.page, errors: game.errors, browserPid, close: game.close };
  } catch (e) {
    await game.close();
    throw e;
  }
}

async function chromiumRenderers({ c }) {
  return (await familyOf(c.browserPid)).filter(p => p.cmdline.includes('--type=renderer')).map(p => p.pid);
}

// Sides of a room: the program hosts, one Chromium client. `frozen` names
// the processes to stop; the other side must drop the frozen one.
const FREEZES = [
  {
    what: 'the program\'s page (its web process)',
    frozen: 'program',
    pids: async ({ d }) => [await webProcessOf(d.host)],
  },
  {
    what: 'the whole program (its own process, the web process and the network process)',
    frozen: 'program',
    pids: async ({ d }) => (await familyOf(d.host.proc.pid)).map(p => p.pid),
  },
  {
    what: 'the Chromium client\'s page (the browser\'s renderer processes)',
    frozen: 'client',
    pids: chromiumRenderers,
  },
  {
    // A hidden page's timers are slowed (to one run in 2 s here).
    what: 'the Chromium client\'s page, while the program\'s window is minimized',
    frozen: 'client',
    minimized: true,
    pids: chromiumRenderers,
  },
];

// The close of the one room connection, seen by either side's page: the
// page keeps the time in __closedAt.
const RECORD_CLOSE = `(() => {
  const conn = isHost ? [...peers.values()][0] : hostConn;
  conn.on('close', () => { window.__closedAt = Date.now(); });
  return true;
})()`;

describe('a peer frozen with SIGSTOP is dropped by the other side within 10 s', () => {
  for (const { what, frozen, minimized = false, pids } of FREEZES) {
    describe(`frozen: ${what}`, () => {
      let d, c, idC;
      before(async () => {
        d = await launchDesktop(world);
        await d.page.evaluate(`document.getElementById('btnHost').click()`);
        await d.until('peer?.open', 'the room host registered');
        const code = await d.page.evaluate('roomCode');
        c = await ownChromium(world);
        await joinThroughMenu(c.page, code);
        await until(c.page, () => hostConn?.open, undefined, 'the client\'s connection');
        await d.until('peers.size === 1 && [...peers.values()][0].open', 'the client in the program');
        idC = await c.page.evaluate(() => peer.id);
        await sendPosition(c.page, [1, 50, 2]);
        await d.until(`(${sameFeet})(${figureFeet(idC)}, [1, 50, 2])`, 'the client\'s figure in the program');
        if (minimized) {
          await h.minimizeWindow(world.x);
          await d.until(`document.visibilityState === 'hidden'`, 'the program\'s page to be hidden');
        }
      });
      after(async () => {
        await c?.close();
        await d?.close();
      });

      test('the other side sees the close within 10 s; thawed, the frozen side ends it too', async (t) => {
        const watcher = frozen === 'program' ? c.page : d.page;
        await watcher.evaluate(RECORD_CLOSE);
        const stopped = await pids({ d, c });
        assert.ok(stopped.length > 0 && stopped.every(pid => pid > 0), `processes to freeze: ${stopped}`);
        const frozenAt = Date.now();
        for (const pid of stopped) process.kill(pid, 'SIGSTOP');
        try {
          await h.waitFor(() => watcher.evaluate('window.__closedAt ?? 0'), 'the other side to see the close', 15000, 50);
          const seenAfter = (await watcher.evaluate('__closedAt')) - frozenAt;
          t.diagnostic(`the close was seen ${seenAfter} ms after the freeze`);
          assert.ok(seenAfter < 10000, `seen after ${seenAfter} ms`);
        } finally {
          for (const pid of stopped) {
            try { process.kill(pid, 'SIGCONT'); } catch { /* ended meanwhile */ }
          }
        }
        await d.until(`document.getElementById('pc').textContent === '1' && peers.size === 0 && !ghosts.has(${JSON.stringify(idC)})`,
          'the program to drop the client: the count falls and its figure goes');
        await until(c.page, text => joinState === 'over' && document.getElementById('netStatus').textContent === text,
          'Utracono połączenie z gospodarzem pokoju. Grasz dalej sam.', 'the client to tell the player the room was lost');
        assert.deepEqual(await d.page.evaluate('__errors'), []);
        assert.deepEqual(c.errors, []);
      });
    });
  }
});

// The process that runs the program's page (WebKit's web process, a child
// of the program).
async function webProcessOf(host) {
  const { readFileSync, readdirSync } = await import('node:fs');
  const children = readdirSync('/proc').filter(p => /^\d+$/.test(p)).filter(p => {
    try {
      return readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(host.proc.pid);
    } catch { return false; }
  });
  return Number(children.find(p => readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')));
}
