// The same distance-8 view with block textures on, as a PNG of the canvas,
// for comparing how textures look far off before and after a change to them.
// A new world of a fixed seed; the player hovers above the spawn looking
// across the hills. With CLOSE.png also a view a block and a half from a
// hillside, where each texel should stay a sharp square.
//
//   node bench/textured_view.mjs OUT.png [CLOSE.png]   (SERVE_PROGRAM as for the tests)
//   PAGE=old.html node bench/textured_view.mjs ...      (serves another built page instead)
import { readFileSync, writeFileSync } from 'node:fs';
import { openGame } from '../tests/page/harness.mjs';

const [out, close] = process.argv.slice(2);
if (!out) {
  console.error('usage: node bench/textured_view.mjs OUT.png');
  process.exit(2);
}
const game = await openGame();
const { page } = game;
try {
  if (process.env.PAGE) {
    await page.route(url => url.pathname === '/' || url.pathname === '/index.html',
      route => route.fulfill({ contentType: 'text/html', body: readFileSync(process.env.PAGE) }));
    await page.reload();
  }
  await page.fill('#worldName', 'Widok');
  await page.fill('#seed', '1337');
  await page.click('#btnNewWorld');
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
  if (close) {
    await page.evaluate(() => {
      const x = 8.5, z = 8.5, y = heightAt(8, 8) + 0.6;
      player.pos.set(x, y, z + 1.5);
      look.yaw = 0;
      look.pitch = -0.9;
      cam.rotation.set(look.pitch, look.yaw, 0);
    });
    await page.waitForTimeout(1000);
    writeFileSync(close, await page.locator('canvas').screenshot());
    console.log(close);
  }
} finally {
  await game.close();
}
