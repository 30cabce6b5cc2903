// The real desktop program under a virtual display: its window, its asset
// server, its start-up failures and its shutdown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

let x;
before(async () => (x = await h.startDisplay()));
after(async () => x?.stop());

const FATAL_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} .+\n$/;

test('opens one 1280x720 window titled Stonefold Lite on its own page, and closing it ends with status 0', async () => {
  const config = h.tempDir();
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config }, debug: true });
  try {
    const id = await h.findWindow(x);
    assert.deepEqual(await h.windowIds(x), [id], 'exactly one window');
    // The window shows as soon as it is made; its size follows a moment later.
    let size;
    await h.waitFor(async () => {
      const { width, height } = await h.windowGeometry(x, id);
      size = { width, height };
      return width === 1280 && height === 720;
    }, 'the window to take its size', 10000).catch(() => {});
    assert.deepEqual(size, { width: 1280, height: 720 });

    const port = await h.serverPort(host);
    const res = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), readFileSync(h.PAGE_HTML, 'utf8'));

    const saves = join(config, 'StonefoldLite', 'saves');
    assert.ok(statSync(saves).isDirectory(), 'saves directory made at start');
    assert.equal(statSync(saves).mode & 0o777, 0o755);

    const page = await h.connectInspector(host.inspectorPort);
    await page.waitForPage();
    assert.equal(await page.evaluate('document.title'), 'Stonefold MP — camera + simple MP');
    assert.equal(await page.evaluate('location.href'), `http://127.0.0.1:${port}/`, 'ends on the site root after the redirect');
    page.close();

    await h.closeWindow(x);
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    assert.doesNotMatch(host.stderr(), /^\d{4}\/\d{2}\/\d{2} /m, 'no fatal line');
    // A GLib warning on the way out means something touched a widget that
    // was already gone.
    assert.doesNotMatch(host.stderr(), /-(CRITICAL|WARNING) \*\*/, 'no GLib warnings');
    await assert.rejects(fetch(`http://127.0.0.1:${port}/`), 'the port is released');
  } finally {
    host.kill();
  }
});

// Developer tools: with DEBUG the web view copies the page's console messages
// to standard error; without it, it does not.
for (const [value, on] of [['', false], ['0', true], [undefined, false]]) {
  test(`DEBUG=${value === undefined ? '(unset)' : JSON.stringify(value)} turns developer tools ${on ? 'on' : 'off'}`, async () => {
    const inspector = await h.freePort();
    const host = await h.launchHost({
      x,
      env: { XDG_CONFIG_HOME: h.tempDir(), DEBUG: value, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}` },
    });
    try {
      await h.findWindow(x);
      const page = await h.connectInspector(inspector);
      await page.waitForPage();
      await page.evaluate('setTimeout(() => console.log("developer-tools-marker"), 0)');
      await h.sleep(500);
      page.close();
      await h.closeWindow(x);
      assert.equal((await host.exited).code, 0);
      assert.equal(host.stderr().includes('developer-tools-marker'), on);
    } finally {
      host.kill();
    }
  });
}

test('a file standing where the saves directory belongs stops start-up with one line and status 1', async () => {
  const config = h.tempDir();
  mkdirSync(join(config, 'StonefoldLite'));
  writeFileSync(join(config, 'StonefoldLite', 'saves'), 'not a folder');
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: config } });
  assert.deepEqual(await host.exited, { code: 1, signal: null });
  assert.match(host.stderr(), FATAL_LINE);
  assert.ok(host.stderr().endsWith(` mkdir ${join(config, 'StonefoldLite', 'saves')}: not a directory\n`), host.stderr());
  assert.deepEqual(await h.windowIds(x), [], 'no window was shown');
});

test('no configuration directory: saves go under the working directory', async () => {
  const cwd = h.tempDir();
  const host = await h.launchHost({ x, cwd, env: { XDG_CONFIG_HOME: 'relative/path', HOME: undefined } });
  try {
    await h.findWindow(x);
    assert.ok(existsSync(join(cwd, 'StonefoldLite', 'saves')));
    await h.closeWindow(x);
    assert.equal((await host.exited).code, 0);
  } finally {
    host.kill();
  }
});

test('no display: start-up stops with one line and status 1 instead of crashing', async () => {
  const host = await h.launchHost({ env: { XDG_CONFIG_HOME: h.tempDir(), DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  assert.deepEqual(await host.exited, { code: 1, signal: null });
  assert.match(host.stderr(), FATAL_LINE);
  assert.match(host.stderr(), /create window: cannot open display/);
});
