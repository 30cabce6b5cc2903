// The page's sfSave and sfLoad through the real web-view bridge of the real
// program under a virtual display, driven from script in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import * as h from './harness.mjs';

let x, host, page, config, saves;

before(async () => {
  x = await h.startDisplay();
  config = h.tempDir();
  saves = join(config, 'StonefoldLite', 'saves');
  // What a save cut short by a crash leaves behind, and a slot named alike.
  mkdirSync(saves, { recursive: true });
  writeFileSync(join(saves, '.slot-a1B2c3'), 'cut short');
  writeFileSync(join(saves, '.slot-a1B2c3.json'), 'a slot');
  host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  await h.findWindow(x);
  page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
});

after(async () => {
  page?.close();
  host?.kill();
  await x?.stop();
  if (config) rmSync(config, { recursive: true, force: true });
});

let nextCall = 0;

// Runs calls, a page expression giving a promise, in the page on (the main
// program's by default) and answers how it settled: { resolved, value, kind }
// where kind tells a plain text from an Error.
async function settle(calls, on = page) {
  const slot = `__settled${nextCall++}`;
  await on.evaluate(`(() => {
    const kind = (v) => (v instanceof Error ? 'Error' : typeof v);
    Promise.resolve(${calls}).then(
      (v) => { window.${slot} = { resolved: true, value: v, kind: kind(v) }; },
      (e) => { window.${slot} = { resolved: false, value: e instanceof Error ? String(e) : e, kind: kind(e) }; });
  })()`);
  return h.waitFor(() => on.evaluate(`window.${slot}`), `the outcome of ${calls}`, 30000, 50);
}

const slotPath = (name) => join(saves, name);
const resolvedWith = async (calls, on = page) => {
  const outcome = await settle(calls, on);
  assert.equal(outcome.resolved, true, `${calls} rejected with ${JSON.stringify(outcome.value)}`);
  return outcome.value;
};

test('temporary files left by a crash are swept at start', () => {
  assert.equal(existsSync(join(saves, '.slot-a1B2c3')), false);
  assert.equal(readFileSync(join(saves, '.slot-a1B2c3.json'), 'utf8'), 'a slot');
});

test('saving world1 writes exactly the bytes of Data, and loading it gives them back', async () => {
  const saved = await resolvedWith(`sfSave({ ID: 'world1', Data: 'abc' })`);
  assert.deepEqual(saved, { ok: 'true', path: slotPath('world1.json') });
  assert.deepEqual(Object.keys(saved), ['ok', 'path']);
  assert.deepEqual(readFileSync(slotPath('world1.json')), Buffer.from('abc'));
  assert.equal(statSync(slotPath('world1.json')).mode & 0o777, 0o644);

  const loaded = await resolvedWith(`sfLoad({ ID: 'world1' })`);
  assert.deepEqual(loaded, { data: 'abc', ok: 'true', path: slotPath('world1.json') });
  assert.deepEqual(Object.keys(loaded), ['data', 'ok', 'path'], 'members in alphabetical order');
});

test('an empty, null or undefined argument saves the default slot', async () => {
  for (const [call, content] of [
    [`sfSave({ ID: '', Data: 'empty id' })`, 'empty id'],
    [`sfSave({ id: 'default', data: 'spelt id and data', extra: [1, 2] })`, 'spelt id and data'],
    [`sfSave(null)`, ''],
    [`sfSave({ Data: 'no id' })`, 'no id'],
    [`sfSave(undefined)`, ''],
  ]) {
    assert.deepEqual(await resolvedWith(call), { ok: 'true', path: slotPath('default.json') }, call);
    assert.equal(readFileSync(slotPath('default.json'), 'utf8'), content, call);
  }
});

