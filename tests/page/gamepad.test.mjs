// Gamepads of the standard mapping: navigator.getGamepads is replaced by a
// stand-in whose pads the test sets, and frames are run by hand, so each
// input is read by exactly the frames that follow it.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);
const FRAME_MS = 1000 / 60;

// window.__pads holds what getGamepads answers; setPad(index, {buttons, axes})
// puts a standard pad there (buttons: indices held down, axes: the four values).
function padStandIn() {
  window.__pads = [null, null, null, null];
  navigator.getGamepads = () => window.__pads;
  window.setPad = (index, { buttons = [], axes = [0, 0, 0, 0], id = 'Test pad', mapping = 'standard' } = {}) => {
    window.__pads[index] = {
      id, mapping, connected: true, axes,
      buttons: Array.from({ length: 17 }, (_, b) => ({ pressed: buttons.includes(b), value: buttons.includes(b) ? 1 : 0 })),
    };
  };
}

const setPad = (pad, index = 0) => evaluate(([i, p]) => setPad(i, p), [index, pad]);
const dropPad = (index = 0) => evaluate(i => { __pads[i] = null; }, index);
const lastNotice = () => evaluate(() => document.querySelector('#chatLog>.notice:last-child')?.textContent);

// A floor high above the terrain, the player standing on it at (0.5, 121, 0.5)
// looking along -z at a block three ahead at eye height.
function standOnFloor() {
  for (let x = -2; x <= 2; x++) for (let z = -4; z <= 2; z++) setBlock(x, 120, z, 3, true);
  setBlock(0, 122, -3, 3, true);
  setFly(false);
  player.pos.set(0.5, 121, 0.5);
  player.vel.set(0, 0, 0);
  look.yaw = look.pitch = 0;
  cam.position.set(0.5, 122.6, 0.5);
  cam.rotation.set(0, 0, 0);
}

before(async () => {
  game = await openGame({ frames: 'manual', initScript: padStandIn });
  page = game.page;
  await stepFrames(page, 1);
  await page.click('#btnSolo');
  await page.waitForFunction(() => !starting);
  await stepFrames(page, 5);
});
after(() => game?.close());

describe('a pad coming and going', () => {
  test('a connected pad and a lost one are told in a notice; a pad of another mapping is not used', async () => {
    await setPad({ id: 'Odd pad', mapping: '' });
    await stepFrames(page, 1);
    assert.equal(await lastNotice(), undefined);
    await setPad({ id: 'Test pad' });
    await stepFrames(page, 1);
    assert.equal(await lastNotice(), 'Podłączono pad: Test pad');
    await dropPad();
    await stepFrames(page, 1);
    assert.equal(await lastNotice(), 'Odłączono pad: Test pad');
  });
});

