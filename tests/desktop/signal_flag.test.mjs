// The desktop program's --signal and --join flags: a usable address reaches
// the page as the page address's `signal` parameter, a room code as `join`,
// which fills in the start menu's code; anything else stops the program
// before any window, with one error line and status 1.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let x;
before(async () => (x = await h.startDisplay()));
after(async () => x?.stop());

const FATAL_LINE = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d --(signal|join).*\n$/;

for (const args of [['--signal'], ['--signal', 'ftp://10.0.0.5/'], ['--signal', 'http://10.0.0.5:0/'],
  ['--signal=10.0.0.5:9000'], ['--signal', 'http://u:p@10.0.0.5/'], ['--signal', 'http://10.0.0.5/?x=1'],
  ['--join'], ['--join', '123'], ['--join=12a4'], ['--join', '12345']]) {
  test(`${args.join(' ')} stops the program with one error line and status 1`, async () => {
    const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, args });
    const { code } = await host.exited;
    assert.equal(code, 1);
    assert.match(host.stderr(), FATAL_LINE);
    assert.deepEqual(await h.windowIds(x), []);
  });
}

test('a usable --signal reaches the page as its signal parameter', async () => {
  const url = 'http://10.0.0.5:9000/peers/';
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true, args: ['--signal', url] });
  try {
    await h.findWindow(x);
    const page = await h.connectInspector(host.inspectorPort);
    await page.waitForPage();
    assert.equal(await page.evaluate('location.pathname + location.search'), `/?signal=${encodeURIComponent(url)}`);
    assert.equal(await page.evaluate('new URLSearchParams(location.search).get("signal")'), url);
    page.close();
    await h.closeWindow(x);
    assert.equal((await host.exited).code, 0);
  } finally {
    host.kill();
  }
});

test('--join reaches the page as its join parameter, beside signal: the code is filled in for Dołącz', async () => {
  const url = 'http://10.0.0.5:9000/';
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true, args: ['--join', '0427', '--signal', url] });
  try {
    await h.findWindow(x);
    const page = await h.connectInspector(host.inspectorPort);
    await page.waitForPage();
    assert.equal(await page.evaluate('location.search'), `?signal=${encodeURIComponent(url)}&join=0427`);
    await h.waitFor(() => page.evaluate('document.getElementById("code").value === "0427"'), 'the code filled in');
    assert.equal(await page.evaluate('document.getElementById("joinNote").textContent'), 'Kod pokoju z linku: 0427. Wpisz nick i naciśnij „Dołącz”.');
    assert.equal(await page.evaluate('peer === null'), true, 'nothing joins before Dołącz');
    page.close();
    await h.closeWindow(x);
    assert.equal((await host.exited).code, 0);
  } finally {
    host.kill();
  }
});
