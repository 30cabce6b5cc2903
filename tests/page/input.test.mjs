// The player's input beyond the basic controls: keys let go when the window
// loses the keyboard. Keys come through Chromium's own keyboard; focus moves
// away for real, to another page brought to the front with the browser's
// focus emulation off.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

before(async () => {
  game = await openGame({ frames: 'manual' });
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
