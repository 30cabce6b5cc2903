// Chat, the player list and names in a room: real pages of one Chromium
// over real WebRTC data channels, introduced by a real signalling server on
// loopback, typed at with Chromium's own keyboard. Animation frames are
// stepped by hand, so a page sends a position only when a test lets it.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { stepFrames } from './harness.mjs';
import { joinThroughMenu, position, roomGame, roomOpen, until, startOwn } from './mp_room.mjs';

const room = roomGame({ frames: 'manual' });

const TOO_FAST = 'Za dużo wiadomości naraz — odczekaj chwilę.';
const joined = n => `${n} dołączył(a)`;
const left = n => `${n} wyszedł/wyszła`;
// A sender may say five lines in any five seconds; waiting this long gives
// it all five again.
const FRESH_BUDGET_MS = 5200;
const FADE_MS = 10000;

/* ---- page-side helpers ------------------------------------------------- */

// Every line of the chat log as the player reads it, and whether it is a notice.
const chatLines = page => page.evaluate(() => [...chatLog.children].map(l => (l.classList.contains('notice') ? '* ' : '') + l.textContent));
const said = page => chatLines(page).then(lines => lines.filter(l => !l.startsWith('* ')));
const notices = page => chatLines(page).then(lines => lines.filter(l => l.startsWith('* ')).map(l => l.slice(2)));

const waitLine = (page, line, what = line, timeout = undefined) => until(page, line => [...chatLog.children].some(l => l.textContent === line), line, `"${what}" in the chat log`, timeout);
const waitSaidCount = (page, n) => until(page, n => [...chatLog.children].filter(l => !l.classList.contains('notice')).length >= n, n, `${n} chat lines`);

