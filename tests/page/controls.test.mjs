// The controls around the player: the hotbar and block picker, the start
// menu, looking around with and without the pointer lock, and breaking and
// placing blocks. Input comes through Chromium's own mouse and keyboard
// wherever a real user could produce it; animation frames run only when a
// test steps them, so nothing moves behind the test's back.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakePeerLibrary, openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);
// Waits for a page condition, polling on a timer: animation frames run only when stepped.
const until = (fn, arg) => page.waitForFunction(fn, arg, { polling: 20 });

// A point over the canvas away from the crosshair and the other overlays.
const ON_CANVAS = { x: 400, y: 420 };
const LOCK_ERROR = 'Nie udało się zablokować kursora. Kliknij w grę jeszcze raz (może wymagać interakcji).';
const HINT = 'Kliknij w grę (canvas), żeby zablokować kursor i obracać kamerą. PPM – obrót bez blokady.';
const NAMES = ['grass', 'dirt', 'stone', 'planks', 'glass', 'sand', 'wool', 'brick', 'leaves'];
const rgb = hex => `rgb(${[16, 8, 0].map(s => (hex >> s) & 255).join(', ')})`;
const COLOURS = [0x6dbb6f, 0x7d5a40, 0x8e8f91, 0xb68c57, 0xbfe1ff, 0xeadf9f, 0xe9e9e9, 0xa05045, 0x6fbf6f].map(rgb);

before(async () => {
  game = await openGame({ frames: 'manual' });
  page = game.page;
  await stepFrames(page, 1);   // the start area exists from the first frame on
});
after(() => game?.close());

// What the hotbar, HUD and picker show.
function shown() {
  const bg = el => getComputedStyle(el).backgroundColor;
  return {
    slots: [...hotbar.children].map(s => [s.className, s.children.length, s.firstChild.className, bg(s.firstChild)]),
    hud: document.getElementById('hud').textContent,
    picker: getComputedStyle(picker).display,
    items: [...pickerGrid.children].map(i => [i.className, i.title, i.children.length, i.firstChild.className, bg(i.firstChild)]),
  };
}

