// The world saved through the real program's slot files, region by region:
// built, the window closed as a user would, the program started again, and
// the world is back. The single world of earlier versions moves onto the
// world list. An edit made just before the program is closed, whatever
// closes it, is saved on the way out; the program killed during saves always
// opens again; a slot file that hangs does not keep the program alive. A
// slot that cannot be read is kept aside; a save the host fails is told and
// lost nothing; a second copy of the program never saves over the first
// one's world.
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

const SAVED = 'Świat zapisany';
const IN_USE = 'Zapis wyłączony: gra jest już otwarta w innym oknie';
let x, config, saves, running;

before(async () => {
  x = await h.startDisplay();
  config = h.tempDir();
  saves = join(config, 'StonefoldLite', 'saves');
});
// A test that failed half-way leaves no program behind for the next one.
async function stopRunning() {
  if (!running) return;
  running.page.close();
  running.host.kill();
  await running.host.exited;
  running = undefined;
}
afterEach(stopRunning);
after(async () => {
  await stopRunning();
  await x?.stop();
  if (config) rmSync(config, { recursive: true, force: true });
});

// A program whose start fails is stopped too: it would hold the saves for
// good, and every later copy would be refused its saves.
async function start(env = {}) {
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config, ...env }, debug: true });
  running = { host, page: { close() {} } };
  await h.findWindow(x);
  running.page = await h.connectInspector(host.inspectorPort);
  await running.page.waitForPage();
  return running;
}

async function close({ host, page }) {
  await h.closeWindow(x);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  page.close();
  running = undefined;
}

const valueOf = (page, expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const until = (page, expr, what) => h.waitFor(() => page.evaluate(expr), what, 30000, 50);
const status = page => valueOf(page, 'document.getElementById("worldStatus").textContent');
const slotFile = name => readFileSync(join(saves, name + '.json'), 'utf8');
// Every slot file by name, the world list and each world's slots.
const slotFiles = () => Object.fromEntries(readdirSync(saves).filter(f => f.endsWith('.json')).map(f => [f, readFileSync(join(saves, f), 'utf8')]));

// The world played last: its list entry, index, and cells as "x,y,z" ->
// block id gathered from its region files.
function storedWorld() {
  const [world] = JSON.parse(slotFile('worlds')).worlds, slot = 'world-' + world.id;
  // A world not saved yet has no index.
  const index = existsSync(join(saves, slot + '.json')) ? JSON.parse(slotFile(slot)) : { regions: [] }, cells = new Map();
  for (const [rx, rz] of index.regions) {
    const stored = JSON.parse(slotFile(`${slot}.r${rx}_${rz}`)), bytes = Buffer.from(stored.data, 'base64');
    for (let at = 0; at < bytes.length; at += 13) {
      cells.set(`${bytes.readInt32LE(at)},${bytes.readInt32LE(at + 4)},${bytes.readInt32LE(at + 8)}`, bytes[at + 12]);
    }
  }
  return { world, slot, index, cells };
}
const storedCells = () => storedWorld().cells;

// With no world yet, Solo makes one of the classic terrain (seed 0).
async function solo(page) {
  await until(page, 'world.size >= 27', 'the start area');
  await page.evaluate('document.getElementById("seed").value = "0"; document.getElementById("btnSolo").click()');
  await until(page, 'getComputedStyle(menu).display === "none" && (savingWorld || window.sfSavesInUse === true)', 'the game to start');
}

test('build, close the window, start again: the world is back from the slot file', async () => {
  const first = await start();
  await solo(first.page);
  await first.page.evaluate('setBlock(8, 20, 8, 8); setBlock(200, 5, 200, 4); setBlock(-20, 40, -33, 5); true');
  await until(first.page, `document.getElementById("worldStatus").textContent === ${JSON.stringify(SAVED)}`, 'the save');
  const stored = storedWorld();
  assert.deepEqual(stored.index.regions.sort(), [[-1, -2], [0, 0], [6, 6]]);
  assert.deepEqual([...stored.cells].sort(), [['-20,40,-33', 5], ['200,5,200', 4], ['8,20,8', 8]]);
  await close(first);

  const second = await start();
  await solo(second.page);
  assert.deepEqual(await valueOf(second.page, '(ensureAround(200, 200), ensureAround(-20, -33), [getBlock(8, 20, 8), getBlock(200, 5, 200), getBlock(-20, 40, -33)])'), [8, 4, 5]);
  await close(second);
});

// The world of earlier versions: its slot file, moved onto the list once.
test('the single world of earlier versions becomes the first world of the list, every cell where it was', async () => {
  rmSync(saves, { recursive: true, force: true });
  mkdirSync(saves, { recursive: true });
  const records = Buffer.alloc(26);
  [[8, 20, 8, 8], [-100, 40, 300, 5]].forEach(([x, y, z, id], i) => {
    records.writeInt32LE(x, 13 * i);
    records.writeInt32LE(y, 13 * i + 4);
    records.writeInt32LE(z, 13 * i + 8);
    records[13 * i + 12] = id;
  });
  const old = JSON.stringify({ format: 'stonefold-world', version: 1, cells: 2, data: records.toString('base64') });
  writeFileSync(join(saves, 'world.json'), old);
  const game = await start();
  await solo(game.page);
  const stored = storedWorld();
  assert.deepEqual([stored.world.name, stored.world.seed], ['Mój świat', 0]);
  assert.deepEqual([...stored.cells].sort(), [['-100,40,300', 5], ['8,20,8', 8]]);
  assert.equal(slotFile('world'), old, 'the old slot file is left as it was');
  assert.deepEqual(await valueOf(game.page, '(ensureAround(-100, 300), [getBlock(8, 20, 8), getBlock(-100, 40, 300)])'), [8, 5]);
  await close(game);
  const again = await start();
  await until(again.page, 'chosenWorld !== null', 'the world list');
  assert.equal(await valueOf(again.page, 'worlds.length'), 1, 'moved once only');
  await close(again);
});

test('a damaged slot file of earlier versions is kept aside and not overwritten', async () => {
  rmSync(saves, { recursive: true, force: true });
  mkdirSync(saves, { recursive: true });
  writeFileSync(join(saves, 'world.json'), '{"format":"stonefold-wor');
  const { host, page } = await start();
  await solo(page);
  const aside = readdirSync(saves).filter(f => f.startsWith('world-unreadable-'));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(join(saves, aside[0]), 'utf8'), '{"format":"stonefold-wor');
  assert.equal(await status(page), `Zapisanego świata nie dało się odczytać. Zachowano go jako „${aside[0].replace(/\.json$/, '')}”, a gra zaczyna się w pustym świecie.`);
  assert.equal(await valueOf(page, 'getBlock(8, 20, 8)'), 3, 'generated terrain only');
  await close({ host, page });
});

