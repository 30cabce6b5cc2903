// One game played through Chromium's own mouse and keyboard, with the frame
// loop running freely: start alone, walk, jump, break and place a block, and
// pick another block, checking the world and the HUD after each step.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openGame } from './harness.mjs';

let game, page;
before(async () => {
  game = await openGame({ viewport: { width: 640, height: 360 } });
  page = game.page;
});
after(() => game?.close());

const until = (fn, arg) => page.waitForFunction(fn, arg, { polling: 20, timeout: 20000 });
const hud = () => page.evaluate(() => document.getElementById('hud').textContent);
// Waits until the player stands still on the highest column its feet cover,
// settled to within one frame's fall step; answers the feet's height.
const settled = () => until(() => {
  const p = player.pos;
  let ground = 0;
  for (const x of [p.x - 0.3, p.x + 0.3]) {
    for (const z of [p.z - 0.3, p.z + 0.3]) ground = Math.max(ground, heightAt(Math.floor(x), Math.floor(z)) + 1);
  }
  return player.vel.length() === 0 && p.y >= ground && p.y < ground + 0.06 && p.y;
}).then(h => h.jsonValue());
// Resolves once two more frames are drawn, so aiming starts from the camera as it now stands.
const drawn = () => page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));

// The first non-air cell along the camera's view within 6 and the cell
// sampled before it, marched independently of the page's own aiming.
function aimedCell() {
  const e = cam.position, cp = Math.cos(look.pitch);
  const d = [-Math.sin(look.yaw) * cp, Math.sin(look.pitch), -Math.cos(look.yaw) * cp];
  let prev = [e.x, e.y, e.z].map(Math.floor);
  for (let t = 0; t < 6; t += 0.1) {
    const cell = [e.x + d[0] * t, e.y + d[1] * t, e.z + d[2] * t].map(Math.floor);
    if (getBlock(...cell) !== 0) return { hit: cell, prev };
    prev = cell;
  }
  return null;
}

async function press(button) {
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}

test('Solo, walk, jump, break and place, pick a block and place it', async () => {
  await until(() => world.size === 27 && toBuild.size === 0 && player.vel.y === 0);
  assert.equal(await hud(), 'HP: 20 | Blok: stone | Fly: off');

  // Start: the menu goes, the pointer is locked, the player lands on the grass at 29.
  // A first world is made from the menu's fields: seed 0 is the terrain this
  // walk is written for. In this small window the menu scrolls to show Solo.
  await page.fill('#seed', '0');
  const solo = await page.evaluate(() => {
    document.getElementById('btnSolo').scrollIntoView({ block: 'center' });
    const r = document.getElementById('btnSolo').getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  });
  await page.mouse.click(...solo);
  await until(() => !starting);
  assert.equal(await page.evaluate(() => getComputedStyle(menu).display), 'none');
  await until(() => locked);
  assert.equal(Math.floor(await settled()), 29);
  let pos = await page.evaluate(() => player.pos.toArray());
  assert.deepEqual([pos[0], pos[2]], [8, 8]);

  // Walk forward (towards -z, the view has not turned) with W held.
  await page.keyboard.down('KeyW');
  await until(() => player.pos.z < 4);
  await page.keyboard.up('KeyW');
  await settled();
  pos = await page.evaluate(() => player.pos.toArray());
  assert.equal(pos[0], 8, 'straight ahead');
  assert.ok(pos[2] < 4, `walked to z ${pos[2]}`);

  // Jump: a single Space rises about one unit and lands; fly stays off.
  await page.evaluate(() => {
    window.highest = player.pos.y;
    const sample = () => { highest = Math.max(highest, player.pos.y); requestAnimationFrame(sample); };
    requestAnimationFrame(sample);
  });
  await page.keyboard.down('Space');
  await until(y => player.pos.y > y + 0.3, pos[1]);
  await page.keyboard.up('Space');
  const landed = await settled();
  assert.ok(Math.abs(landed - pos[1]) < 0.06, `landed at ${landed}, jumped from ${pos[1]}`);
  const rise = await page.evaluate(() => highest) - pos[1];
  assert.ok(rise > 0.94 && rise < 1.12, `jumped ${rise}`);
  assert.equal(await hud(), 'HP: 20 | Blok: stone | Fly: off');

  // Look down with the locked pointer, then break the aimed block and put stone back.
  // The pointer still stands where it clicked Solo; locked, motion alone turns.
  await page.mouse.move(solo[0], solo[1] + 280);
  const view = await page.evaluate(() => [look.yaw, look.pitch]);
  assert.ok(Math.abs(view[0]) < 1e-9 && Math.abs(view[1] + 0.7) < 1e-9, `turned by the motion: ${view}`);
  await drawn();
  const aim = await page.evaluate(aimedCell);
  assert.ok(aim, 'a block is aimed at');
  await press('left');
  assert.equal(await page.evaluate(c => getBlock(...c), aim.hit), 0, 'broken');
  await drawn();
  const next = await page.evaluate(aimedCell);
  await press('right');
  assert.equal(await page.evaluate(c => getBlock(...c), next.prev), 3, 'stone placed');
  assert.equal(await hud(), 'HP: 20 | Blok: stone | Fly: off');

  // E opens the picker and frees the pointer; a click on planks fills the slot.
  await page.keyboard.press('KeyE');
  await until(() => !locked);
  assert.equal(await page.evaluate(() => getComputedStyle(picker).display), 'flex');
  await page.click('#pickerGrid .item[title="planks"]');
  assert.equal(await page.evaluate(() => getComputedStyle(picker).display), 'none');
  assert.deepEqual(await page.evaluate(() => [sel, slots[sel]]), [2, 4]);
  assert.equal(await hud(), 'HP: 20 | Blok: planks | Fly: off');

  // Without the lock a right press on the canvas places the chosen block.
  await page.mouse.move(100, 200);
  await drawn();
  const last = await page.evaluate(aimedCell);
  await press('right');
  assert.equal(await page.evaluate(c => getBlock(...c), last.prev), 4, 'planks placed');
  assert.equal(await page.evaluate(() => locked), false);
});