describe('start menu', () => {
  // No browser dialog, ever: a refusal is told in the menu's message line.
  const dialogs = [];
  const listen = p => p.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  before(() => listen(page));
  // A page starts once, so each start is made on a fresh page of the game
  // (the worlds made before stay in its storage). What a start did is read
  // from the game: the menu, the nickname and the room.
  async function freshPage() {
    const old = page;
    page = await game.context.newPage();
    listen(page);
    await page.goto(game.url);
    await page.evaluate(() => worldsReady);
    await old.close();
  }
  const started = () => until(() => getComputedStyle(menu).display === 'none' && !starting);
  const menuMessage = () => evaluate(() => document.getElementById('menuMessage').textContent);

  // A first world, of the classic terrain (seed 0), made by Solo.
  test('untouched since load, Solo puts the player at (8, 31, 8) keeping its velocity; it comes to rest on the grass at 29', async () => {
    await stepFrames(page, 30);
    const vel = await evaluate(() => { player.vel.y = -1.25; return player.vel.toArray(); });
    await page.fill('#seed', '0');
    await page.click('#btnSolo');
    await started();
    const got = await evaluate(() => ({
      pos: player.pos.toArray(), vel: player.vel.toArray(), cam: cam.position.toArray(),
      menu: getComputedStyle(menu).display, nick, locked, hint: hint.style.display,
    }));
    assert.deepEqual(got.pos, [8, 31, 8]);
    assert.deepEqual(got.vel, vel);
    assert.deepEqual(got.cam, [8, 32.6, 8]);
    assert.equal(got.menu, 'none');
    assert.match(got.nick, /^(Rover|Kite)[1-9]\d{3}$/);
    assert.deepEqual([got.locked, got.hint], [true, 'none'], 'the click asked for the pointer lock and got it');
    await stepFrames(page, 60);
    const rest = await evaluate(() => [player.pos.toArray(), player.vel.y]);
    assert.ok(rest[0][1] >= 29 && rest[0][1] - 29 < 22 / 3600, `feet at ${rest[0][1]}`);
    assert.deepEqual([rest[0][0], rest[0][2], rest[1]], [8, 8, 0]);
  });

  test('a player moved behind the menu still spawns over the grass of column (8, 8)', async () => {
    await freshPage();
    await evaluate(() => player.pos.set(0.5, 24, 0.5));   // column (0, 0) tops out at 23, five below (8, 8)
    await page.click('#btnSolo');
    await started();
    assert.deepEqual(await evaluate(() => player.pos.toArray()), [8, 31, 8]);
  });

  // The code field's text and the code handed on, or null for a refusal.
  const codes = [
    [' 1234\t', '1234'], ['0420', '0420'], ['\u00a09876 ', '9876'],
    ['123', null], ['12345', null], ['12a4', null], ['', null], ['   ', null], ['12 34', null],
    ['١٢٣٤', null], ['１２３４', null], ['+123', null],
  ];
  for (const [typed, accepted] of codes) {
    test(`Join with the code ${JSON.stringify(typed)}: ${accepted ? `joins ${accepted}` : 'alert, nothing changes'}`, async () => {
      await freshPage();
      await page.fill('#nick', 'Ola');
      await page.fill('#code', typed);
      const before = await evaluate(() => ({ nick, roomCode }));
      dialogs.length = 0;
      await evaluate(() => { document.getElementById('menuMessage').textContent = ''; });
      await page.click('#btnJoin');
      const got = await evaluate(() => ({ nick, roomCode, host: isHost, menu: getComputedStyle(menu).display }));
      assert.deepEqual(dialogs, []);
      if (accepted) {
        assert.equal(await menuMessage(), '');
        assert.deepEqual(got, { nick: 'Ola', roomCode: accepted, host: false, menu: 'none' });
      } else {
        assert.equal(await menuMessage(), 'Podaj 4-cyfrowy kod!');
        assert.deepEqual([got.nick, got.roomCode], [before.nick, before.roomCode]);
        assert.equal(await evaluate(() => getComputedStyle(menu).display), 'flex', 'the menu stays');
      }
    });
  }

  test('Host sets the nickname, opens a room, then starts', async () => {
    await freshPage();
    await page.fill('#nick', 'Gospodarz');
    await page.click('#btnHost');
    await started();
    const got = await evaluate(() => [nick, isHost, roomCode, document.getElementById('net').style.display]);
    assert.deepEqual(got.slice(0, 2), ['Gospodarz', true]);
    assert.match(got[2], /^[1-9]\d{3}$/);
    assert.equal(got[3], 'block', 'the room panel shows');
  });

  // Without the peer library (it did not load), opening a room throws.
  test('a Host whose room cannot be opened leaves the menu up with the nickname set', async () => {
    await freshPage();
    const library = await evaluate(() => { window.__peer = Peer; delete window.Peer; return typeof window.Peer; });
    try {
      await page.fill('#nick', 'Bez sieci');
      await page.click('#btnHost');
      await until(() => !starting);
      assert.deepEqual(await evaluate(() => [nick, getComputedStyle(menu).display]), ['Bez sieci', 'flex']);
    } finally {
      await evaluate(() => { window.Peer = __peer; });
    }
    assert.equal(library, 'undefined');
  });

  // The nickname field's text and the nickname that results, with the random
  // draws fixed: an empty field draws a fresh one at every start, a long one
  // is cut at 16 characters.
  const nicknames = [
    ['', [0, 0], 'Rover1000'], ['', [0.4999, 0.99999], 'Rover9999'], ['', [0.5, 0.5], 'Kite5500'], ['', [0.99, 0.1111], 'Kite1999'],
    ['  ', [0, 0], '  '], [' Żółw 7 ', [0, 0], ' Żółw 7 '], [' Żółw 7 '.repeat(3), [0, 0], ' Żółw 7  Żółw 7 '],
  ];
  for (const [typed, draws, expected] of nicknames) {
    test(`Solo with the nickname field ${JSON.stringify(typed)} and draws ${draws}: ${JSON.stringify(expected)}`, async () => {
      await freshPage();
      await page.fill('#nick', typed);
      const got = await evaluate(async draws => {
        const random = Math.random, left = [...draws];
        Math.random = () => left.shift();
        try {
          document.getElementById('btnSolo').click();
        } finally { Math.random = random; }
        // The game starts once the saved world is read.
        await new Promise(r => { const poll = setInterval(() => getComputedStyle(menu).display === 'none' && r(clearInterval(poll)), 5); });
        return { nick, left: left.length };
      }, draws);
      assert.equal(got.nick, expected);
      assert.equal(got.left, typed === '' ? 0 : 2, 'two draws for a random nickname, none otherwise');
    });
  }
});

