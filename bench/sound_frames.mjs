// The frame loop with sound on and off, while the player walks in a circle
// and breaks and places a block every 150 ms (each a sound, beside the
// steps). Drawing is stubbed: renderer.render is a no-op, so the figure is
// the page's own work (software WebGL would cost 40-70 ms a frame here).
// The longest gap between two turns of the page's thread is seen by a
// MessageChannel ping chain, as in the other benchmarks; each condition runs
// in a fresh page, after a key press that lets the page sound, twice each,
// alternating. Volume 0 makes no audio node at all.
//
//   node bench/sound_frames.mjs          (SERVE_PROGRAM as for the tests; SECONDS=20 by default)
import { openGame } from '../tests/page/harness.mjs';

const SECONDS = Number(process.env.SECONDS) || 20;

const PROBE = seconds => new Promise(resolve => {
  renderer.render = () => {};
  setFly(false);
  keys.KeyW = true;
  let button = 0;
  const edits = setInterval(() => {
    canvas.dispatchEvent(new MouseEvent('mousedown', { button }));
    canvas.dispatchEvent(new MouseEvent('mouseup', { button }));
    button = 2 - button;
  }, 150);
  const turning = setInterval(() => { look.yaw += 0.05; cam.rotation.set(-0.6, look.yaw, 0); look.pitch = -0.6; }, 50);
  const channel = new MessageChannel(), t0 = performance.now();
  let last = t0, longest = 0, starts = 0;
  for (const Node of [AudioBufferSourceNode, OscillatorNode]) {
    const own = Node.prototype.start;
    Node.prototype.start = function (...a) { starts++; return own.apply(this, a); };
  }
  channel.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (now - t0 < seconds * 1000) channel.port2.postMessage(0);
    else {
      clearInterval(edits);
      clearInterval(turning);
      keys.KeyW = false;
      resolve({ longest, starts });
    }
  };
  channel.port2.postMessage(0);
});

async function run(volume) {
  const game = await openGame();
  try {
    const { page } = game;
    await page.click('#btnSolo');
    await page.waitForFunction(() => !starting && toBuild.size === 0, null, { polling: 200, timeout: 120000 });
    await page.evaluate(v => { const c = document.getElementById('volume'); c.value = String(v); c.dispatchEvent(new Event('change')); }, volume);
    await page.keyboard.press('KeyK');   // the first input: the page may sound from here
    const { longest, starts } = await page.evaluate(PROBE, SECONDS);
    return { volume, longestGapMs: Math.round(longest * 10) / 10, sourcesStarted: starts };
  } finally {
    await game.close();
  }
}

for (const volume of [0, 80, 0, 80]) console.log(JSON.stringify(await run(volume)));
