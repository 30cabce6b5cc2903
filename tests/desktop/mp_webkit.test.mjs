// Host and Join in the real desktop program when the signalling service
// can't be reached (the test's network namespace has no internet): the room
// never opens, so the game must start alone with the network panel shown and
// no error escaping, and its frames must go on. Rooms that do open are in
// rtc_room.test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let x;
before(async () => (x = await h.startDisplay()));
after(async () => x?.stop());

// Collects the page's uncaught errors and rejections from here on.
const WATCH_ERRORS = `window.__errors = [];
  addEventListener('error', e => __errors.push(String(e.message)));
  addEventListener('unhandledrejection', e => __errors.push(String(e.reason)));
  true`;

const STATE = `JSON.stringify({
  menu: document.getElementById('menu').style.display,
  net: document.getElementById('net').style.display,
  room: document.getElementById('room').textContent,
  pc: document.getElementById('pc').textContent,
  inRoom: peer !== null,
  errors: __errors,
})`;

const presses = [
  ['Host', `document.getElementById('btnHost').click()`, /^[1-9][0-9]{3}$/],
  ['Join', `document.getElementById('code').value = '4321'; document.getElementById('btnJoin').click()`, /^4321$/],
];

for (const [button, press, shownCode] of presses) {
  test(`${button} in the desktop program starts the game alone with the panel showing the code and 1`, async (t) => {
    const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true });
    try {
      await h.findWindow(x);
      const page = await h.connectInspector(host.inspectorPort);
      await page.waitForPage();
      await h.waitFor(() => page.evaluate('typeof mpTick === "function" && last > 0'), 'the page script');
      t.diagnostic(`RTCPeerConnection is ${await page.evaluate('typeof RTCPeerConnection')} here`);
      assert.equal(await page.evaluate('typeof Peer'), 'function', 'the peer library loaded');

      await page.evaluate(WATCH_ERRORS);
      await page.evaluate(press);
      await h.sleep(1500);  // the library gives up meanwhile
      const state = JSON.parse(await page.evaluate(STATE));
      assert.match(state.room, shownCode);
      assert.deepEqual({ ...state, room: undefined }, { menu: 'none', net: 'block', room: undefined, pc: '1', inRoom: true, errors: [] });

      const frame = await page.evaluate('last');
      await h.waitFor(async () => (await page.evaluate('last')) > frame, 'the next frames');
      assert.deepEqual(await page.evaluate('__errors'), []);
      page.close();
      await h.closeWindow(x);
      assert.equal((await host.exited).code, 0);
    } finally {
      host.kill();
    }
  });
}
