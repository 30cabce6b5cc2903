// The player's input beyond the basic controls: keys let go when the window
// loses the keyboard, and the bindings of keys and mouse buttons to actions.
// Keys come through Chromium's own keyboard; focus moves away for real, to
// another page brought to the front with the browser's focus emulation off.
// The page sees a French (AZERTY) keyboard: its layout map prints other keys
// than a US one, and a key press can carry that layout's key text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

const SLOT = 'stonefold-slot:settings';
// The layout map of an AZERTY keyboard where it differs from a US one.
const AZERTY = { KeyQ: 'a', KeyW: 'z', KeyA: 'q', KeyZ: 'w', KeyM: ',', Digit1: '&', Digit2: 'é', Digit3: '"' };
function azertyKeyboard(map) {
  const layout = new Map(Object.entries(map));
  Object.defineProperty(navigator, 'keyboard', { value: { getLayoutMap: async () => layout } });
}
const AZERTY_SCRIPT = `(${azertyKeyboard})(${JSON.stringify(AZERTY)})`;

before(async () => {
  game = await openGame({ frames: 'manual', initScript: AZERTY_SCRIPT });
  page = game.page;
  await stepFrames(page, 1);
  await page.click('#btnSolo');
  await stepFrames(page, 30);
});
after(() => game?.close());

// Each page told the truth about its focus, so bringing one to the front
// takes the keyboard from the other.
async function realFocus(...pages) {
  for (const p of pages) {
    const session = await game.context.newCDPSession(p);
    await session.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  }
}

describe('losing the window focus', () => {
  test('keys held when the window loses focus are released: the player stops, and moves again on the next press', async () => {
    const other = await game.context.newPage();
    await realFocus(page, other);
    await page.bringToFront();
    await page.waitForFunction(() => document.hasFocus());
    await page.keyboard.down('KeyW');
    await page.keyboard.down('ShiftLeft');
    await stepFrames(page, 5);
    const walking = await evaluate(() => [keys.KeyW, keys.ShiftLeft, Math.hypot(player.vel.x, player.vel.z)]);
    assert.deepEqual(walking, [true, true, 10]);
    await other.bringToFront();
    await page.waitForFunction(() => !document.hasFocus());
    await stepFrames(page, 2);
    const after = await evaluate(() => [keys.KeyW, keys.ShiftLeft, Math.hypot(player.vel.x, player.vel.z)]);
    assert.deepEqual(after, [false, false, 0], 'no key is held and the player stands');
    await page.bringToFront();
    await page.keyboard.up('ShiftLeft');
    await page.keyboard.up('KeyW');
    await page.keyboard.down('KeyW');
    await stepFrames(page, 2);
    assert.equal(await evaluate(() => Math.hypot(player.vel.x, player.vel.z)), 6);
    await page.keyboard.up('KeyW');
    await other.close();
  });
});

const label = action => evaluate(a => document.getElementById('bind-' + a).textContent, action);
const labels = actions => evaluate(list => list.map(a => document.getElementById('bind-' + a).textContent), actions);
const bindMessage = () => evaluate(() => document.getElementById('bindMessage').textContent);
const speed = () => evaluate(() => Math.hypot(player.vel.x, player.vel.z));

// A key press of the AZERTY keyboard, through the browser's input pipeline:
// the physical key's code with the text that layout prints.
async function azertyPress(code, key, hold) {
  const session = await game.context.newCDPSession(page);
  const base = { code, key, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) };
  await session.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, ...base });
  await hold?.();
  await session.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  await session.detach();
}

// Whether a held key walks the player, after a few frames.
async function walksWith(code) {
  await page.keyboard.down(code);
  await stepFrames(page, 2);
  const v = await speed();
  await page.keyboard.up(code);
  await stepFrames(page, 1);
  return v > 0;
}

async function rebind(action, press) {
  await page.click('#bind-' + action);
  assert.equal(await label(action), 'Naciśnij…');
  await press();
}