test('any text comes back unchanged, and a lone surrogate is stored as U+FFFD', async () => {
  const texts = [
    'zażółć gęślą jaźń ZAŻÓŁĆ GĘŚLĄ JAŹŃ',
    'emoji 😀 CJK 漢字 € \u0085\u009f\u00a0',
    'quotes " \' backslash \\ \\u0041 newline \n tab \t nul \u0000 del \u007f',
    '</script><script>window.__injected = 1</script> ${x} \u2028\u2029',
    '{not json',
  ];
  for (const [i, text] of texts.entries()) {
    const loaded = await resolvedWith(`sfSave({ ID: 't${i}', Data: ${JSON.stringify(text)} }).then(() => sfLoad({ ID: 't${i}' }))`);
    assert.equal(loaded.data, text);
    assert.deepEqual(readFileSync(slotPath(`t${i}.json`)), Buffer.from(text, 'utf8'));
  }
  assert.equal(await page.evaluate('window.__injected'), undefined);

  const loaded = await resolvedWith(`sfSave({ ID: 'lone', Data: 'a\\ud800b' }).then(() => sfLoad({ ID: 'lone' }))`);
  assert.equal(loaded.data, 'a\ufffdb');
  assert.deepEqual(readFileSync(slotPath('lone.json')), Buffer.from([0x61, 0xef, 0xbf, 0xbd, 0x62]));
});

test('bytes that are not valid UTF-8 load as one U+FFFD each', async () => {
  writeFileSync(slotPath('bytes.json'), Buffer.from([0x61, 0xff, 0x62, 0xe2, 0x82, 0x63, 0xc0, 0xaf, 0xc4, 0x85]));
  const loaded = await resolvedWith(`sfLoad({ ID: 'bytes' })`);
  assert.equal(loaded.data, 'a\ufffdb\ufffd\ufffdc\ufffd\ufffdą');
});

test('calls that cannot be carried out reject with a plain text and touch nothing', async () => {
  const before = readdirSync(saves).sort();
  const cases = [
    [`sfSave()`, 'function arguments mismatch'],
    [`sfSave({ ID: 'a' }, { ID: 'b' })`, 'function arguments mismatch'],
    [`sfLoad()`, 'function arguments mismatch'],
    [`sfLoad({ ID: 'a' }, 2)`, 'function arguments mismatch'],
    [`sfSave({ ID: 5, Data: 'x' })`, 'SaveArgs.ID: expected a string or null, got a number'],
    [`sfSave({ ID: 'obj', Data: { a: 1 } })`, 'SaveArgs.Data: expected a string or null, got an object'],
    [`sfSave('world1')`, 'SaveArgs: expected an object or null, got a string'],
    [`sfLoad([{ ID: 'world1' }])`, 'LoadArgs: expected an object or null, got an array'],
    [`sfSave({ ID: 'a/b', Data: 'x' })`, /^invalid slot identifier "a\/b"/],
    [`sfSave({ ID: '..', Data: 'x' })`, /^invalid slot identifier "\.\."/],
    [`sfLoad({ ID: 'c:x' })`, /^invalid slot identifier "c:x"/],
    [`sfLoad({ ID: 'a\\\\b' })`, /^invalid slot identifier "a\\b"/],
    [`sfSave({ ID: 'a\\u0000b', Data: 'x' })`, /^invalid slot identifier "a\u0000b"/],
  ];
  for (const [call, text] of cases) {
    const outcome = await settle(call);
    assert.equal(outcome.resolved, false, call);
    assert.equal(outcome.kind, 'string', `${call} rejects with a plain text`);
    if (typeof text === 'string') assert.equal(outcome.value, text, call);
    else assert.match(outcome.value, text, call);
  }
  assert.deepEqual(readdirSync(saves).sort(), before, 'no file made');
  assert.deepEqual(readdirSync(config), ['StonefoldLite'], 'no folder made');
});

test('calls are answered in order: a load made at once after a save sees the saved content', async () => {
  const loads = await resolvedWith(`Promise.all([
    sfSave({ ID: 'order', Data: 'first' }),
    sfLoad({ ID: 'order' }),
    sfSave({ ID: 'order', Data: 'second' }),
    sfLoad({ ID: 'order' }),
  ]).then((r) => [r[1].data, r[3].data])`);
  assert.deepEqual(loads, ['first', 'second']);
  assert.equal(readFileSync(slotPath('order.json'), 'utf8'), 'second');
  assert.equal(await page.evaluate(`(() => { let s = false; sfLoad({ ID: 'order' }).then(() => (s = true)); return s; })()`), false,
    'a promise never settles during the call');
});

