// The world saved through the real program's slot file: built, the window
// closed as a user would, the program started again, and the world is back.
// A slot that cannot be read is kept aside; a save the host fails is told and
// lost nothing.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

const SAVED = 'Świat zapisany';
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

async function start() {
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  await h.findWindow(x);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  running = { host, page };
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
const status = page => valueOf(page, 'worldStatusLine.textContent');
const worldFile = () => readFileSync(join(saves, 'world.json'), 'utf8');

async function solo(page) {
  await until(page, 'world.size >= 27', 'the start area');
  await page.evaluate('document.getElementById("btnSolo").click()');
  await until(page, 'getComputedStyle(menu).display === "none"', 'the game to start');
}

test('build, close the window, start again: the world is back from the slot file', async () => {
  const first = await start();
  await solo(first.page);
  await first.page.evaluate('setBlock(8, 20, 8, 8); setBlock(200, 5, 200, 4); setBlock(-20, 40, -33, 5); true');
  await until(first.page, `worldStatusLine.textContent === ${JSON.stringify(SAVED)}`, 'the save');
  const stored = JSON.parse(worldFile());
  assert.deepEqual([stored.format, stored.version, stored.cells], ['stonefold-world', 1, 3]);
  await close(first);

  const second = await start();
  await solo(second.page);
  assert.deepEqual(await valueOf(second.page, '(ensureAround(200, 200), [getBlock(8, 20, 8), getBlock(200, 5, 200), getBlock(-20, 40, -33)])'), [8, 4, 5]);
  await close(second);
});

test('a damaged slot file is kept aside and not overwritten', async () => {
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

test('a save the host fails is told, keeps the world, and the next save writes it', async () => {
  const { host, page } = await start();
  await solo(page);
  // A folder where the slot file goes: the host cannot write it.
  rmSync(join(saves, 'world.json'));
  mkdirSync(join(saves, 'world.json'));
  await page.evaluate('setBlock(9, 30, 9, 7); saveWorld(); true');
  await until(page, 'worldStatusLine.textContent.startsWith("Nie udało się zapisać świata — kolejna próba za chwilę. Powód: ")', 'the failure told');
  assert.match(await status(page), /world\.json/);
  assert.deepEqual(await valueOf(page, '[worldDirty, [...changedCells]]'), [true, [['9,30,9', 7]]]);

  rmSync(join(saves, 'world.json'), { recursive: true });
  await until(page, `worldStatusLine.textContent === ${JSON.stringify(SAVED)}`, 'the retry');
  assert.equal(JSON.parse(worldFile()).cells, 1);
  await close({ host, page });
});