// Real key presses typed into the menu's fields belong to the fields; keys
// typed anywhere else act on the game behind the menu, as before.
describe('typing into the menu', () => {
  const gameState = () => evaluate(() => ({
    pickerOpen, sel, fly, held: Object.keys(keys).filter(k => keys[k]), pos: player.pos.toArray(),
  }));
  const RESTING = { pickerOpen: false, sel: 2, fly: false, held: [] };
  beforeEach(async () => {
    await evaluate(() => {
      menu.style.display = '';
      document.exitPointerLock();
      togglePicker(false);
      sel = 2;
      fly = false;
      for (const k in keys) keys[k] = false;
      for (const id of ['nick', 'seed', 'code']) document.getElementById(id).value = '';
      player.pos.set(8, 29, 8);
      player.vel.set(0, 0, 0);
    });
    await until(() => !locked);
  });

  // What each field keeps of the keys typed: the nickname field takes 16
  // characters, and the keys past them act on nothing either.
  const typedKeys = 'Rover 1234 wasd e   E4';
  const fields = [['nick', typedKeys.slice(0, 16)], ['seed', typedKeys], ['code', typedKeys]];
  for (const [id, kept] of fields) {
    test(`#${id}: spaces, letters and digits land in the field and act on nothing in the game`, async () => {
      await page.click('#' + id);
      await page.keyboard.type('Rover 1234 wasd e');
      for (let i = 0; i < 3; i++) await page.keyboard.press('Space');
      await page.keyboard.down('ShiftLeft');
      await page.keyboard.type('E4');
      await page.keyboard.up('ShiftLeft');
      assert.equal(await page.inputValue('#' + id), kept);
      assert.equal(await stepFrames(page, 10), 10);
      const { pos, ...rest } = await gameState();
      assert.deepEqual(rest, RESTING);
      assert.ok(Math.abs(pos[0] - 8) < 1e-9 && Math.abs(pos[2] - 8) < 1e-9, `the player stayed at ${pos}`);
      assert.equal((await evaluate(shown)).hud, 'HP: 20 | Blok: stone | Fly: off');
    });
  }

  test('the arrow keys move the caret in a field', async () => {
    await page.click('#nick');
    await page.keyboard.type('abcd');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('X');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type('Y');
    assert.equal(await page.inputValue('#nick'), 'abXcYd');
  });

  test('a name typed before Solo leaves no picker over the game and the hotbar as it was', async () => {
    await page.click('#nick');
    await page.keyboard.type('Rover1234');
    await page.click('#btnSolo');
    assert.deepEqual(await evaluate(() => [pickerOpen, sel, getComputedStyle(picker).display]), [false, 2, 'none']);
  });

  test('outside the fields the keys act behind the menu: walking, the picker, the hotbar', async () => {
    await page.mouse.click(5, 5);   // the menu's backdrop, away from its panel
    await page.keyboard.down('KeyW');
    assert.equal(await stepFrames(page, 10), 10);
    await page.keyboard.up('KeyW');
    const walked = await gameState();
    assert.ok(walked.pos[2] < 8 - 0.5, `W walked the player to ${walked.pos}`);
    await page.keyboard.press('Digit5');
    await page.keyboard.press('KeyE');
    assert.deepEqual(await evaluate(() => [pickerOpen, sel]), [true, 4]);
    await page.keyboard.press('Escape');
    assert.equal(await evaluate(() => pickerOpen), false);
  });

  test('Tab walks the menu from field to button in order, and shows no player list', async () => {
    await page.click('#nick');
    const order = ['worldList', 'btnRenameWorld', 'btnDeleteWorld', 'btnExportWorld', 'btnImportWorld', 'backupList', 'btnRestoreBackup', 'worldName', 'seed', 'btnNewWorld', 'btnHost', 'btnSolo', 'code', 'btnJoin', 'btnSettings'];
    for (const id of order) {
      await page.keyboard.press('Tab');
      assert.equal(await evaluate(() => document.activeElement.id), id);
    }
    await page.keyboard.down('Tab');
    assert.equal(await evaluate(() => document.body.classList.contains('tabHeld')), false);
    await page.keyboard.up('Tab');
  });

  test('a key held down outside a field and released inside one is no longer held', async () => {
    await page.mouse.click(5, 5);
    await page.keyboard.down('KeyD');
    assert.deepEqual((await gameState()).held, ['KeyD']);
    await page.click('#seed');
    await page.keyboard.up('KeyD');
    assert.deepEqual((await gameState()).held, []);
  });
});

