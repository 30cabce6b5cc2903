// Sound effects: every source node the page starts is counted (the Web
// Audio prototype's start is wrapped before the page runs), and so is every
// audio context made. The settings slot holds one bad value among good ones
// from the start.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);
const FRAME_MS = 1000 / 60;

function countSound() {
  window.__sound = { contexts: 0, starts: 0 };
  const Context = window.AudioContext;
  window.AudioContext = class extends Context {
    constructor(...args) {
      super(...args);
      window.__sound.contexts++;
    }
  };
  for (const Node of [AudioScheduledSourceNode, AudioBufferSourceNode, OscillatorNode, ConstantSourceNode]) {
    if (!Object.hasOwn(Node.prototype, 'start')) continue;
    const start = Node.prototype.start;
    Node.prototype.start = function (...args) {
      window.__sound.starts++;
      return start.apply(this, args);
    };
  }
  localStorage.setItem('stonefold-slot:settings', JSON.stringify({ volume: 150, effectsVolume: 40, captions: true }));
}

// A stone floor high above the terrain, the player on it looking along -z;
// `target` adds a block at eye height three ahead.
function standOnFloor(target) {
  for (let x = -3; x <= 3; x++) for (let z = -8; z <= 3; z++) setBlock(x, 120, z, 3, true);
  for (let z = -8; z <= 3; z++) setBlock(0, 122, z, 0, true);
  if (target) setBlock(0, 122, -3, 3, true);
  setFly(false);
  for (const code of Object.keys(keys)) keys[code] = false;
  player.pos.set(0.5, 121, 0.5);
  player.vel.set(0, 0, 0);
  look.yaw = look.pitch = 0;
  cam.position.set(0.5, 122.6, 0.5);
  cam.rotation.set(0, 0, 0);
}

const sounded = () => evaluate(() => ({ ...__sound, captions: [...document.querySelectorAll('#soundCaptions>div')].map(d => d.textContent) }));
const clearCaptions = () => evaluate(() => document.getElementById('soundCaptions').replaceChildren());

// The page's own ways to each effect, none of them an input of the player.
const walk = async () => { await evaluate(() => { standOnFloor(false); keys.KeyW = true; }); await stepFrames(page, 24, FRAME_MS); await evaluate(() => { keys.KeyW = false; }); };
const land = async () => { await evaluate(() => { standOnFloor(false); player.pos.y = 123.5; }); await stepFrames(page, 40, FRAME_MS); };
const chatLine = () => evaluate(() => sayChat('hej'));

before(async () => {
  game = await openGame({ frames: 'manual', initScript: `(${countSound})(); window.standOnFloor = ${standOnFloor};` });
  page = game.page;
  await stepFrames(page, 1);
  await evaluate(() => settingsLoaded);
  // Started without a click or key: a script's click is no input of the player.
  await evaluate(() => document.getElementById('btnSolo').click());
  await page.waitForFunction(() => !starting);
  await stepFrames(page, 5);
});
after(() => game?.close());

describe('settings', () => {
  test('a stored volume the slider could not give falls back to its default; the good fields beside it are taken', async () => {
    assert.deepEqual(await evaluate(() => [settings.volume, settings.effectsVolume, settings.captions]), [80, 40, true]);
  });
});

// Each event: how it is made (the first three need no input of the player),
// the sources it starts, its caption.
const cases = [
  { what: 'walking two blocks on stone', act: walk, starts: 1, caption: 'Kroki po kamieniu' },
  { what: 'a drop of two blocks', act: land, starts: 1, caption: 'Lądowanie' },
  { what: 'a chat line (two notes)', act: chatLine, starts: 2, caption: 'Wiadomość na czacie' },
  {
    what: 'breaking the aimed block', starts: 1, caption: 'Blok rozbity', input: true,
    act: async () => { await evaluate(() => standOnFloor(true)); await stepFrames(page, 1); await page.mouse.click(500, 300); },
  },
  {
    what: 'placing a block', starts: 1, caption: 'Blok postawiony', input: true,
    act: async () => { await evaluate(() => standOnFloor(true)); await stepFrames(page, 1); await page.mouse.click(500, 300, { button: 'right' }); },
  },
  {
    what: 'a click on a box of the settings', starts: 1, caption: 'Klik', input: true,
    act: async () => {
      await page.keyboard.press('KeyO');
      await page.click('#fpsCounter');
      await page.keyboard.press('KeyO');
    },
  },
];

// The event's sources started and its captions.
async function soundOf(act) {
  await clearCaptions();
  const before = await sounded();
  await act();
  const got = await sounded();
  return { contexts: got.contexts, starts: got.starts - before.starts, captions: got.captions };
}

describe('before the first input', () => {
  for (const c of cases.filter(c => !c.input)) {
    test(`${c.what}: no audio context, nothing started, captioned`, async () => {
      assert.deepEqual(await soundOf(c.act), { contexts: 0, starts: 0, captions: [c.caption] });
    });
  }
});

describe('after the first input', () => {
  before(() => page.keyboard.press('KeyK'));   // bound to nothing

  for (const c of cases) {
    test(`${c.what} starts ${c.starts} source(s) and is captioned`, async () => {
      assert.deepEqual(await soundOf(c.act), { contexts: 1, starts: c.starts, captions: [c.caption] });
    });
  }

  test('at volume 0 nothing starts, and the captions still name the sound', async () => {
    await evaluate(() => { const v = document.getElementById('volume'); v.value = '0'; v.dispatchEvent(new Event('change')); });
    assert.deepEqual(await soundOf(chatLine), { contexts: 1, starts: 0, captions: ['Wiadomość na czacie'] });
  });
});
