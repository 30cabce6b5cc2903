// Worlds in the real program's world databases: the worlds of the version
// before (its list, index and region slot files, as that version's page
// wrote them) move into databases at the first start, their slot files
// going only once moved; a world built in the game lands in its database in
// one save, comes back after the window is closed and the program started
// again, with a picture in the list; each opening keeps a backup. Killed
// at random moments during saves, the program opens again every time with
// the world as a completed save left it.
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

const FIXTURE = JSON.parse(readFileSync(join(h.SOURCE_DIR, 'tests/page/fixtures/old_slots.json'), 'utf8'));
let x, config, saves, running;

before(async () => { x = await h.startDisplay(); });
// The program of a test that failed half-way is stopped before the next.
async function stopProgram() {
  const program = running;
  running = undefined;
  program?.page.close();
  program?.host.kill();
  await program?.host.exited;
}
afterEach(stopProgram);
after(async () => {
  await stopProgram();
  await x?.stop();
  rmSync(config ?? '/nonexistent', { recursive: true, force: true });
});

function freshSaves(slots = {}) {
  if (config) rmSync(config, { recursive: true, force: true });
  config = h.tempDir();
  saves = join(config, 'StonefoldLite', 'saves');
  mkdirSync(saves, { recursive: true });
  for (const [k, v] of Object.entries(slots)) writeFileSync(join(saves, k.replace(/^stonefold-slot:/, '') + '.json'), v);
}

// The program on this test's saves, its world list read.
async function start() {
  running = { host: await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true }), page: { close() {} } };
  await h.findWindow(x);
  const page = running.page = await h.connectInspector(running.host.inspectorPort);
  await page.waitForPage();
  await until(page, 'typeof worldsReady === "object"', 'the page');
  await page.evaluate('worldsReady.then(() => { window.__ready = true; }), true');
  await until(page, 'window.__ready === true', 'the world list');
  return running;
}

// Closed as a player closes the window: the program ends well.
async function close(program) {
  running = undefined;
  await h.closeWindow(x);
  assert.deepEqual(await program.host.exited, { code: 0, signal: null });
  program.page.close();
}