test('calls of every kind settle in call order while the file work runs off the UI thread', async () => {
  // Large saves keep the file work busy while the quick calls behind them,
  // rejections included, wait their turn.
  const order = await resolvedWith(`(() => {
    const big = (c) => c.repeat(8 << 20);
    const calls = [
      () => sfSave({ ID: 'mix', Data: big('a') }),
      () => sfLoad({ ID: 'mix' }).then((r) => r.data.length + r.data[0]),
      () => sfSave({ ID: 5 }),
      () => sfSave({ ID: 'mix', Data: 'small' }),
      () => sfLoad(),
      () => sfLoad({ ID: 'mix' }).then((r) => r.data),
      () => sfSave({ ID: 'mix', Data: big('b') }),
      () => sfLoad({ ID: '..' }),
      () => sfLoad({ ID: 'mix' }).then((r) => r.data.length + r.data[0]),
    ];
    const settled = [];
    return Promise.all(calls.map((call, i) => call().then(
      (v) => settled.push([i, typeof v === 'object' ? v.ok : v]),
      (e) => settled.push([i, 'rejected: ' + e])))).then(() => settled);
  })()`);
  assert.deepEqual(order, [
    [0, 'true'],
    [1, `${8 << 20}a`],
    [2, 'rejected: SaveArgs.ID: expected a string or null, got a number'],
    [3, 'true'],
    [4, 'rejected: function arguments mismatch'],
    [5, 'small'],
    [6, 'true'],
    [7, 'rejected: invalid slot identifier "..": it may not hold "/", "\\", ":" or NUL, nor be "." or ".."'],
    [8, `${8 << 20}b`],
  ]);
});

test('a FIFO named like a slot gets an error, and the calls after it are answered', async () => {
  execFileSync('mkfifo', [slotPath('fifo.json')]);
  const loaded = await resolvedWith(`sfLoad({ ID: 'fifo' })`);
  assert.deepEqual(loaded, { err: `read ${slotPath('fifo.json')}: not a regular file`, ok: 'false', path: slotPath('fifo.json') });
  assert.equal((await resolvedWith(`sfSave({ ID: 'after-fifo', Data: 'x' })`)).ok, 'true');
  rmSync(slotPath('fifo.json'));
});

test('file failures resolve with ok "false", path and err; a blocked saves directory rejects', async () => {
  const missing = await resolvedWith(`sfLoad({ ID: 'never-saved' })`);
  assert.deepEqual(missing, { err: `open ${slotPath('never-saved.json')}: no such file or directory`, ok: 'false', path: slotPath('never-saved.json') });

  mkdirSync(slotPath('folder.json'));
  const unwritable = await resolvedWith(`sfSave({ ID: 'folder', Data: 'x' })`);
  assert.deepEqual(unwritable, { err: `rename ${slotPath('folder.json')}: is a directory`, ok: 'false', path: slotPath('folder.json') });

  rmSync(join(config, 'StonefoldLite'), { recursive: true });
  assert.equal((await resolvedWith(`sfLoad({ ID: 'world1' })`)).ok, 'false', 'the removed slot is gone');
  assert.deepEqual(await resolvedWith(`sfSave({ ID: 'world1', Data: 'again' })`), { ok: 'true', path: slotPath('world1.json') });
  assert.equal(readFileSync(slotPath('world1.json'), 'utf8'), 'again', 'the saves directory is made again');

  rmSync(join(config, 'StonefoldLite'), { recursive: true });
  mkdirSync(join(config, 'StonefoldLite'));
  writeFileSync(saves, 'a file where the saves directory belongs');
  const blocked = await settle(`sfSave({ ID: 'world1', Data: 'x' })`);
  assert.deepEqual(blocked, { resolved: false, value: `mkdir ${saves}: not a directory`, kind: 'string' });
  rmSync(saves);
  mkdirSync(saves);
});