describe('hotbar and picker', () => {
  // Keys typed by the tests before reach the game, not a field.
  before(() => evaluate(() => document.activeElement.blur()));
  const state = () => evaluate(() => ({ sel, slots: [...slots], pickerOpen, bname: bname.textContent }));

  test('at load: nine slots of the nine blocks, the third selected, the HUD on stone, the picker closed', async () => {
    const got = await evaluate(shown);
    assert.deepEqual(got.slots, COLOURS.map((c, i) => [i === 2 ? 'slot sel' : 'slot', 1, 'swatch', c]));
    assert.equal(got.hud, 'HP: 20 | Blok: stone | Fly: off');
    assert.equal(got.picker, 'none');
    assert.deepEqual(got.items, COLOURS.map((c, i) => ['item', NAMES[i], 1, 'chip', c]));
    assert.deepEqual(await state(), { sel: 2, slots: [1, 2, 3, 4, 5, 6, 7, 8, 9], pickerOpen: false, bname: 'stone' });
  });

  // Keys pressed in turn and the selected slot after each: the digit row's
  // keys count by where they are, whatever the layout prints on them.
  test('digit-row keys select by position, shifted or on any layout; 0, the keypad and other codes do not', async () => {
    const steps = [
      ['Digit5', 4], ['Digit9', 8], ['Digit0', 8], ['Shift+Digit1', 0], ['Numpad3', 0], ['Digit1', 0],
      [{ code: 'Digit2', key: 'é' }, 1], [{ code: 'KeyQ', key: '4' }, 1], [{ code: 'Digit7', key: '7' }, 6], ['Digit3', 2],
    ];
    for (const [press, expected] of steps) {
      if (typeof press === 'string') await page.keyboard.press(press);
      else await evaluate(init => dispatchEvent(new KeyboardEvent('keydown', init)), press);
      const got = await evaluate(shown);
      assert.equal(await evaluate(() => sel), expected, JSON.stringify(press));
      assert.equal(got.slots.findIndex(s => s[0] === 'slot sel'), expected);
      assert.equal(got.hud, `HP: 20 | Blok: ${NAMES[expected]} | Fly: off`);
    }
  });

  test('the wheel steps the selection and wraps; a horizontal scroll goes back; the default is kept', async () => {
    await evaluate(() => {
      window.wheelCancelled = [];
      addEventListener('wheel', e => wheelCancelled.push(e.defaultPrevented));
    });
    await page.mouse.move(ON_CANVAS.x, ON_CANVAS.y);
    const steps = [[[0, 100], 3], [[0, -100], 2], [[100, 0], 1], [[0, -1], 0], [[0, -100], 8], [[0, 100], 0], [[0, 100], 1], [[0, 100], 2]];
    for (const [i, [[dx, dy], expected]] of steps.entries()) {
      await page.mouse.wheel(dx, dy);
      await until(n => wheelCancelled.length === n, i + 1);
      assert.equal(await evaluate(() => sel), expected, `wheel ${dx}, ${dy}`);
    }
    assert.deepEqual(await evaluate(() => wheelCancelled), steps.map(() => false));
    assert.equal((await state()).bname, 'stone');
  });

  test('E flips the picker; Escape closes it and does nothing when it is closed; opening releases the lock', async () => {
    await evaluate(() => canvas.requestPointerLock());
    await until(() => locked);
    const steps = [['KeyE', 'flex'], ['KeyE', 'none'], ['Escape', 'none'], ['KeyE', 'flex'], ['Escape', 'none']];
    for (const [key, display] of steps) {
      await page.keyboard.press(key);
      assert.equal((await evaluate(shown)).picker, display, key);
      assert.equal((await state()).pickerOpen, display === 'flex');
    }
    assert.equal(await evaluate(() => locked), false, 'the lock was released');
    assert.equal(await evaluate(() => hint.style.display), '', 'the hint is shown');
  });

  test('with the picker open, digits still select; a click on the background does nothing, one on an item fills the slot and closes', async () => {
    await evaluate(() => { menu.style.display = 'none'; });
    try {
      await page.keyboard.press('KeyE');
      await page.keyboard.press('Digit5');
      await page.mouse.click(20, 20);
      assert.deepEqual(await state(), { sel: 4, slots: [1, 2, 3, 4, 5, 6, 7, 8, 9], pickerOpen: true, bname: 'glass' });
      await page.click('#pickerGrid .item[title="brick"]');
      assert.deepEqual(await state(), { sel: 4, slots: [1, 2, 3, 4, 8, 6, 7, 8, 9], pickerOpen: false, bname: 'brick' });
      const got = await evaluate(shown);
      assert.deepEqual(got.slots[4], ['slot sel', 1, 'swatch', COLOURS[7]]);
      assert.equal(got.picker, 'none');
      assert.equal(await evaluate(() => locked), false, 'closing does not lock the pointer');
    } finally {
      await evaluate(() => { menu.style.display = ''; slots[4] = 5; sel = 2; });
    }
  });

  test('while the picker is open the player hangs still and nothing streams; rebuilds and drawing go on', async () => {
    const got = await evaluate(() => {
      const run = frames => {
        for (let i = 0; i < frames; i++) __frameCallbacks.splice(0).forEach(cb => cb(last + 50));
      };
      // Far from the start area, in the air, walking: without the gate the
      // player would fall and move, and new chunks would be generated.
      player.pos.set(200.5, 60, 200.5);
      player.vel.set(0, -3, 0);
      keys.KeyW = true;
      schedule(0, 0, 0);
      const before = { pos: player.pos.toArray(), vel: player.vel.toArray(), chunks: world.size, drawn: renderer.info.render.frame, queued: toBuild.size };
      togglePicker(true);
      run(3);
      const open = { pos: player.pos.toArray(), vel: player.vel.toArray(), chunks: world.size, drawn: renderer.info.render.frame, queued: toBuild.size };
      togglePicker(false);
      run(1);
      keys.KeyW = false;
      // The start area, far behind now, may be dropped in that frame.
      const closed = { moved: player.pos.z < 200.5, streamed: world.has('12,0,12') };
      player.pos.set(8, 40, 8);
      player.vel.set(0, 0, 0);
      return { before, open, closed };
    });
    assert.deepEqual(got.open.pos, got.before.pos);
    assert.deepEqual(got.open.vel, got.before.vel);
    assert.equal(got.open.chunks, got.before.chunks);
    assert.equal(got.open.drawn, got.before.drawn + 3);
    assert.equal(got.open.queued, Math.max(0, got.before.queued - 9), 'three queued chunks rebuilt a frame');
    assert.ok(got.closed.moved && got.closed.streamed, 'closed again, the player moves and the world streams');
  });
});