describe('key bindings', () => {
  before(async () => {
    await page.keyboard.press('KeyO');
    await page.waitForFunction(() => settingsOpen);
  });

  test('the Sterowanie section lists every action on its bind-ACTION button, labelled as the layout prints the key', async () => {
    const actions = await evaluate(() => [...document.querySelectorAll('#bindList button')].map(b => b.id.slice(5)));
    assert.deepEqual(actions, ['forward', 'back', 'left', 'right', 'jump', 'descend', 'fly', 'break', 'place', 'pick',
      'hotbar1', 'hotbar2', 'hotbar3', 'hotbar4', 'hotbar5', 'hotbar6', 'hotbar7', 'hotbar8', 'hotbar9',
      'picker', 'chat', 'players', 'settings', 'screenshot']);
    assert.deepEqual(await labels(actions), ['Z', 'S', 'Q', 'D', 'Spacja', 'Lewy Shift', 'Spacja', 'LPM', 'PPM', 'ŚPM',
      '&', 'É', '"', '4', '5', '6', '7', '8', '9', 'E', 'T', 'Tab', 'O', 'F2']);
  });

  // Each step: the button pressed, what is pressed then, the labels of the
  // actions named after it, and the message shown.
  const steps = [
    { action: 'forward', key: 'KeyI', shows: { forward: 'I', back: 'S' }, says: '„Do przodu”: I.' },
    { action: 'forward', key: 'Escape', shows: { forward: 'I' }, says: 'Anulowano — klawisz bez zmian.' },
    { action: 'forward', key: 'KeyS', shows: { forward: 'S', back: 'I' },
      says: '„Do przodu”: S. Ten klawisz miał(o) „Do tyłu”, które dostaje I.' },
    { action: 'jump', key: 'KeyS', shows: { jump: 'Spacja', forward: 'S', fly: 'Spacja' },
      says: 'Tego klawisza nie można przypisać do „Skok”.' },
    { action: 'break', button: 'middle', shows: { break: 'ŚPM', pick: 'LPM' },
      says: '„Niszcz”: ŚPM. Ten klawisz miał(o) „Weź blok”, które dostaje LPM.' },
    { action: 'hotbar1', key: 'KeyM', shows: { hotbar1: ',' }, says: '„Pasek 1”: ,.' },
  ];
  for (const { action, key, button, shows, says } of steps) {
    test(`${action}, then ${key ?? button + ' button'}: ${says}`, async () => {
      await rebind(action, () => (key ? page.keyboard.press(key) : page.mouse.click(10, 10, { button })));
      assert.deepEqual(await labels(Object.keys(shows)), Object.values(shows));
      assert.equal(await bindMessage(), says);
      assert.equal(await evaluate(() => settingsOpen), true, 'the panel stays open');
    });
  }

  test('the new keys play: S walks forward, W nothing, I back; M selects slot 1, Digit1 nothing', async () => {
    await page.keyboard.press('KeyO');
    await page.waitForFunction(() => !settingsOpen);
    await evaluate(() => { look.yaw = 0; });
    await page.keyboard.down('KeyS');
    await stepFrames(page, 2);
    const forward = await evaluate(() => player.vel.z);
    await page.keyboard.up('KeyS');
    assert.ok(forward < 0, `moved forward (-z): ${forward}`);
    assert.equal(await walksWith('KeyW'), false);
    assert.equal(await walksWith('KeyI'), true);
    await evaluate(() => selectSlot(4));
    await page.keyboard.press('Digit1');
    assert.equal(await evaluate(() => sel), 4);
    await page.keyboard.press('KeyM');
    assert.equal(await evaluate(() => sel), 0);
  });

  test('the bindings are kept with the settings', async () => {
    await page.waitForFunction(slot => JSON.parse(localStorage.getItem(slot) ?? '{}').bindings?.hotbar1 === 'KeyM', SLOT);
    const stored = await evaluate(slot => JSON.parse(localStorage.getItem(slot)).bindings, SLOT);
    assert.deepEqual([stored.forward, stored.back, stored.break, stored.pick, stored.jump], ['KeyS', 'KeyI', 'Mouse1', 'Mouse0', 'Space']);
  });

  test('a key of the AZERTY layout plays by where it is, not what it prints: Z (KeyW) walks once forward is back on it', async () => {
    await page.keyboard.press('KeyO');
    await page.click('#bindReset');
    assert.equal(await bindMessage(), 'Przywrócono domyślne klawisze.');
    assert.deepEqual(await labels(['forward', 'back', 'break', 'pick', 'hotbar1']), ['Z', 'S', 'LPM', 'ŚPM', '&']);
    await page.keyboard.press('KeyO');
    let v = 0;
    await azertyPress('KeyW', 'z', async () => { await stepFrames(page, 2); v = await speed(); });
    assert.equal(v, 6);
    await azertyPress('Digit2', 'é');
    assert.equal(await evaluate(() => sel), 1, 'the key under 2 selects slot 2 whatever it prints');
  });

  test('keys typed into the chat line are text, not actions', async () => {
    await page.keyboard.press('KeyT');
    await page.waitForFunction(() => chatOpen);
    await page.keyboard.down('KeyW');
    await stepFrames(page, 2);
    const got = await evaluate(() => [Math.hypot(player.vel.x, player.vel.z), document.getElementById('chatInput').value.length > 0]);
    await page.keyboard.up('KeyW');
    await page.keyboard.type('e1o');
    assert.deepEqual([...got, await evaluate(() => [pickerOpen, sel, settingsOpen])], [0, true, [false, 1, false]]);
    await page.keyboard.press('Escape');
  });
});

describe('stored bindings', () => {
  // Each field on its own: what the controls could not give, and both sides
  // of a clash, keep their defaults.
  test('fall back field by field, without a message', async () => {
    const stored = {
      forward: 'KeyI', back: 42, left: 'Escape', right: 'KeyU', jump: 'KeyU', descend: 'ShiftRight',
      break: 'Mouse9', place: '<b>', picker: 'KeyP', chat: null, settings: 'KeyL', screenshot: 'F12',
    };
    const other = await openGame({
      frames: 'manual', initScript: `localStorage.setItem(${JSON.stringify(SLOT)}, ${JSON.stringify(JSON.stringify({ bindings: stored }))})`,
    });
    try {
      const got = await other.page.evaluate(async () => {
        await settingsLoaded;
        return [settings.bindings, document.getElementById('worldStatus').textContent];
      });
      assert.deepEqual(got[0], {
        forward: 'KeyI', back: 'KeyS', left: 'KeyA', right: 'KeyD', jump: 'Space', descend: 'ShiftRight', fly: 'Space',
        break: 'Mouse0', place: 'Mouse2', pick: 'Mouse1',
        hotbar1: 'Digit1', hotbar2: 'Digit2', hotbar3: 'Digit3', hotbar4: 'Digit4', hotbar5: 'Digit5', hotbar6: 'Digit6',
        hotbar7: 'Digit7', hotbar8: 'Digit8', hotbar9: 'Digit9',
        picker: 'KeyP', chat: 'KeyT', players: 'Tab', settings: 'KeyL', screenshot: 'F12',
      });
      assert.equal(got[1], '');
    } finally {
      await other.close();
    }
  });
});