// The locale tr_TR.UTF-8, compiled into dir when the system lacks it; answers
// the environment that makes a program use it.
function turkishLocale(dir) {
  const env = { LANG: 'tr_TR.UTF-8', LC_ALL: 'tr_TR.UTF-8' };
  if (/^tr_TR\.utf8$/m.test(execFileSync('locale', ['-a'], { encoding: 'utf8' }))) return env;
  execFileSync('localedef', ['-i', 'tr_TR', '-f', 'UTF-8', join(dir, 'tr_TR.UTF-8')]);
  return { ...env, LOCPATH: dir };
}

// GTK takes the locale from the environment. A Turkish one translates the
// system's error texts and lowers "I" to a dotless "ı"; neither may reach
// what the page gets.
test('a Turkish locale changes neither error texts nor member matching', async () => {
  const dir = h.tempDir('stonefold-locale-');
  const turkishSaves = join(dir, 'StonefoldLite', 'saves');
  let turkish, turkishPage;
  try {
    turkish = await h.launchHost({ x, env: { ...turkishLocale(dir), XDG_CONFIG_HOME: dir }, debug: true });
    await h.waitFor(async () => (await h.windowIds(x)).length === 2, 'the second window');
    turkishPage = await h.connectInspector(turkish.inspectorPort);
    await turkishPage.waitForPage();
    assert.equal(await turkishPage.evaluate('navigator.language'), 'tr-TR', 'the program runs in the Turkish locale');
    const saved = await resolvedWith(`sfSave({ id: 'world1', DATA: 'abc' })`, turkishPage);
    assert.deepEqual(saved, { ok: 'true', path: join(turkishSaves, 'world1.json') });
    assert.equal((await resolvedWith(`sfLoad({ iD: 'world1' })`, turkishPage)).data, 'abc');
    const missing = await resolvedWith(`sfLoad({ Id: 'never' })`, turkishPage);
    assert.equal(missing.err, `open ${join(turkishSaves, 'never.json')}: no such file or directory`);
  } finally {
    turkishPage?.close();
    turkish?.kill();
    await turkish?.exited;
    rmSync(dir, { recursive: true, force: true });
  }
});

// The program's calls belong to its own page: the same web view showing a
// document of any other origin (another server; the program's own server
// under another name) has them, but every call is refused before anything is
// done.
test('a document of another origin is refused every call of the program, and nothing is touched', async () => {
  const other = createServer((req, res) => res.end('<!doctype html><title>another site</title>'));
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const dir = h.tempDir('stonefold-origin-');
  let program, view;
  try {
    program = await h.launchHost({ x, env: { XDG_CONFIG_HOME: dir }, debug: true });
    await h.waitFor(async () => (await h.windowIds(x)).length === 2, 'the second window');
    view = await h.connectInspector(program.inspectorPort);
    await view.waitForPage();
    const port = await h.serverPort(program);
    for (const url of [`http://127.0.0.1:${other.address().port}/`, `http://localhost:${port}/`]) {
      await view.evaluate(`location.href = ${JSON.stringify(url)}, true`);
      await h.waitFor(() => view.evaluate(`location.href === ${JSON.stringify(url)} && document.readyState === 'complete'`), url);
      for (const [name, call] of [['sfSave', `sfSave({ ID: 'world', Data: 'x' })`], ['sfLoad', `sfLoad({ ID: 'world' })`], ['sfRtc', 'sfRtc([])']]) {
        assert.deepEqual(await settle(call, view), { resolved: false, value: `${name} is offered to the program's own page only`, kind: 'string' }, `${call} on ${url}`);
      }
    }
    assert.deepEqual(readdirSync(join(dir, 'StonefoldLite', 'saves')), ['.lock'], 'no slot written');
  } finally {
    view?.close();
    program?.kill();
    await program?.exited;
    other.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

// Last, as it ends the program: the page saves as its window closes, and
// that save must not be cut short.
test('a save made as the window closes is carried out before the program ends', async () => {
  const size = 32 << 20;
  await page.evaluate(`sfSave({ ID: 'closing', Data: 'z'.repeat(${size}) }), undefined`);
  await h.closeWindow(x);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  const saved = readFileSync(slotPath('closing.json'));
  assert.equal(saved.length, size);
  assert.equal(saved.indexOf('z'.repeat(64)), 0);
  assert.deepEqual(readdirSync(saves).filter((name) => name.startsWith('.slot-')), [], 'no temporary file left');
});
