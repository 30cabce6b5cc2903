// The real program under a virtual display, without internet: the page
// starts from the library copies inside the program, the game runs in
// WebKitGTK, and the window shows the terrain behind the start menu.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import * as h from './harness.mjs';
import { ATLAS_TILES } from '../../page/mesher.js';

const run = promisify(execFile);

// The pixels of a PNG as raw RGB bytes, through ImageMagick.
async function rgbPixels(file, env) {
  const { stdout } = await run('convert', [file, '-depth', '8', 'rgb:-'], { env, encoding: 'buffer', maxBuffer: 64 << 20 });
  return stdout;
}

// The start menu dims everything behind it with black at 0.55 opacity.
const dimmed = c => Math.round(c * 0.45);
const SKY_BEHIND_MENU = [0x87, 0xc6, 0xff].map(dimmed);

let x, host, page, dir;
before(async () => {
  x = await h.startDisplay();
  dir = h.tempDir('stonefold-page-');
  host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: dir }, debug: true });
});
after(async () => {
  page?.close();
  host?.kill();
  await x?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the game starts in WebKitGTK from the built-in library copies and draws the terrain behind the menu', async () => {
  const id = await h.findWindow(x);
  page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.waitFor(() => page.evaluate('typeof world === "object" && world.size === 27 && toBuild.size === 0 && meshes.size === 27'),
    'the start area to be generated and meshed', 60000, 250);

  const libraries = await page.evaluate(`[typeof THREE, THREE.REVISION, typeof Peer,
    performance.getEntriesByType('resource').map(e => new URL(e.name).pathname).filter(p => p.startsWith('/vendor/'))]`);
  assert.deepEqual(libraries, ['object', '149', 'function', ['/vendor/three@0.149.0/three.min.js', '/vendor/peerjs@1.5.2/peerjs.min.js']]);
  const shown = await page.evaluate(`[getComputedStyle(document.getElementById('menu')).display, canvas.width, canvas.height,
    meshes.get('0,0,0').geometry.getAttribute('position').count > 0]`);
  assert.deepEqual(shown, ['flex', 1280, 720, true]);

  // Let a few more frames draw, then look at the window.
  await h.sleep(500);
  const file = await h.screenshot(x, join(process.env.SCREENSHOT_DIR ?? dir, 'page_webkit.png'));
  const screen = await rgbPixels(file, x.env);
  const win = await h.windowGeometry(x, id);
  const rgb = (px, py) => { const i = ((win.y + py) * 1600 + win.x + px) * 3; return [screen[i], screen[i + 1], screen[i + 2]]; };
  const share = (rows, columns, isWanted) => {
    let n = 0, all = 0;
    for (const py of rows) for (const px of columns) { all++; if (isWanted(rgb(px, py))) n++; }
    return n / all;
  };
  const range = (from, to, step) => Array.from({ length: Math.floor((to - from) / step) }, (_, i) => from + i * step);
  const isSky = c => c.every((v, i) => Math.abs(v - SKY_BEHIND_MENU[i]) <= 3);
  const isTerrain = ([r, , b]) => b - r < 20;    // grass, dirt and stone are never as blue as the sky

  // Above the hint and the HUD: sky. Along the bottom, beside the hotbar: terrain.
  const sky = share(range(1, 8, 1), range(300, 1280, 10), isSky);
  const ground = share(range(660, 715, 5), [...range(0, 300, 10), ...range(980, 1280, 10)], isTerrain);
  assert.ok(sky > 0.95, `sky along the top (${sky})`);
  assert.ok(ground > 0.9, `terrain along the bottom (${ground})`);
});

test('keys open the settings and turn textured blocks on: the atlas loads from the program\'s own textures, every chunk is rebuilt with it, and the choice is kept in the settings slot', async () => {
  await h.pressKeys(x, 'o');
  await h.waitFor(() => page.evaluate('settingsOpen && document.activeElement.id === "viewDistance"'), 'the panel open on the view distance');
  for (const key of ['Tab', 'Tab', 'Tab', 'space', 'Escape']) await h.pressKeys(x, key);
  // Each key reaches the page a moment after xdotool has sent it.
  await h.waitFor(() => page.evaluate('!settingsOpen'), 'the panel closed by Escape');
  assert.equal(await page.evaluate('texturedBlocks'), true);

  // The atlas is drawn from every tile file, each served by the program itself.
  const tiles = ATLAS_TILES.map(n => `/textures/${n}.png`).sort();
  const fetched = () => page.evaluate(`[...new Set(performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)
    .filter(p => p.startsWith('/textures/')))].sort()`);
  await h.waitFor(async () => (await fetched()).length === tiles.length, 'every tile to be fetched');
  assert.deepEqual(await fetched(), tiles);
  await page.evaluate(`window.tilesServed = null; Promise.all(${JSON.stringify(tiles)}.map(p => fetch(p)
    .then(r => r.ok && (r.headers.get('content-type') ?? '').startsWith('image/png') && r.blob()).then(b => b && b.size > 0)))
    .then(all => { tilesServed = all; }), 0`);
  await h.waitFor(() => page.evaluate('window.tilesServed'), 'the tiles fetched again');
  assert.deepEqual(await page.evaluate('tilesServed'), tiles.map(() => true));
  // Textured chunks wear two materials: the opaque faces', then the see-through ones'.
  await h.waitFor(() => page.evaluate('toBuild.size === 0 && [...meshes.values()].every(m => Array.isArray(m.material) && m.material.length === 2)'),
    'every chunk rebuilt textured', 60000, 250);

  const slot = join(dir, 'StonefoldLite', 'saves', 'settings.json');
  await h.waitFor(() => existsSync(slot), 'the settings slot to be written');
  const stored = JSON.parse(readFileSync(slot, 'utf8'));
  // Textured blocks on, everything else as it was: the settings in force.
  assert.equal(stored.texturedBlocks, true);
  assert.deepEqual({ ...stored, texturedBlocks: false }, { ...JSON.parse(await page.evaluate('JSON.stringify(settings)')), texturedBlocks: false });
  assert.deepEqual([stored.viewDistance, stored.mouseSensitivity, stored.fieldOfView, stored.fpsCounter], [2, 0.0025, 75, false]);
});
