// Joining by link: the room host's panel shows its room's link with a button
// that copies it, and a page opened from the link has the code filled in
// and joins when Dołącz is pressed. Real pages of one Chromium over real
// WebRTC data channels, with a real signalling server on loopback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { freePointer, openPage, roomGame, roomOpen, until, useSignalServer, startOwn } from './mp_room.mjs';

const room = roomGame();

const TEXT = {
  ready: code => `Kod pokoju z linku: ${code}. Wpisz nick i naciśnij „Dołącz”.`,
  bad: shown => `Link zawiera nieprawidłowy kod pokoju „${shown}” (potrzebne 4 cyfry): wpisz kod sam.`,
  copy: 'Kopiuj link',
  copied: 'Skopiowano',
  selected: 'Zaznaczono: Ctrl+C',
};

// A page of the game at the server's address with this query.
const pageAt = query => openPage(room.game.context, room.game.url + query, [useSignalServer(room.signal.port)]);
const menuState = page => page.evaluate(() => [document.getElementById('code').value, document.getElementById('joinNote').textContent]);

describe('a page opened with ?join=', () => {
  const cases = [
    ['a room code', '?join=4821', ['4821', TEXT.ready('4821')]],
    ['a code starting with 0', '?join=0042', ['0042', TEXT.ready('0042')]],
    ['beside other parameters', '?x=1&join=7777', ['7777', TEXT.ready('7777')]],
    ['too short', '?join=123', ['', TEXT.bad('123')]],
    ['letters', '?join=12a4', ['', TEXT.bad('12a4')]],
    ['markup', '?join=%3Cb%3E12%3C%2Fb%3E', ['', TEXT.bad('<b>12</b>')]],
    ['a line break', '?join=12%0A34', ['', TEXT.bad('1234')]],
    ['very long', `?join=${'9'.repeat(500)}`, ['', TEXT.bad('9'.repeat(16))]],
    ['no join', '?x=1', ['', '']],
  ];
  for (const [what, query, expected] of cases) {
    test(`${what}: the code field and the note under it`, async () => {
      const p = await pageAt(query);
      try {
        assert.deepEqual(await menuState(p.page), expected);
        assert.equal(await p.page.isVisible('#joinNote'), expected[1] !== '');
        assert.equal(await p.page.evaluate(() => document.querySelectorAll('#joinNote *').length), 0, 'text, never markup');
        assert.deepEqual(p.errors, []);
      } finally {
        await p.page.close();
      }
    });
  }
});

describe('the room host\'s link', () => {
  let H, A, code, link;
  const signalQuery = () => `?signal=${encodeURIComponent(`http://127.0.0.1:${room.signal.port}/`)}`;
  before(async () => {
    await room.game.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(room.game.url).origin });
    H = await pageAt(signalQuery());
    await startOwn(H.page, '#btnHost');
    await until(H.page, () => peer?.open, undefined, 'the room open');
    code = await H.page.evaluate(() => roomCode);
  });
  after(async () => {
    for (const p of [H, A]) await p?.page.close();
  });

  test('shows on the room host\'s panel with the code, keeping the signalling server; the button copies it', async () => {
    assert.equal(await H.page.isVisible('#roomShare'), true);
    link = await H.page.inputValue('#roomLink');
    assert.equal(link, `${room.game.url}${signalQuery()}&join=${code}`);
    await freePointer(H.page);
    await H.page.click('#btnCopyLink');
    await until(H.page, text => document.getElementById('btnCopyLink').textContent === text, TEXT.copied, 'the copy told');
    assert.equal(await H.page.evaluate(() => navigator.clipboard.readText()), link);
    await until(H.page, text => document.getElementById('btnCopyLink').textContent === text, TEXT.copy, 'the button back', 5000);
  });

  test('where the clipboard refuses, the link is selected for the player to copy', async () => {
    await H.page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError')); });
    await H.page.click('#btnCopyLink');
    await until(H.page, text => document.getElementById('btnCopyLink').textContent === text, TEXT.selected, 'the selection told');
    assert.deepEqual(await H.page.evaluate(() => [document.activeElement.id, getSelection().toString() || roomLinkField.value.slice(roomLinkField.selectionStart, roomLinkField.selectionEnd)]), ['roomLink', link]);
    assert.deepEqual(H.errors, []);
  });

  test('a page opened from the link has the code filled in and joins with Dołącz, after a nickname is typed', async () => {
    A = await openPage(room.game.context, link, [useSignalServer(room.signal.port)]);
    assert.deepEqual(await menuState(A.page), [code, TEXT.ready(code)]);
    assert.equal(await A.page.evaluate(() => peer), null, 'nothing joins before Dołącz');
    await A.page.click('#nick');
    await A.page.keyboard.type('Linkowy');
    await A.page.click('#btnJoin');
    await roomOpen(H.page, [A.page]);
    await until(H.page, () => [...document.querySelectorAll('#chatLog > .notice')].some(l => l.textContent === 'Linkowy dołączył(a)'), undefined, 'the joiner named on the room host');
    assert.equal(await A.page.isVisible('#roomShare'), false, 'a client shows no link');
    assert.deepEqual(A.errors, []);
  });

  // The second press comes in the same turn as the first, while the chosen
  // world is still being read from storage.
  const pressedWhileOpening = [
    ['Solo, then Dołącz with the room\'s code', '#btnSolo', '#btnJoin', false],
    ['Host, then Dołącz with the room\'s code', '#btnHost', '#btnJoin', true],
    ['Solo, then Host', '#btnSolo', '#btnHost', false],
  ];
  for (const [what, first, second, hosting] of pressedWhileOpening) {
    test(`${what}: the second press does nothing while the world opens`, async () => {
      const P = await pageAt(signalQuery());
      try {
        await P.page.fill('#code', code);
        const guests = await H.page.evaluate(() => peers.size);
        assert.equal(await P.page.evaluate(([a, b]) => {
          document.querySelector(a).click();
          document.querySelector(b).click();
          return starting;
        }, [first, second]), true, 'the world was still opening');
        await until(P.page, () => !starting && savingWorld, undefined, 'the player\'s own world open');
        if (hosting) await until(P.page, () => peer?.open, undefined, 'the room open');
        await P.page.waitForTimeout(1000);
        assert.deepEqual(await P.page.evaluate(() => [isHost, hostConn, joinState]), [hosting, null, null]);
        assert.equal(await H.page.evaluate(() => peers.size), guests, 'nobody joined the room');
        assert.deepEqual(P.errors, []);
      } finally {
        await P.page.close();
      }
    });
  }
});