// Killed at random moments while saves of edits in many regions are under
// way: every start after opens, and each region holds either its last
// completed save or the save under way.
test('the program killed during saves opens again every time, each region whole', async () => {
  const edit = round => `for (let i = 0; i < 12; i++) for (let y = 60; y < 70; y++) setBlock(-128 + 64 * (i % 4) + ${round}, y, -128 + 64 * Math.floor(i / 4), ${1 + round % 9}); saveWorld(), true`;
  let game = await start();
  await solo(game.page);
  let before = storedCells();
  for (let round = 1; round <= 6; round++) {
    await game.page.evaluate(edit(round));
    await h.sleep(20 * round);
    game.host.kill();
    assert.equal((await game.host.exited).signal, 'SIGKILL');
    game.page.close();
    running = undefined;
    game = await start();
    await solo(game.page);
    assert.doesNotMatch(await status(game.page), /nie dało się/, `round ${round}`);
    const now = storedCells();
    for (let i = 0; i < 12; i++) {
      const cells = [...Array(10).keys()].map(y => `${-128 + 64 * (i % 4) + round},${60 + y},${-128 + 64 * Math.floor(i / 4)}`);
      const saved = cells.map(k => now.get(k)), wanted = 1 + round % 9;
      assert.ok(saved.every(id => id === wanted) || cells.every(k => now.get(k) === before.get(k)), `round ${round}, region ${i}: ${saved}`);
    }
    assert.deepEqual(await valueOf(game.page, '[...changedCells].sort()'), [...now].sort(), 'opened as stored');
    before = now;
  }
  await close(game);
});

test('a save the host fails is told, keeps the world, and the next save writes it', async () => {
  const { host, page } = await start();
  await solo(page);
  // A folder where the region's slot file goes: the host cannot write it.
  const region = join(saves, await valueOf(page, 'worldSlot') + '.r0_0.json');
  rmSync(region, { force: true });
  mkdirSync(region);
  await page.evaluate('setBlock(9, 30, 9, 7); saveWorld(); true');
  await until(page, 'document.getElementById("worldStatus").textContent.startsWith("Nie udało się zapisać świata — kolejna próba za chwilę. Powód: ")', 'the failure told');
  assert.match(await status(page), /\.r0_0\.json/);
  assert.equal(await valueOf(page, 'worldDirty'), true);
  assert.equal(await valueOf(page, 'changedCells.get("9,30,9")'), 7);

  rmSync(region, { recursive: true });
  await until(page, `document.getElementById("worldStatus").textContent === ${JSON.stringify(SAVED)}`, 'the retry');
  assert.equal(storedCells().get('9,30,9'), 7);
  await close({ host, page });
});

// Every way a player or the system ends the program. Each edit is made in
// the air, and the close follows at once: long before the save that the edit
// would have had a few seconds later.
const CLOSES = [
  ['the window manager closing the window', () => h.closeWindow(x)],
  ['Alt+F4', () => h.pressKeys(x, 'alt+F4')],
  // A moment later, so that the answer to this evaluation gets out first.
  ['the page calling window.close()', ({ page }) => page.evaluate('setTimeout(() => window.close(), 300), true')],
  ['SIGTERM', ({ host }) => host.proc.kill('SIGTERM')],
  ['SIGINT', ({ host }) => host.proc.kill('SIGINT')],
];
const closeEdit = i => [30 + i, 45, 30, 1 + i];

