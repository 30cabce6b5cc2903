// The same distance-8 view with block textures on, as a PNG of the canvas:
// the first world of a fresh profile (classic terrain), the player hovering
// above the spawn looking across the hills. For comparing how textures look
// far off before and after a change to them.
//
//   node bench/textured_view.mjs OUT.png     (SERVE_PROGRAM as for the tests)
import { writeFileSync } from 'node:fs';
import { openGame } from '../tests/page/harness.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node bench/textured_view.mjs OUT.png');
  process.exit(2);
}
const game = await openGame();
const { page } = game;
try {
  await page.click('#btnSolo');
  await page.waitForFunction(() => !starting && worldsReady !== undefined);
  await page.evaluate(() => {
    const set = (id, v) => {
      const control = document.getElementById(id);
      if (control.type === 'checkbox') control.checked = v;
      else control.value = String(v);
      control.dispatchEvent(new Event('change'));
    };
    set('texturedBlocks', true);
    set('viewDistance', 8);
    setFly(true);
    player.pos.set(8, 40, 8);
    look.yaw = 0.6;
    look.pitch = -0.25;
    cam.rotation.set(look.pitch, look.yaw, 0);
  });
  // Every chunk in reach meshed with its tiles in, and a few frames after.
  await page.waitForFunction(() => toBuild.size === 0 && texturedBlocks, null, { timeout: 120000, polling: 500 });
  await page.waitForTimeout(3000);
  await page.waitForFunction(() => toBuild.size === 0, null, { timeout: 120000, polling: 500 });
  writeFileSync(out, await page.locator('canvas').screenshot());
  console.log(out);
} finally {
  await game.close();
}
