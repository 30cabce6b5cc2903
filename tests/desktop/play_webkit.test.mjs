// The game played in the real program under a virtual display: clicks, keys
// and mouse motion come from xdotool through the X server into WebKitGTK, and
// the page's state is read through the web inspector. Start alone, walk,
// jump, look down with the locked pointer, break and place, pick a block.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);
let x, host, page, win;

before(async () => {
  x = await h.startDisplay();
  host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true });
  win = await fullSizeWindow();
  page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
});
after(async () => {
  for (const end of [() => page?.close(), () => host?.kill(), () => x?.stop()]) await end();
});

// The window's place on the screen once it has its final size; it is
// mapped before it gets that size, and a first window may come and go.
function fullSizeWindow() {
  return h.waitFor(async () => {
    const g = await h.windowGeometry(x, await h.findWindow(x));
    return g.width === 1280 && g.height === 720 && g;
  }, 'the window at 1280x720', 30000);
}

const xdotool = (...args) => run('xdotool', args.map(String), { env: x.env });
const value = expr => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const until = (expr, what) => h.waitFor(() => page.evaluate(expr), what, 30000, 50);
const hud = () => value('document.getElementById("hud").textContent');

// Clicks an element of the page with the real mouse, at its centre.
async function clickElement(selector) {
  const [cx, cy] = await value(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  })()`);
  await xdotool('mousemove', win.x + Math.round(cx), win.y + Math.round(cy), 'click', 1);
}

// Presses a mouse button where the pointer is, once the camera as it now
// stands has been drawn; answers the aimed cell and the one before it.
async function pressAimed(button) {
  await page.evaluate('window.drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { drawn = true; }))');
  await until('drawn', 'two frames');
  const aim = await value('pick()');
  assert.ok(aim, 'a block within reach');
  await xdotool('click', button);
  return aim;
}

test('Solo, walk, jump, look, break and place, pick a block: through the X server into the web view', async () => {
  await until('world.size === 27 && toBuild.size === 0 && player.vel.y === 0', 'the start area and the player on it');

  // The first world is made from the menu's fields: seed 0 is the terrain
  // this walk is written for.
  await clickElement('#seed');
  await xdotool('type', '0');
  // Solo by the keyboard, with the pointer parked at the top of the window:
  // the view is turned below by moving it down, which the screen's edge
  // would cut short from the button, low in the menu.
  await xdotool('mousemove', win.x + Math.round(win.width / 2), win.y + 40);
  await page.evaluate('btnSolo.focus()');
  await xdotool('key', 'Return');
  await until('getComputedStyle(menu).display === "none"', 'the game to start');
  assert.match(await value('nick'), /^(Rover|Kite)\d{4}$/);
  // The lock is granted to the web view under the virtual display.
  await until('locked', 'the pointer lock');
  assert.equal(await value('hint.style.display'), 'none');
  await until('player.vel.y === 0 && player.pos.y < 29.06', 'landing on the grass');
  assert.deepEqual(await value('[player.pos.x, Math.floor(player.pos.y), player.pos.z]'), [8, 29, 8]);

  await xdotool('keydown', 'w');
  await until('player.pos.z < 4', 'walking forward');
  await xdotool('keyup', 'w');
  await until('player.vel.z === 0 && player.vel.y === 0', 'standing still');
  assert.equal(await value('player.pos.x'), 8);

  const ground = await value('player.pos.y');
  await xdotool('keydown', 'space');
  await until(`player.pos.y > ${ground} + 0.3`, 'the jump');
  await xdotool('keyup', 'space');
  await until(`player.vel.y === 0 && player.pos.y < ${ground} + 0.06`, 'the landing');
  assert.equal(await hud(), 'HP: 20 | Blok: stone | Fly: off');

  // Locked, relative motion turns the view: 280 pixels down is 0.7 radians.
  await xdotool('mousemove_relative', '--', 0, 280);
  await until('look.pitch < -0.69', 'the view to turn down');
  const [yaw, pitch] = await value('[look.yaw, look.pitch]');
  assert.ok(yaw === 0 && Math.abs(pitch + 0.7) < 1e-9, `view ${yaw}, ${pitch}`);

  const broken = await pressAimed(1);
  await until(`getBlock(${broken.x}, ${broken.y}, ${broken.z}) === 0`, 'the block to break');
  const placed = await pressAimed(3);
  await until(`getBlock(${placed.prev.x}, ${placed.prev.y}, ${placed.prev.z}) === 3`, 'stone to be placed');

  await xdotool('key', 'e');
  await until('pickerOpen && !locked', 'the picker to open and free the pointer');
  await clickElement('#pickerGrid .item[title="planks"]');
  await until('!pickerOpen', 'the picker to close');
  assert.equal(await hud(), 'HP: 20 | Blok: planks | Fly: off');
  assert.deepEqual(await value('[sel, slots[sel], getComputedStyle(picker).display]'), [2, 4, 'none']);

  await xdotool('mousemove', win.x + 200, win.y + 400);
  const planks = await pressAimed(3);
  await until(`getBlock(${planks.prev.x}, ${planks.prev.y}, ${planks.prev.z}) === 4`, 'planks to be placed');

  await h.closeWindow(x);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});