describe('an edit made just before the program is closed is saved on the way out', () => {
  for (const [i, [what, closeAs]] of CLOSES.entries()) {
    test(what, async () => {
      const game = await start();
      await solo(game.page);
      const [cx, cy, cz, id] = closeEdit(i);
      await game.page.evaluate(`setBlock(${cx}, ${cy}, ${cz}, ${id}); true`);
      assert.equal(await valueOf(game.page, 'worldDirty'), true, 'not saved before the close');
      await closeAs(game);
      assert.deepEqual(await h.within(game.host.exited, 30000, 'still running'), { code: 0, signal: null }, game.host.stderr());
      game.page.close();
      running = undefined;
      assert.equal(storedCells().get(`${cx},${cy},${cz}`), id);
    });
  }

  test('started again, the world holds every one of those edits', async () => {
    const game = await start();
    await solo(game.page);
    const cells = CLOSES.map((_, i) => closeEdit(i));
    assert.deepEqual(await valueOf(game.page, `${JSON.stringify(cells)}.map(([x, y, z]) => getBlock(x, y, z))`), cells.map(c => c[3]));
    await close(game);
  });
});

// The slot write is stuck (its fsync never returns) when the window is closed:
// the program still ends, at its time limit, and the slot keeps what the last
// save that did finish wrote.
test('a slot file that hangs does not keep the program alive, and the slot keeps its last whole content', { skip: !process.env.HANG_SLOT_SYNC && 'HANG_SLOT_SYNC (the hanging fsync library) not given' }, async () => {
  const mark = join(config, 'hang-now');
  const game = await start({ LD_PRELOAD: process.env.HANG_SLOT_SYNC, HANG_SLOT_SYNC_MARK: mark });
  await solo(game.page);
  await game.page.evaluate('setBlock(5, 50, 5, 2); saveWorld(); true');
  await until(game.page, `document.getElementById("worldStatus").textContent === ${JSON.stringify(SAVED)}`, 'the save before the hang');
  const before = slotFiles();
  writeFileSync(mark, '');
  try {
    await game.page.evaluate('setBlock(6, 50, 6, 3); true');
    await h.closeWindow(x);
    assert.deepEqual(await h.within(game.host.exited, 30000, 'still running'), { code: 0, signal: null });
  } finally {
    unlinkSync(mark);
  }
  game.page.close();
  running = undefined;
  assert.match(game.host.stderr(), /close: a save was still under way at the time limit; the program ends without it\n/);
  assert.deepEqual(slotFiles(), before);
});

test('a second copy on the same saves plays but never saves, and says so; the first copy\'s world stays whole', async () => {
  const first = await start();
  await solo(first.page);
  await first.page.evaluate('setBlock(8, 20, 8, 8); saveWorld(); true');
  await until(first.page, `document.getElementById("worldStatus").textContent === ${JSON.stringify(SAVED)}`, 'the first copy\'s save');
  const firstWorld = slotFiles();

  const second = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  let page;
  try {
    await h.waitFor(async () => (await h.windowIds(x)).length === 2, 'the second window');
    page = await h.connectInspector(second.inspectorPort);
    await page.waitForPage();
    assert.equal(await status(page), IN_USE, 'told from the start');
    await page.evaluate(`sfSave({ ID: 'world', Data: 'overwritten' }).then(r => { window.__refused = r; }), true`);
    assert.deepEqual(await h.waitFor(() => valueOf(page, 'window.__refused'), 'the refused save'), {
      err: `write ${join(saves, 'world.json')}: the saves are in use by another running copy of the program`,
      ok: 'false',
      path: join(saves, 'world.json'),
    });
    await solo(page);
    assert.equal(await valueOf(page, 'getBlock(8, 20, 8)'), 8, 'the first copy\'s world is played');
    await page.evaluate('setBlock(9, 30, 9, 7); saveWorld().then(() => { window.__saveDone = true; }); true');
    await until(page, 'window.__saveDone === true', 'the save to settle');
    assert.equal(await status(page), IN_USE);
    assert.deepEqual(slotFiles(), firstWorld);
    second.proc.kill('SIGTERM');
    assert.deepEqual(await second.exited, { code: 0, signal: null });
  } finally {
    page?.close();
    second.kill();
  }
  assert.deepEqual(slotFiles(), firstWorld, 'closing the second copy saved nothing');
  assert.deepEqual(readdirSync(saves).filter(f => f.startsWith('.slot-')), [], 'not even a temporary file');

  await first.page.evaluate('setBlock(10, 30, 10, 6); true');
  await close(first);
  assert.equal(storedCells().get('10,30,10'), 6, 'the first copy still saves');
});
