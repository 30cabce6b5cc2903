// Worlds in the real program's world databases: the worlds of earlier
// versions (the list, index and region slot files of the version before, or
// the one slot file of the earliest versions) move into databases at the
// first start, their slot files going only once moved, and a world that
// cannot be moved keeps them and is named; a world built in the game lands
// in its database in one save, comes back after the window is closed and
// the program started again, with a picture in the list; each opening keeps
// a backup. Killed at random moments during saves, the program opens again
// every time with the world as a completed save left it. A save the host
// fails is told and lost nothing; an edit made just before the program is
// closed, whatever closes it, is saved on the way out; a save that hangs
// does not keep the program alive; a second copy of the program never
// saves over the first one's world.
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

const FIXTURE = JSON.parse(readFileSync(join(h.SOURCE_DIR, 'tests/page/fixtures/old_slots.json'), 'utf8'));
const SAVED = 'Świat zapisany';
const SAVE_FAILED = 'Nie udało się zapisać świata — kolejna próba za chwilę. ';
const IN_USE = 'Zapis wyłączony: gra jest już otwarta w innym oknie';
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
const oldSlots = () => Object.fromEntries(Object.entries(FIXTURE.list).filter(([k]) => k.startsWith('stonefold-slot:')));

// The program on this test's saves, its world list read.
async function start(env = {}) {
  running = { host: await h.launchHost({ x, env: { XDG_CONFIG_HOME: config, ...env }, debug: true }), page: { close() {} } };
  await h.findWindow(x);
  await pageOf(running);
  return running;
}
async function pageOf(program) {
  const page = program.page = await h.connectInspector(program.host.inspectorPort);
  await page.waitForPage();
  await until(page, 'typeof worldsReady === "object"', 'the page');
  await page.evaluate('worldsReady.then(() => { window.__ready = true; }), true');
  await until(page, 'window.__ready === true', 'the world list');
  return page;
}

// Ended by closeAs (the window closed as a player closes it, by default):
// the program ends well.
async function close(program, closeAs = () => h.closeWindow(x)) {
  if (running === program) running = undefined;
  await closeAs(program);
  assert.deepEqual(await h.within(program.host.exited, 30000, 'still running'), { code: 0, signal: null }, program.host.stderr());
  program.page.close();
}