const valueOf = (page, expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const until = (page, expr, what, ms = 30000) => h.waitFor(() => page.evaluate(expr), what, ms, 50);
// Runs an async expression in the page and answers its value.
async function awaited(page, expr) {
  await page.evaluate(`window.__done = undefined; (async () => (${expr}))().then(v => { window.__done = { v: v ?? null }; }, e => { window.__done = { e: String(e) }; }), true`);
  await until(page, 'window.__done !== undefined', expr);
  const done = await valueOf(page, 'window.__done');
  if (done.e) throw new Error(done.e);
  return done.v;
}

const sql = (id, query) => execFileSync('sqlite3', ['-readonly', join(saves, 'worlds', id + '.sqlite3'), query], { encoding: 'utf8' }).trim();
// A world database's cells, "x,y,z" -> block, read with SQLite's own shell.
function databaseCells(id) {
  const cells = {};
  for (const line of sql(id, "SELECT hex(cells) FROM regions").split('\n').filter(Boolean)) {
    const bytes = Buffer.from(line, 'hex');
    for (let at = 0; at < bytes.length; at += 13) cells[`${bytes.readInt32LE(at)},${bytes.readInt32LE(at + 4)},${bytes.readInt32LE(at + 8)}`] = bytes[at + 12];
  }
  return cells;
}
const slotFiles = () => readdirSync(saves).filter(f => f.endsWith('.json') && f.startsWith('world'));

describe('the world databases', () => {
  test('the worlds of the version before move into databases, cell for cell, and their slot files go', async () => {
    freshSaves(Object.fromEntries(Object.entries(FIXTURE.list).filter(([k]) => k.startsWith('stonefold-slot:'))));
    const { page } = await start();
    const listed = await valueOf(page, 'worlds.map(w => [w.id, w.name, w.seed])');
    for (const w of FIXTURE.worlds) {
      const entry = listed.find(([, name]) => name === w.name);
      assert.ok(entry, `${w.name} listed`);
      assert.equal(entry[2], Number(w.seed));
      assert.deepEqual(databaseCells(entry[0]), Object.fromEntries(w.cells.map(([cx, cy, cz, b]) => [`${cx},${cy},${cz}`, b])));
      assert.equal(sql(entry[0], "SELECT value FROM meta WHERE key = 'name'"), w.name);
    }
    assert.deepEqual(slotFiles(), [], 'no slot file of a world is left');
    assert.deepEqual(await valueOf(page, 'worldNotes.filter(n => n.includes("przenieść"))'), []);
    await close(running);
  });

  test('a world that cannot be moved keeps its slot files and is named in the menu', async () => {
    const slots = Object.fromEntries(Object.entries(FIXTURE.list).filter(([k]) => k.startsWith('stonefold-slot:')));
    const broken = JSON.parse(slots['stonefold-slot:worlds']).worlds.find(w => w.name === FIXTURE.worlds[0].name);
    const region = Object.keys(slots).find(k => k.startsWith(`stonefold-slot:world-${broken.id}.r`));
    slots[region] = slots[region].slice(0, 30);
    freshSaves(slots);
    const before = Object.fromEntries(slotFiles().filter(f => f.includes(broken.id) || f === 'worlds.json').map(f => [f, readFileSync(join(saves, f), 'utf8')]));
    const { page } = await start();
    const notes = await valueOf(page, 'document.getElementById("worldNotes").textContent');
    assert.match(notes, new RegExp(`Świata „${broken.name}” nie dało się przenieść`));
    for (const [f, text] of Object.entries(before)) assert.equal(readFileSync(join(saves, f), 'utf8'), text, `${f} untouched`);
    assert.deepEqual(await valueOf(page, 'worlds.map(w => w.name)'), [FIXTURE.worlds[1].name]);
    await close(running);
  });

  test('built, saved in one save, the window closed: the database holds the world, and it comes back with its picture and a backup', async () => {
    freshSaves();
    let { page } = await start();
    await page.evaluate('document.getElementById("worldName").value = "Baza"; document.getElementById("seed").value = "77"; document.getElementById("btnNewWorld").click(), true');
    await page.evaluate('document.getElementById("btnSolo").click(), true');
    await until(page, 'savingWorld === true', 'Solo');
    // Every save goes to the database in one call.
    await page.evaluate('window.__saves = 0; { const save = window.sfWorldSave; window.sfWorldSave = a => { window.__saves++; return save(a); }; } true');
    const edits = [[8, 20, 8, 8], [-20, 40, -33, 5], [200, 5, 200, 4], [31, 60, 32, 7]];
    assert.equal(await awaited(page, `(${JSON.stringify(edits)}.forEach(([a, b, c, d]) => setBlock(a, b, c, d)), saveWorld())`), null);
    assert.equal(await valueOf(page, '__saves'), 1);
    const id = await valueOf(page, 'chosenWorld.id');
    assert.deepEqual(databaseCells(id), Object.fromEntries(edits.map(([a, b, c, d]) => [`${a},${b},${c}`, d])));
    assert.equal(sql(id, "SELECT value FROM meta WHERE key = 'seed'"), '77');
    await close(running);

    assert.match(sql(id, "SELECT substr(value, 1, 23) FROM meta WHERE key = 'picture'"), /^data:image\/jpeg;base64,/);
    ({ page } = await start());
    assert.match(await valueOf(page, 'document.querySelector("#worldList li img")?.src ?? ""'), /^data:image\/jpeg;base64,/);
    await page.evaluate('document.getElementById("btnSolo").click(), true');
    await until(page, 'savingWorld === true', 'Solo');
    const got = await valueOf(page, `${JSON.stringify(edits)}.map(([a, b, c]) => (ensureAround(a, c), getBlock(a, b, c)))`);
    assert.deepEqual(got, edits.map(e => e[3]));
    assert.match(await awaited(page, 'lastBackup'), /^\d{8}-\d{6}-\d{3}$/);
    assert.equal(readdirSync(join(saves, 'backups', id)).filter(f => f.endsWith('.sqlite3')).length, 1);
    await close(running);
  });

  test('killed at random moments during saves, the program opens every time with a completed save', async () => {
    freshSaves();
    let { page } = await start();
    await page.evaluate('document.getElementById("btnSolo").click(), true');
    await until(page, 'savingWorld === true', 'Solo');
    const id = await valueOf(page, 'chosenWorld.id');
    await close(running);
    for (let round = 0; round < 5; round++) {
      ({ page } = await start());
      await page.evaluate('document.getElementById("btnSolo").click(), true');
      await until(page, 'savingWorld === true', 'Solo');
      // Saves of 20 regions one after another, each giving all 20 cells a
      // new block (only between saves, so that each save is of one state);
      // killed at a random moment among them.
      await page.evaluate(`setInterval(() => { if (saveInFlight) return; window.__n = ((window.__n ?? 0) + 1) % 9; for (let i = 0; i < 20; i++) setBlock(-64 + 32 * (i % 5), 75, -64 + 32 * Math.floor(i / 5), 1 + window.__n); saveWorld(); }, 2), true`);
      await h.sleep(300 + Math.floor(Math.random() * 700));
      running.host.kill('SIGKILL');
      await running.host.exited;
      running.page.close();
      running = undefined;
      // All 20 cells of a completed save carry the same block.
      const cells = databaseCells(id);
      const blocks = new Set(Array.from({ length: 20 }, (_, i) => cells[`${-64 + 32 * (i % 5)},75,${-64 + 32 * Math.floor(i / 5)}`]));
      assert.equal(blocks.size, 1, `round ${round}: one completed save, not parts of two (${[...blocks]})`);
      assert.ok(!blocks.has(undefined), `round ${round}: the saves landed`);
    }
    ({ page } = await start());
    await page.evaluate('document.getElementById("btnSolo").click(), true');
    await until(page, 'savingWorld === true', 'the world to open after the kills');
    await close(running);
  });
});
