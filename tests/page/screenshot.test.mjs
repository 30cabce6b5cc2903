// Screenshots: F2 makes a PNG of the view the size of the window. In a
// browser it is a download; in the desktop program it goes to the program's
// sfSavePicture call, stood in for here, whose answer names the file.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { openGame, pngPixels } from './harness.mjs';

let game, page;
const VIEW = { width: 1000, height: 600 };
const lastNotice = () => page.evaluate(() => document.querySelector('#chatLog>.notice:last-child')?.textContent);

before(async () => {
  game = await openGame({ viewport: VIEW });
  page = game.page;
  await page.click('#btnSolo');
  await page.waitForFunction(() => !starting && toBuild.size === 0, null, { polling: 200 });
});
after(() => game?.close());

// A picture of the window's size, of the sky and the ground at least: many
// colours, and no single one over nine tenths of it.
async function checkPicture(png) {
  const { width, height, data } = await pngPixels(page, png);
  assert.deepEqual([width, height], [VIEW.width, VIEW.height]);
  const counts = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const rgb = data.readUIntBE(i, 3);
    counts.set(rgb, (counts.get(rgb) ?? 0) + 1);
  }
  assert.ok(counts.size > 50, `${counts.size} colours`);
  assert.ok(Math.max(...counts.values()) < 0.9 * width * height, 'one colour fills the picture');
}

describe('screenshots', () => {
  test('in a browser F2 downloads a PNG of the view, and a notice names it', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('F2')]);
    const name = download.suggestedFilename();
    assert.match(name, /^stonefold-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$/);
    await checkPicture(readFileSync(await download.path()));
    await page.waitForFunction(n => document.querySelector('#chatLog>.notice:last-child')?.textContent.includes(n), name);
  });

  test('in the desktop program the picture goes to sfSavePicture, and the notice names the path it answers', async () => {
    await page.evaluate(() => {
      window.sfSavePicture = async ({ Name, Data }) => {
        window.sentPicture = Data;
        return { ok: 'true', path: '/home/ala/Obrazy/StonefoldLite/' + Name };
      };
    });
    await page.keyboard.press('F2');
    await page.waitForFunction(() => window.sentPicture !== undefined);
    await checkPicture(Buffer.from(await page.evaluate(() => sentPicture), 'base64'));
    await page.waitForFunction(() => /StonefoldLite\/stonefold-.*\.png$/.test(document.querySelector('#chatLog>.notice:last-child')?.textContent));
    assert.match(await lastNotice(), /^Zrzut ekranu zapisany: \/home\/ala\/Obrazy\/StonefoldLite\/stonefold-/);
  });

  test('a refusal from the program is told', async () => {
    await page.evaluate(() => { window.sfSavePicture = async () => ({ ok: 'false', err: 'write /x: read-only file system' }); });
    await page.keyboard.press('F2');
    await page.waitForFunction(() => /read-only/.test(document.querySelector('#chatLog>.notice:last-child')?.textContent));
  });
});