// T, the text, Enter: as a player says a line.
async function say(page, text) {
  await page.keyboard.press('KeyT');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Lines sent straight through the connection, past the page's own limits.
const sendRaw = (page, msgs) => page.evaluate(msgs => { for (const m of msgs) hostConn.send(m); }, msgs);

const playerList = page => page.evaluate(() => [...document.querySelectorAll('#playerList > li')].map(li => li.textContent));

async function typeNick(page, nick) {
  await page.click('#nick');
  await page.keyboard.type(nick);
}

// Host, then each client in turn, every one waiting for its connection,
// its greeting taken, and the others told.
async function openRoom(pages, nicks) {
  const [H, ...clients] = pages;
  await typeNick(H.page, nicks[0]);
  await startOwn(H.page, '#btnHost');
  const code = await H.page.evaluate(() => roomCode);
  for (const [i, c] of clients.entries()) {
    await typeNick(c.page, nicks[i + 1]);
    await joinThroughMenu(c.page, code);
    await roomOpen(H.page, clients.slice(0, i + 1).map(p => p.page));
    await until(H.page, n => [...document.querySelectorAll('#chatLog > .notice')].filter(l => l.textContent.endsWith('dołączył(a)')).length === n, i + 1, 'the greeting on the room host');
  }
  return Promise.all(pages.map(p => p.page.evaluate(() => peer.id)));
}

// One position from each page in turn, each seen by the others before the
// next, so every page lists the others in the same order as they appear.
async function showEveryone(pages, ids) {
  for (const [i, p] of pages.entries()) {
    assert.equal(await stepFrames(p.page, 3, 40), 3);
    for (const q of pages) if (q !== p) await until(q.page, id => ghosts.has(id), ids[i], 'a figure');
  }
}

/* ---- a room host H and clients A and B --------------------------------- */

describe('chat in a room of three', () => {
  let H, A, B, idH, idA, idB;
  const pages = () => [H, A, B];
  const NAMES = { H: 'Hania', A: 'Adam', B: 'Bolek' };
  before(async () => {
    [H, A, B] = await Promise.all([room.page(), room.page(), room.page()]);
    for (const p of pages()) await p.page.evaluate(() => { window.p = () => { window.__markupRan = true; }; });
    [idH, idA, idB] = await openRoom(pages(), [NAMES.H, NAMES.A, NAMES.B]);
    await waitLine(A.page, joined(NAMES.B));
  });
  after(async () => {
    for (const p of pages()) await p?.page.close();
  });

  test('a line said on any page shows on all three under its sender\'s name, markup as plain text; the chat line closes after Enter', async () => {
    const lines = [
      ['H', 'Cześć wszystkim'],
      ['A', '<img src=x onerror=p()> <i>hej</i>'],
      ['B', 'Zażółć gęślą jaźń'],
    ];
    const expected = lines.map(([who, text]) => `${NAMES[who]}: ${text}`);
    for (const [i, [who, text]] of lines.entries()) {
      await say({ H, A, B }[who].page, text);
      for (const q of pages()) await waitLine(q.page, expected[i]);
    }
    for (const p of pages()) {
      assert.deepEqual(await said(p.page), expected);
      const state = await p.page.evaluate(() => [chatOpen, getComputedStyle(chatInput).display, document.querySelectorAll('#chatLog img, #chatLog i').length, window.__markupRan === true]);
      assert.deepEqual(state, [false, 'none', 0, false]);
      assert.deepEqual(p.errors, []);
    }
  });

  test('comings are told: the room host and the clients already there are told of each newcomer', async () => {
    assert.deepEqual(await notices(H.page), [joined(NAMES.A), joined(NAMES.B)]);
    assert.deepEqual(await notices(A.page), [joined(NAMES.B)]);
    assert.deepEqual(await notices(B.page), []);
  });

  test('a client cannot speak for another: whatever `from` and name it writes, the room host names the real sender', async () => {
    await sendRaw(A.page, [{ t: 'chat', text: 'to nie ja', from: idB, n: NAMES.B }, { t: 'chat', text: 'ani ja', from: idH, n: NAMES.H }]);
    for (const p of [H, B]) {
      await waitLine(p.page, `${NAMES.A}: ani ja`);
      assert.deepEqual((await said(p.page)).slice(-2), [`${NAMES.A}: to nie ja`, `${NAMES.A}: ani ja`]);
    }
    assert.ok(!(await said(A.page)).some(l => l.endsWith('ja')), 'a line sent past the page is not shown by its sender');
  });

  test('text only: cut at 256 characters, control characters removed, anything but text refused', async () => {
    await sleep(FRESH_BUDGET_MS);
    // [what, text sent, line shown or null]
    const cases = [
      ['300 letters', 'a'.repeat(300), 'a'.repeat(256)],
      ['300 emoji (two UTF-16 units each)', '🙂'.repeat(300), '🙂'.repeat(256)],
      ['control characters', 'a\u0000b\u0007c\u001b\u007fd\ne\tf', 'abcdef'],
      ['a number', 5, null],
      ['null', null, null],
      ['an object', { text: 'x' }, null],
      ['spaces and control characters only', ' \u0000 \r\n ', null],
      ['markup', '<script>p()</script>', '<script>p()</script>'],
    ];
    const before = await Promise.all([H, B].map(p => said(p.page)));
    await sendRaw(A.page, cases.map(([, text]) => ({ t: 'chat', text })));
    const shown = cases.filter(([, , line]) => line !== null).map(([, , line]) => `${NAMES.A}: ${line}`);
    for (const [i, p] of [H, B].entries()) {
      await waitLine(p.page, shown.at(-1), 'the last case');
      assert.deepEqual((await said(p.page)).slice(before[i].length), shown);
      assert.equal(await p.page.evaluate(() => window.__markupRan === true), false);
    }
  });

  test('a sender of more than five lines in five seconds: the room host drops the rest, and only the sender is told, once', async () => {
    await sleep(FRESH_BUDGET_MS);
    const before = await Promise.all(pages().map(p => chatLines(p.page)));
    // Past A's own limit, straight to the room host.
    await sendRaw(A.page, Array.from({ length: 9 }, (_, i) => ({ t: 'chat', text: `szybko ${i + 1}` })));
    await waitLine(A.page, TOO_FAST, 'the notice on A');
    for (const p of [H, B]) await waitLine(p.page, `${NAMES.A}: szybko 5`);
    // A line from B after them is a marker: nothing more of A's is on its way.
    await say(B.page, 'koniec');
    for (const p of [H, A]) await waitLine(p.page, `${NAMES.B}: koniec`);
    const added = await Promise.all(pages().map((p, i) => chatLines(p.page).then(l => l.slice(before[i].length))));
    const five = [1, 2, 3, 4, 5].map(i => `${NAMES.A}: szybko ${i}`);
    assert.deepEqual(added, [
      [...five, `${NAMES.B}: koniec`],
      ['* ' + TOO_FAST, `${NAMES.B}: koniec`],
      [...five, `${NAMES.B}: koniec`],
    ]);
  });

  test('a player typing a sixth line within five seconds is told on its own page, and the line goes nowhere', async () => {
    await sleep(FRESH_BUDGET_MS);
    const before = await Promise.all(pages().map(p => chatLines(p.page)));
    for (let i = 1; i <= 6; i++) await say(B.page, `linia ${i}`);
    const five = [1, 2, 3, 4, 5].map(i => `${NAMES.B}: linia ${i}`);
    for (const p of [H, A]) await waitLine(p.page, five.at(-1));
    await sleep(300);
    const added = await Promise.all(pages().map((p, i) => chatLines(p.page).then(l => l.slice(before[i].length))));
    assert.deepEqual(added, [five, five, [...five, '* ' + TOO_FAST]]);
  });

  // The flood takes a while to cross the connection; each CHAT_WINDOW that
  // it lasts lets five more lines through, and tells the sender once more.
  test('a flood of 3,000 long lines from one client: five pass in any five seconds, only its sender is told, and the room goes on', async t => {
    await sleep(FRESH_BUDGET_MS);
    const before = await Promise.all(pages().map(p => chatLines(p.page)));
    const started = Date.now();
    await A.page.evaluate(() => {
      for (let i = 1; i <= 3000; i++) hostConn.send({ t: 'chat', text: `potop ${i} ` + 'x'.repeat(300) });
    });
    // A position behind the flood: once it is on the room host, so is the flood.
    await sendRaw(A.page, [position(777, NAMES.A)]);
    await until(H.page, id => ghosts.get(id)?.position.x === 777, idA, 'the flood through', 60000);
    const windows = Math.ceil((Date.now() - started) / 5000);
    t.diagnostic(`the flood took ${Date.now() - started} ms to reach the room host`);
    await say(B.page, 'po potopie');
    for (const p of [H, A]) await waitLine(p.page, `${NAMES.B}: po potopie`);
    const [onH, onA, onB] = await Promise.all(pages().map((p, i) => chatLines(p.page).then(l => l.slice(before[i].length))));
    const flood = lines => lines.filter(l => l.startsWith(`${NAMES.A}: potop `));
    assert.deepEqual(flood(onB).slice(0, 5), [1, 2, 3, 4, 5].map(i => `${NAMES.A}: potop ${i} ` + 'x'.repeat(256 - `potop ${i} `.length)));
    assert.ok(flood(onB).length <= 5 * windows, `${flood(onB).length} lines passed in ${windows} windows`);
    assert.deepEqual(flood(onH), flood(onB));
    const told = onA.filter(l => l === '* ' + TOO_FAST).length;
    assert.ok(told >= 1 && told <= windows, `told ${told} times`);
    assert.deepEqual(onA.filter(l => l !== '* ' + TOO_FAST), [`${NAMES.B}: po potopie`]);
    for (const lines of [onH, onB]) assert.ok(!lines.includes('* ' + TOO_FAST), 'nobody else is told');
    assert.equal(await stepFrames(H.page, 3, 40), 3, 'the room host\'s frames still run');
    for (const p of pages()) assert.deepEqual(p.errors, []);
  });

  test('holding Tab shows the player list large in the middle, with each player\'s round-trip time; releasing it puts the list back', async () => {
    await showEveryone(pages(), [idH, idA, idB]);
    // Times come with the heartbeats: each page's own, and through the
    // room host for the other client.
    for (const p of pages()) {
      await until(p.page, () => [...document.querySelectorAll('#playerList > li:not(.me)')].every(li => /^\d+ ms$/.test(li.dataset.rtt)), undefined, 'every time known');
    }
    const look = page => page.evaluate(() => {
      const list = document.getElementById('playerList');
      const r = list.getBoundingClientRect();
      return {
        position: getComputedStyle(list).position,
        centre: [Math.round(r.left + r.width / 2 - innerWidth / 2), Math.round(r.top + r.height / 2 - innerHeight / 2)],
        times: [...list.children].map(li => getComputedStyle(li, '::after').content),
      };
    });
    const normal = await look(A.page);
    assert.equal(normal.position, 'static');
    await A.page.keyboard.down('Tab');
    const large = await look(A.page);
    assert.equal(large.position, 'fixed');
    assert.ok(large.centre.every(d => Math.abs(d) <= 1), `centred: ${large.centre}`);
    assert.equal(large.times[0], 'none', 'no time for the player itself');
    for (const t of large.times.slice(1)) assert.match(t, /^"\d+ ms"$/);
    assert.deepEqual(await playerList(A.page), [`${NAMES.A} (ty)`, NAMES.H, NAMES.B], 'the names stay plain text');
    await A.page.keyboard.up('Tab');
    assert.deepEqual(await look(A.page), normal);
  });

  test('while the chat line is open, game keys only type: no movement, no picker, no hotbar change; Escape sends nothing', async () => {
    const before = await Promise.all(pages().map(p => chatLines(p.page)));
    const selBefore = await A.page.evaluate(() => sel);
    await A.page.keyboard.press('KeyT');
    await A.page.keyboard.down('KeyW');
    await A.page.keyboard.type('e 1');
    assert.deepEqual(await A.page.evaluate(() => [chatOpen, chatInput.value, keys.KeyW === true, pickerOpen, sel]),
      [true, 'we 1', false, false, selBefore]);
    await A.page.keyboard.up('KeyW');
    await A.page.keyboard.press('Escape');
    assert.deepEqual(await A.page.evaluate(() => [chatOpen, getComputedStyle(chatInput).display]), [false, 'none']);
    await sleep(300);
    assert.deepEqual(await Promise.all(pages().map(p => chatLines(p.page))), before);
  });

  test('the chat line frees a locked pointer; Enter takes it back, Escape leaves it free', async () => {
    await H.page.bringToFront();   // only the page in front may lock the pointer
    const lock = async () => {
      await H.page.evaluate(() => canvas.requestPointerLock());
      await until(H.page, () => locked, undefined, 'the pointer locked');
    };
    for (const [key, relocked] of [['Escape', false], ['Enter', true]]) {
      await lock();
      await H.page.keyboard.press('KeyT');
      await until(H.page, () => !locked && document.activeElement === chatInput, undefined, 'the pointer free for typing');
      await H.page.keyboard.type('wskaźnik');
      await H.page.keyboard.press(key);
      if (relocked) await until(H.page, () => locked, undefined, 'the pointer locked again');
      else await sleep(300);
      assert.deepEqual(await H.page.evaluate(() => [locked, chatOpen]), [relocked, false], key);
    }
    await waitLine(A.page, `${NAMES.H}: wskaźnik`);
    await H.page.evaluate(() => document.exitPointerLock());
  });

  test('lines fade after 10 seconds and come back while the chat line is open; the last 50 are kept', async () => {
    const visible = page => page.evaluate(() => [...chatLog.children].map(l => getComputedStyle(l).display !== 'none'));
    await sleep(FADE_MS);   // every earlier line faded
    await say(H.page, 'świeża');
    const count = (await chatLines(H.page)).length;
    assert.deepEqual(await visible(H.page), [...Array(count - 1).fill(false), true], 'only the new line shows');
    await sleep(FADE_MS + 500);
    assert.deepEqual(await visible(H.page), Array(count).fill(false), 'faded');
    await H.page.keyboard.press('KeyT');
    assert.deepEqual(await visible(H.page), Array(count).fill(true), 'all back while open');
    await H.page.keyboard.press('Escape');
    assert.deepEqual(await visible(H.page), Array(count).fill(false));

    // Sixty lines the room host passes on reach a client, past any limit.
    await H.page.evaluate(() => { for (let i = 1; i <= 60; i++) mpBroadcast({ t: 'chat', text: `historia ${i}`, n: 'Test' }); });
    await until(A.page, () => chatLog.lastElementChild?.textContent === 'Test: historia 60', undefined, 'the sixty lines');
    const kept = await chatLines(A.page);
    assert.equal(kept.length, 50);
    assert.deepEqual([kept[0], kept[49]], ['Test: historia 11', 'Test: historia 60']);
  });

  test('a client that leaves is told to the others by name', async () => {
    await B.page.close();
    B = null;
    for (const p of [H, A]) {
      await waitLine(p.page, left(NAMES.B));
      assert.equal((await notices(p.page)).at(-1), left(NAMES.B));
    }
  });
});

/* ---- names --------------------------------------------------------------- */

describe('names in a room', () => {
  let H, A, B, ids, idA;
  before(async () => {
    [H, A, B] = await Promise.all([room.page(), room.page(), room.page()]);
    ids = await openRoom([H, A, B], ['Ala', 'Ala', 'ala']);
    idA = ids[1];
  });
  after(async () => {
    for (const p of [H, A, B]) await p?.page.close();
  });

  test('the room host numbers a name that is taken, letter case aside; the players go by the given names', async () => {
    for (const [p, n] of [[A, 'Ala2'], [B, 'ala3']]) await until(p.page, n => nick === n, n, `the name ${n} given`);
    await showEveryone([H, A, B], ids);
    assert.deepEqual(await playerList(H.page), ['Ala (ty)', 'Ala2', 'ala3']);
    assert.deepEqual(await playerList(A.page), ['Ala2 (ty)', 'Ala', 'ala3']);
    assert.deepEqual(await playerList(B.page), ['ala3 (ty)', 'Ala', 'Ala2']);
    assert.deepEqual(await notices(H.page), [joined('Ala2'), joined('ala3')]);
    await say(B.page, 'hej');
    await waitLine(H.page, 'ala3: hej');
  });

  test('each name asked for becomes unique within 16 characters', async () => {
    // [asked by A, given]: H is "Ala", B "ala3", and B asks for the 16-letter name first.
    await sendRaw(B.page, [position(1, 'x'.repeat(16))]);
    await until(H.page, () => [...ghosts.values()].some(g => g.userData.name === 'x'.repeat(16)), undefined, 'B renamed');
    const cases = [
      ['ALA', 'ALA2'],
      ['  Ala  ', 'Ala2'],
      ['ala3', 'ala3'],   // B goes by another name now
      ['x'.repeat(16), 'x'.repeat(15) + '2'],
      ['x'.repeat(20), 'x'.repeat(15) + '2'],
      ['', 'Gracz'],
      ['Żółw', 'Żółw'],
    ];
    for (const [i, [asked, given]] of cases.entries()) {
      await sendRaw(A.page, [position(10 + i, asked)]);
      await until(H.page, ([id, x]) => ghosts.get(id)?.position.x === x, [idA, 10 + i], 'A\'s position');
      assert.equal(await H.page.evaluate(id => ghosts.get(id).userData.name, idA), given, JSON.stringify(asked));
      await until(B.page, ([id, n]) => ghosts.get(id)?.userData.name === n, [idA, given], `${given} on B`);
    }
  });

  test('a client that leaves is told by the name it went by', async () => {
    await A.page.close();
    A = null;
    for (const p of [H, B]) await waitLine(p.page, left('Żółw'));
  });
});