describe('inputs to actions', () => {
  beforeEach(async () => {
    await setPad({});
    await evaluate(standOnFloor);
    await stepFrames(page, 2);
  });

  // Each case: the pad held for `frames` frames, then what the game shows.
  const cases = [
    { what: 'left stick forward walks at walking speed', pad: { axes: [0, -1, 0, 0] }, frames: 5,
      read: () => [Math.round(player.vel.z * 100) / 100, Math.round(player.vel.x * 100) / 100], want: [-6, 0] },
    { what: 'left stick half right walks right at half speed', pad: { axes: [0.5, 0, 0, 0] }, frames: 5,
      read: () => [Math.round(player.vel.x * 100) / 100, Math.round(player.vel.z * 100) / 100], want: [3, 0] },
    { what: 'a stick inside the dead zone stands still', pad: { axes: [0.1, -0.1, 0.1, 0.1] }, frames: 5,
      read: () => [Math.hypot(player.vel.x, player.vel.z), look.yaw, look.pitch], want: [0, 0, 0] },
    { what: 'right stick right turns right at the pad speed', pad: { axes: [0, 0, 1, 0] }, frames: 6,
      read: () => [Math.round(look.yaw * 1000) / 1000, look.pitch], want: [-Math.round(2.5 * 6 / 60 * 1000) / 1000, 0] },
    { what: 'right stick forward looks up', pad: { axes: [0, 0, 0, -1] }, frames: 6,
      read: () => Math.round(look.pitch * 1000) / 1000, want: Math.round(2.5 * 6 / 60 * 1000) / 1000 },
    { what: 'A jumps', pad: { buttons: [0] }, frames: 2, read: () => player.vel.y > 5, want: true },
    { what: 'the right trigger breaks the aimed block', pad: { buttons: [7] }, frames: 1, read: () => getBlock(0, 122, -3), want: 0 },
    { what: 'the left trigger places the selected block before it', pad: { buttons: [6] }, frames: 1, read: () => getBlock(0, 122, -2) === slots[sel], want: true },
    { what: 'the right bumper selects the next slot', pad: { buttons: [5] }, frames: 3, read: () => sel, want: 3 },
    { what: 'the left bumper selects the slot before', pad: { buttons: [4] }, frames: 3, read: () => sel, want: 1 },
    { what: 'Back shows the player list large while held', pad: { buttons: [8] }, frames: 1, read: () => document.body.classList.contains('tabHeld'), want: true },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      await evaluate(() => selectSlot(2));
      await setPad(c.pad);
      await stepFrames(page, c.frames, FRAME_MS);
      assert.deepEqual(await evaluate(c.read), c.want);
    });
  }

  test('Start opens the settings and closes them again; releasing Back puts the list back', async () => {
    const seen = [];
    for (const buttons of [[8, 9], [], [9], []]) {
      await setPad({ buttons });
      await stepFrames(page, 1);
      seen.push(await evaluate(() => [document.body.classList.contains('tabHeld'), settingsOpen]));
    }
    assert.deepEqual(seen, [[true, true], [false, true], [false, false], [false, false]]);
  });

  test('three quick presses of A toggle flying, as the space bar does; held A then climbs', async () => {
    for (let i = 0; i < 3; i++) {
      await setPad({ buttons: [0] });
      await stepFrames(page, 1);
      await setPad({});
      await stepFrames(page, 1);
    }
    assert.equal(await evaluate(() => fly), true);
    const y0 = await evaluate(() => player.pos.y);
    await setPad({ buttons: [0] });
    await stepFrames(page, 6, FRAME_MS);
    assert.ok(await evaluate(() => player.pos.y) > y0 + 0.5);
  });

  test('the inverted setting turns the vertical look round', async () => {
    await evaluate(() => { const c = document.getElementById('padInvert'); c.checked = true; c.dispatchEvent(new Event('change')); });
    await setPad({ axes: [0, 0, 0, -1] });
    await stepFrames(page, 6, FRAME_MS);
    const pitch = await evaluate(() => look.pitch);
    await evaluate(() => { const c = document.getElementById('padInvert'); c.checked = false; c.dispatchEvent(new Event('change')); });
    assert.ok(pitch < -0.2, `pitch ${pitch}`);
  });

  test('a held button does nothing while the chat is open, and the keyboard walks beside an idle pad', async () => {
    await setPad({ axes: [0, -1, 0, 0] });
    await page.keyboard.press('KeyT');
    await evaluate(() => { player.vel.set(0, 0, 0); });
    const chatting = await evaluate(() => chatOpen);
    await stepFrames(page, 3, FRAME_MS);
    const stillWhileChatting = await evaluate(() => Math.hypot(player.vel.x, player.vel.z));
    await page.keyboard.press('Escape');
    await setPad({});
    await page.keyboard.down('KeyD');
    await stepFrames(page, 3, FRAME_MS);
    const walking = await evaluate(() => Math.round(player.vel.x));
    await page.keyboard.up('KeyD');
    assert.deepEqual([chatting, stillWhileChatting, walking], [true, 0, 6]);
  });
});