describe('look', () => {
  const view = () => evaluate(() => ({ yaw: look.yaw, pitch: look.pitch, rot: cam.rotation.toArray(), locked }));

  before(async () => {
    await evaluate(() => {
      resetWorld();   // nothing to aim at, so presses edit nothing
      menu.style.display = 'none';
      // The panel of the room the start menu's Host opened covers the right
      // edge, where the drags below run.
      document.getElementById('net').style.display = 'none';
      document.exitPointerLock();
      look.yaw = look.pitch = 0;
    });
    await until(() => !locked);
  });
  beforeEach(() => evaluate(() => { look.yaw = look.pitch = 0; cam.rotation.set(0, 0, 0); }));

  test('a right-button drag turns the view; its first motion only records; the release ends it', async () => {
    const { x, y } = ON_CANVAS;
    await page.mouse.move(x, y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(x + 50, y - 20);
    const first = await view();
    await page.mouse.move(x + 90, y - 10);
    const second = await view();
    await page.mouse.up({ button: 'right' });
    await page.mouse.move(x + 300, y + 100);
    const after = await view();
    assert.deepEqual(first, { yaw: 0, pitch: 0, rot: [0, 0, 0, 'YXZ'], locked: false });
    assert.deepEqual(second, { yaw: -0.1, pitch: -0.025, rot: [-0.025, -0.1, 0, 'YXZ'], locked: false });
    assert.deepEqual(after, second);
  });

  // A drag over the right edge of the canvas, clear of the overlays, from
  // one end of the window to the other: 699 pixels, about 1.75 radians.
  for (const [from, to, limit] of [[10, 709, -1.5], [709, 10, 1.5]]) {
    test(`pitch stops at ${limit} and comes back at once`, async () => {
      const x = 1200, back = Math.sign(from - to) * 40;
      await page.mouse.move(x, from);
      await page.mouse.down({ button: 'right' });
      await page.mouse.move(x, from + 1);
      await page.mouse.move(x, to);
      const stopped = (await view()).pitch;
      await page.mouse.move(x, to + back);
      const returned = (await view()).pitch;
      await page.mouse.up({ button: 'right' });
      assert.equal(stopped, limit);
      assert.ok(Math.abs(returned - (limit - back * 0.0025)) < 1e-12, `back to ${returned}`);
    });
  }

  test('motion without the lock or a drag, and motion over the overlays, turn nothing; a right click asks for no lock', async () => {
    await page.mouse.move(ON_CANVAS.x, ON_CANVAS.y);
    await page.mouse.move(ON_CANVAS.x + 100, ON_CANVAS.y + 100);
    await page.mouse.click(ON_CANVAS.x, ON_CANVAS.y, { button: 'right' });
    await page.mouse.move(60, 20);   // over the HUD
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(80, 25);
    await page.mouse.move(120, 30);
    await page.mouse.up({ button: 'right' });
    assert.deepEqual(await view(), { yaw: 0, pitch: 0, rot: [0, 0, 0, 'YXZ'], locked: false });
  });

  test('a click locks the pointer: the hint hidden, and every motion turns', async () => {
    const { x, y } = ON_CANVAS;
    await page.mouse.move(x, y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(x + 10, y);
    await page.mouse.click(x + 10, y);
    await until(() => locked);
    assert.equal(await evaluate(() => hint.style.display), 'none');
    await page.mouse.move(x + 50, y + 20);
    const turned = await view();
    assert.ok(Math.abs(turned.yaw + 40 * 0.0025) < 1e-12 && Math.abs(turned.pitch + 20 * 0.0025) < 1e-12, JSON.stringify(turned));
    await page.mouse.up({ button: 'right' });
    await evaluate(() => document.exitPointerLock());
    await until(() => !locked);
    assert.equal(await evaluate(() => hint.style.display), '');
  });

  test('a refused lock shows the error text, which stays after a later lock ends', async () => {
    await evaluate(() => document.dispatchEvent(new Event('pointerlockerror')));
    const refused = await evaluate(() => [hint.textContent, getComputedStyle(hint).display]);
    await evaluate(() => canvas.requestPointerLock());
    await until(() => locked);
    const lockedHint = await evaluate(() => getComputedStyle(hint).display);
    await evaluate(() => document.exitPointerLock());
    await until(() => !locked);
    const after = await evaluate(() => [hint.textContent, getComputedStyle(hint).display]);
    await evaluate(text => { hint.textContent = text; }, HINT);
    assert.deepEqual(refused, [LOCK_ERROR, 'block']);
    assert.equal(lockedHint, 'none');
    assert.deepEqual(after, [LOCK_ERROR, 'block']);
  });

  test('no context menu anywhere in the page', async () => {
    await evaluate(() => {
      window.menus = [];
      addEventListener('contextmenu', e => menus.push(e.defaultPrevented));
    });
    await page.mouse.click(ON_CANVAS.x, ON_CANVAS.y, { button: 'right' });
    await page.mouse.click(60, 20, { button: 'right' });
    assert.deepEqual(await evaluate(() => menus), [true, true]);
  });

  test('while the picker is open, motion turns nothing and a click asks for no lock', async () => {
    const got = await evaluate(() => {
      const asked = [];
      canvas.requestPointerLock = () => { asked.push(pickerOpen); };
      const motion = () => canvas.dispatchEvent(new MouseEvent('mousemove', { movementX: 40, movementY: 0 }));
      // A right-button drag: the first motion sets the reference point.
      const drag = () => {
        canvas.dispatchEvent(new MouseEvent('mousedown', { button: 2 }));
        for (const clientX of [100, 140]) canvas.dispatchEvent(new MouseEvent('mousemove', { clientX, clientY: 100 }));
        canvas.dispatchEvent(new MouseEvent('mouseup', { button: 2 }));
      };
      try {
        look.yaw = 0;
        pickerOpen = true;
        drag();
        canvas.click();
        const whileOpen = [look.yaw, asked.length];
        pickerOpen = false;
        canvas.click();
        drag();
        return [...whileOpen, look.yaw, asked];
      } finally {
        delete canvas.requestPointerLock;
      }
    });
    assert.deepEqual(got, [0, 0, -0.1, [false]]);
  });
});

describe('editing', () => {
  // Empties the world, builds the given cells, stands the player at pos with
  // the given view and draws a frame, which is where aiming starts from.
  function setScene({ cells, pos, yaw = 0, pitch = 0 }) {
    resetWorld();
    slots[6] = 7;   // wool selected: the middle button picks the aimed block into the slot
    selectSlot(6);
    for (const [x, y, z, id = 3] of cells) setBlock(x, y, z, id, true);
    player.pos.set(...pos);
    look.yaw = yaw;
    look.pitch = pitch;
    cam.position.set(pos[0], pos[1] + 1.6, pos[2]);
    cam.rotation.set(pitch, yaw, 0);
    renderer.render(scene, cam);
    __sent.length = 0;
  }
  const edits = () => evaluate(() => __sent.map(m => JSON.parse(m)).filter(m => m.t === 'edit'));

  before(async () => {
    await fakePeerLibrary(page);
    await evaluate(() => { joinHost('1234'); menu.style.display = 'none'; sel = 6; });   // wool, id 7
    await until(() => joinState === 'joined');
    await page.mouse.move(ON_CANVAS.x, ON_CANVAS.y);
  });

  // A floor under the player at layer 10; the player stands on it at
  // (0.5, 11, 0.5), the eye at 12.6, looking along -z unless told.
  const FLOOR = [[-1, 10, -1], [0, 10, -1], [0, 10, 0], [1, 10, 0], [0, 10, 1]];
  const cases = [
    { what: 'the left button breaks the aimed block', cells: [...FLOOR, [0, 12, -3]], button: 'left', edits: [[0, 12, -3, 0]] },
    { what: 'the right button places the selected block before the aimed one', cells: [...FLOOR, [0, 12, -3]], button: 'right', edits: [[0, 12, -2, 7]] },
    { what: 'the middle button edits nothing', cells: [...FLOOR, [0, 12, -3]], button: 'middle', edits: [] },
    { what: 'glass stops the aim', cells: [...FLOOR, [0, 12, -2, 5], [0, 12, -3]], button: 'left', edits: [[0, 12, -2, 0]] },
    { what: 'nothing within reach: nothing happens', cells: FLOOR, pitch: 1, button: 'left', edits: [] },
    { what: 'a block whose face is 5.95 from the eye is reached', cells: [[0, 12, -6]], pos: [0.5, 11, 0.95], button: 'left', edits: [[0, 12, -6, 0]] },
    { what: 'a block whose face is 6 from the eye is not', cells: [[0, 12, -6]], pos: [0.5, 11, 1], button: 'left', edits: [] },
    { what: 'looking down at the floor under the feet places nothing', cells: FLOOR, pitch: -1.5, button: 'right', edits: [] },
    { what: 'mid-jump, feet at the top of the cell below: placing there works', cells: FLOOR, pos: [0.5, 12, 0.5], pitch: -1.5, button: 'right', edits: [[0, 11, 0, 7]] },
    { what: 'mid-jump, feet just inside the cell below: refused', cells: FLOOR, pos: [0.5, 11.99, 0.5], pitch: -1.5, button: 'right', edits: [] },
    { what: 'the eye inside a block: the left button breaks that block', cells: [...FLOOR, [0, 12, 0]], button: 'left', edits: [[0, 12, 0, 0]] },
    { what: 'the eye inside a block: the right button places nothing', cells: [...FLOOR, [0, 12, 0]], button: 'right', edits: [] },
    { what: 'a cell touching the box only at its face can be filled', cells: [...FLOOR, [0, 11, -3]], pos: [0.5, 11, -0.7], pitch: -0.7, button: 'right', edits: [[0, 11, -2, 7]] },
  ];
  for (const { what, cells, pos = [0.5, 11, 0.5], yaw = 0, pitch = 0, button, edits: expected } of cases) {
    test(what, async () => {
      await evaluate(setScene, { cells, pos, yaw, pitch });
      await page.mouse.down({ button });
      await page.mouse.up({ button });
      assert.deepEqual((await edits()).map(m => [m.t, m.x, m.y, m.z, m.id]), expected.map(e => ['edit', ...e]));
      const now = await evaluate(expected => expected.map(([x, y, z]) => getBlock(x, y, z)), expected);
      assert.deepEqual(now, expected.map(e => e[3]), 'the world holds the edits');
    });
  }

  test('while the picker is open, presses on the canvas do nothing', async () => {
    await evaluate(setScene, { cells: [...FLOOR, [0, 12, -3]], pos: [0.5, 11, 0.5] });
    const got = await evaluate(() => {
      const press = button => canvas.dispatchEvent(new MouseEvent('mousedown', { button }));
      togglePicker(true);
      try {
        press(2);
        press(0);
      } finally { togglePicker(false); }
      const whileOpen = __sent.length;
      press(0);
      return [whileOpen, __sent.map(m => JSON.parse(m)).map(m => [m.x, m.y, m.z, m.id])];
    });
    assert.deepEqual(got, [0, [[0, 12, -3, 0]]], 'only the press after closing edits');
  });
});