const valueOf = (page, expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
const until = (page, expr, what, ms = 30000) => h.waitFor(() => page.evaluate(expr), what, ms, 50);
const untilStatus = (page, text, what) => until(page, `document.getElementById("worldStatus").textContent === ${JSON.stringify(text)}`, what);
// Runs an async expression in the page and answers its value.
async function awaited(page, expr) {
  await page.evaluate(`window.__done = undefined; (async () => (${expr}))().then(v => { window.__done = { v: v ?? null }; }, e => { window.__done = { e: String(e) }; }), true`);
  await until(page, 'window.__done !== undefined', expr);
  const done = await valueOf(page, 'window.__done');
  if (done.e) throw new Error(done.e);
  return done.v;
}

// Solo: the chosen world, or with none yet a new one of the classic
// terrain (seed 0); the game starts once the world is open.
async function solo(page) {
  await page.evaluate('document.getElementById("seed").value = "0"; document.getElementById("btnSolo").click(), true');
  await until(page, 'getComputedStyle(menu).display === "none" && (savingWorld || window.sfSavesInUse === true)', 'the game to start');
}

const databasePath = id => join(saves, 'worlds', id + '.sqlite3');
const sql = (id, query) => execFileSync('sqlite3', ['-readonly', databasePath(id), query], { encoding: 'utf8' }).trim();
// 13-byte records as "x,y,z" -> block.
function cellsOf(bytes, cells = {}) {
  for (let at = 0; at < bytes.length; at += 13) cells[`${bytes.readInt32LE(at)},${bytes.readInt32LE(at + 4)},${bytes.readInt32LE(at + 8)}`] = bytes[at + 12];
  return cells;
}
// A world database's cells, read with SQLite's own shell.
function databaseCells(id) {
  const cells = {};
  for (const line of sql(id, 'SELECT hex(cells) FROM regions').split('\n').filter(Boolean)) cellsOf(Buffer.from(line, 'hex'), cells);
  return cells;
}
const slotFiles = () => readdirSync(saves).filter(f => f.endsWith('.json') && f.startsWith('world'));
const fileTexts = names => Object.fromEntries(names.map(f => [f, readFileSync(join(saves, f), 'utf8')]));

// Another program holding the world's database for writing (SQLite's own
// shell in a write transaction) until release() is awaited.
async function holdForWriting(id) {
  const shell = spawn('sqlite3', [databasePath(id)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise(r => shell.once('exit', r));
  shell.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  if (!(await h.within(new Promise(r => shell.stdout.once('data', r)), 10000))) throw new Error('the shell did not take the lock');
  return { release: () => (shell.stdin.end('ROLLBACK;\n'), exited) };
}

describe('worlds of earlier versions', () => {
  // The single world's one slot holds the cells of the first listed world.
  const single = cellsOf(Buffer.from(JSON.parse(FIXTURE.single).data, 'base64'));
  const MOVES = [
    ['the worlds of the version before (a list, indexes and region slot files)', oldSlots(),
      FIXTURE.worlds.map(w => ({ name: w.name, seed: Number(w.seed), cells: Object.fromEntries(w.cells.map(([cx, cy, cz, b]) => [`${cx},${cy},${cz}`, b])) }))],
    ['the one world of the earliest versions (world.json)', { world: FIXTURE.single }, [{ id: 'world', name: 'Mój świat', seed: 0, cells: single }]],
  ];
  for (const [what, slots, expected] of MOVES) {
    test(`${what}: moved into databases, cell for cell, once, and their slot files gone`, async () => {
      freshSaves(slots);
      let { page } = await start();
      const listed = await valueOf(page, 'worlds.map(w => [w.id, w.name, w.seed])');
      assert.equal(listed.length, expected.length);
      for (const w of expected) {
        const entry = listed.find(([, name]) => name === w.name);
        assert.ok(entry, `${w.name} listed`);
        if (w.id) assert.equal(entry[0], w.id);
        assert.equal(entry[2], w.seed);
        assert.deepEqual(databaseCells(entry[0]), w.cells);
        assert.equal(sql(entry[0], "SELECT value FROM meta WHERE key = 'name'"), w.name);
      }
      assert.deepEqual(slotFiles(), [], 'no slot file of a world is left');
      assert.deepEqual(await valueOf(page, 'worldNotes.filter(n => n.includes("przenieść"))'), []);
      await close(running);
      ({ page } = await start());
      assert.deepEqual(await valueOf(page, 'worlds.map(w => [w.id, w.name, w.seed])').then(l => l.sort()), listed.sort(), 'moved once only');
      await close(running);
    });
  }

  // Slot files that cannot be read: each world in them is named in the
  // menu, its files are never overwritten nor removed (not even once the
  // game has been played and saved), and the next start tries again.
  const UNMOVABLE = [
    ['a listed world with a region slot cut short', () => {
      const slots = oldSlots();
      const broken = JSON.parse(slots['stonefold-slot:worlds']).worlds.find(w => w.name === FIXTURE.worlds[0].name);
      const region = Object.keys(slots).find(k => k.startsWith(`stonefold-slot:world-${broken.id}.r`));
      slots[region] = slots[region].slice(0, 30);
      return { slots, kept: f => f.includes(broken.id) || f === 'worlds.json', named: broken.name, left: [FIXTURE.worlds[1].name] };
    }],
    ['the one world of the earliest versions cut short', () =>
      ({ slots: { world: '{"format":"stonefold-wor' }, kept: f => f === 'world.json', named: 'Mój świat', left: [] })],
  ];
  for (const [what, damage] of UNMOVABLE) {
    test(`${what}: the world is named in the menu, and its slot files stay untouched`, async () => {
      const { slots, kept, named, left } = damage();
      freshSaves(slots);
      const before = fileTexts(slotFiles().filter(kept));
      assert.ok(Object.keys(before).length > 0);
      for (let round = 1; round <= 2; round++) {
        const { page } = await start();
        const notes = await valueOf(page, 'document.getElementById("worldNotes").textContent');
        assert.match(notes, new RegExp(`Świata „${named}” nie dało się przenieść`), `start ${round}`);
        if (round === 1) assert.deepEqual(await valueOf(page, 'worlds.map(w => w.name)'), left);
        await solo(page);
        await page.evaluate('setBlock(8, 20, 8, 8); true');
        assert.equal(await awaited(page, 'saveWorld()'), null);
        assert.ok(existsSync(databasePath(await valueOf(page, 'worldId'))), 'the game played is saved');
        assert.deepEqual(fileTexts(Object.keys(before).filter(f => existsSync(join(saves, f)))), before, `start ${round}: untouched`);
        await close(running);
      }
    });
  }
});

describe('the world databases', () => {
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
    const id = await valueOf(page, 'worldId');
    assert.deepEqual(databaseCells(id), Object.fromEntries(edits.map(([a, b, c, d]) => [`${a},${b},${c}`, d])));
    // Each cell in the row of its own region of 32 by 32 columns.
    assert.equal(sql(id, "SELECT group_concat(rx || ',' || rz, ' ') FROM (SELECT rx, rz FROM regions ORDER BY rx, rz)"), '-1,-2 0,0 0,1 6,6');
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
    const id = await valueOf(page, 'worldId');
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

  // Another program holds the database for writing: SQLite's own lock, which
  // the program meets however it has the database open.
  test('a save the host fails is told, keeps the world, and the next save writes it', async () => {
    freshSaves();
    const { page } = await start();
    await solo(page);
    const id = await valueOf(page, 'worldId');
    assert.equal(await awaited(page, '(setBlock(8, 20, 8, 8), saveWorld())'), null);
    const holder = await holdForWriting(id);
    try {
      await page.evaluate('setBlock(9, 30, 9, 7); saveWorld(); true');
      await until(page, `document.getElementById("worldStatus").textContent.startsWith(${JSON.stringify(SAVE_FAILED)})`, 'the failure told');
      assert.match(await valueOf(page, 'document.getElementById("worldStatus").textContent'), /locked/);
      assert.equal(await valueOf(page, 'worldDirty'), true);
      assert.equal(await valueOf(page, 'changedCells.get("9,30,9")'), 7);
      assert.deepEqual(databaseCells(id), { '8,20,8': 8 });
    } finally {
      await holder.release();
    }
    await untilStatus(page, SAVED, 'the retry');
    assert.deepEqual(databaseCells(id), { '8,20,8': 8, '9,30,9': 7 });
    await close(running);
  });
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
  before(() => freshSaves());
  let id;
  for (const [i, [what, closeAs]] of CLOSES.entries()) {
    test(what, async () => {
      const game = await start();
      await solo(game.page);
      id ??= await valueOf(game.page, 'worldId');
      assert.equal(await valueOf(game.page, 'worldId'), id, 'the one world of these saves');
      const [cx, cy, cz, block] = closeEdit(i);
      await game.page.evaluate(`setBlock(${cx}, ${cy}, ${cz}, ${block}); true`);
      assert.equal(await valueOf(game.page, 'worldDirty'), true, 'not saved before the close');
      await close(game, closeAs);
      assert.equal(databaseCells(id)[`${cx},${cy},${cz}`], block);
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

// The save's sync is stuck (SQLite's fdatasync never returns) when the
// window is closed: the program still ends, at its time limit, and its
// world database opens whole, holding a whole save.
test('a save that hangs does not keep the program alive, and the database keeps a whole save', { skip: !process.env.HANG_SAVES_SYNC && 'HANG_SAVES_SYNC (the hanging sync library) not given' }, async () => {
  freshSaves();
  const mark = join(config, 'hang-now');
  const game = await start({ LD_PRELOAD: process.env.HANG_SAVES_SYNC, HANG_SAVES_SYNC_MARK: mark });
  await solo(game.page);
  const id = await valueOf(game.page, 'worldId');
  assert.equal(await awaited(game.page, '(setBlock(5, 50, 5, 2), saveWorld())'), null);
  const saved = databaseCells(id);
  // The save cut short: cells in six regions.
  const hung = Object.fromEntries(Array.from({ length: 6 }, (_, i) => [`${-96 + 64 * i},50,6`, 3]));
  writeFileSync(mark, '');
  try {
    await game.page.evaluate(`${JSON.stringify(Object.keys(hung))}.forEach(k => setBlock(...k.split(',').map(Number), 3)), true`);
    await close(game);
  } finally {
    unlinkSync(mark);
  }
  assert.match(game.host.stderr(), /close: a save was still under way at the time limit; the program ends without it\n/);
  assert.equal(sql(id, 'PRAGMA integrity_check'), 'ok');
  // SQLite had written the save before its sync: it may be there, whole.
  const after = databaseCells(id);
  assert.ok([saved, { ...saved, ...hung }].some(whole => JSON.stringify(Object.entries(after).sort()) === JSON.stringify(Object.entries(whole).sort())),
    `the last completed save or the one cut short, whole: ${JSON.stringify(after)}`);
  const again = await start();
  await solo(again.page);
  assert.deepEqual(Object.fromEntries(await valueOf(again.page, '[...changedCells]')), after, 'opened as stored');
  await close(again);
});

test('a second copy on the same saves plays but never saves, and says so; the first copy\'s world stays whole', async () => {
  freshSaves();
  const first = await start();
  await solo(first.page);
  const id = await valueOf(first.page, 'worldId');
  assert.equal(await awaited(first.page, '(setBlock(8, 20, 8, 8), saveWorld())'), null);
  // Every file of the saves but SQLite's shared index of the open
  // database, which readers write too.
  const savesFiles = () => Object.fromEntries(readdirSync(saves, { recursive: true }).filter(f => !f.endsWith('-shm') && statSync(join(saves, f)).isFile())
    .map(f => [f, readFileSync(join(saves, f)).toString('base64')]));
  const firstWorld = savesFiles();

  const second = { host: await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true }), page: { close() {} } };
  try {
    await h.waitFor(async () => (await h.windowIds(x)).length === 2, 'the second window');
    const page = await pageOf(second);
    assert.equal(await valueOf(page, 'document.getElementById("worldStatus").textContent'), IN_USE, 'told from the start');
    await page.evaluate(`sfWorldSave({ ID: ${JSON.stringify(id)}, Meta: { name: 'overwritten' } }).then(r => { window.__refused = r; }), true`);
    assert.deepEqual(await h.waitFor(() => valueOf(page, 'window.__refused'), 'the refused save'), {
      code: 'in-use',
      err: `save ${databasePath(id)}: the saves are in use by another running copy of the program`,
      ok: 'false',
      path: databasePath(id),
    });
    await solo(page);
    assert.equal(await valueOf(page, 'worldId'), id);
    assert.equal(await valueOf(page, 'getBlock(8, 20, 8)'), 8, 'the first copy\'s world is played');
    await page.evaluate('setBlock(9, 30, 9, 7); true');
    assert.equal(await awaited(page, 'saveWorld()'), null);
    assert.equal(await valueOf(page, 'document.getElementById("worldStatus").textContent'), IN_USE);
    assert.deepEqual(savesFiles(), firstWorld);
    await close(second, ({ host }) => host.proc.kill('SIGTERM'));
  } finally {
    second.page.close();
    second.host.kill();
  }
  assert.deepEqual(savesFiles(), firstWorld, 'closing the second copy saved nothing, not even a journal');

  await first.page.evaluate('setBlock(10, 30, 10, 6); true');
  await close(first);
  assert.deepEqual(databaseCells(id), { '8,20,8': 8, '10,30,10': 6 }, 'the first copy still saves');
});
