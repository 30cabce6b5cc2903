// The settings: the panel from the start menu and in the game, by keyboard;
// each setting taking effect at once; the slot that keeps them, and stored
// values that cannot be taken; and textured blocks: the mesher's output with
// and without textures (run here in Node), the textures the page loads and
// what the picture shows.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { setBlock, world } from '../../page/world.js';
import { ensureAround } from '../../page/terrain.js';
import { ATLAS_TILES, TILE_PIXELS, meshAttributes, meshChunk, meshOpaqueLen } from '../../page/mesher.js';
import { ACTIONS, DEFAULT_BINDINGS } from '../../page/bindings.js';
import { openGame, pngPixels, stepFrames } from './harness.mjs';

const DEFAULTS = { viewDistance: 2, mouseSensitivity: 0.0025, fieldOfView: 75, texturedBlocks: false, fpsCounter: false };
// Everything the slot keeps when nothing was changed.
const STORED_DEFAULTS = {
  ...DEFAULTS, padSpeed: 2.5, padInvert: false, volume: 80, effectsVolume: 100, captions: false, textSize: 100, language: 'pl',
  bindings: DEFAULT_BINDINGS,
};
// The panel's controls in Tab order: the settings, a button per action of
// the key section, putting the keys back, closing.
const PANEL_STOPS = ['viewDistance', 'mouseSensitivity', 'fieldOfView', 'texturedBlocks', 'fpsCounter', 'padSpeed', 'padInvert',
  'volume', 'effectsVolume', 'captions', 'textSize', 'language', ...ACTIONS.map(a => 'bind-' + a), 'bindReset', 'settingsClose'];
// The read-outs beside the sliders, in the panel's order, as they start.
const OUTPUTS = { viewDistance: '2', mouseSensitivity: '1.0×', fieldOfView: '75°', padSpeed: '1.0×', volume: '80 %', effectsVolume: '100 %', textSize: '100 %' };

// What the game runs with, read from the game itself rather than the panel.
function inForce() {
  return {
    viewDistance, mouseSensitivity: look.sens, fieldOfView: cam.fov, texturedBlocks, fpsCounter: getComputedStyle(document.getElementById('fps')).display === 'block',
  };
}

// What the panel's controls and their read-outs show.
function panelShows() {
  const control = id => document.getElementById(id);
  return {
    values: ['viewDistance', 'mouseSensitivity', 'fieldOfView'].map(id => control(id).value),
    checks: ['texturedBlocks', 'fpsCounter'].map(id => control(id).checked),
    outputs: [...document.querySelectorAll('#settings output')].map(o => o.textContent),
  };
}

const panelOpen = page => page.evaluate(() => [settingsOpen, getComputedStyle(document.getElementById('settings')).display, document.activeElement.id]);

describe('the panel', () => {
  let game, page;
  const evaluate = (fn, arg) => page.evaluate(fn, arg);
  before(async () => {
    game = await openGame({ frames: 'manual' });
    page = game.page;
    await stepFrames(page, 1);
    await evaluate(() => settingsLoaded);
  });
  after(() => game?.close());

  test('the menu button, reached by Tab and pressed with Enter, opens it on the view distance; Tab walks its controls round; Escape closes it and gives focus back', async () => {
    assert.deepEqual(await panelOpen(page), [false, 'none', '']);
    assert.deepEqual(await evaluate(panelShows), { values: ['2', '0.0025', '75'], checks: [false, false], outputs: Object.values(OUTPUTS) });
    await page.click('#nick');
    // Past the world list, its buttons and fields, the room's, then the button.
    for (let i = 0; i < 15; i++) await page.keyboard.press('Tab');
    assert.equal(await evaluate(() => document.activeElement.textContent), 'Ustawienia');
    await page.keyboard.press('Enter');
    assert.deepEqual(await panelOpen(page), [true, 'flex', 'viewDistance']);
    const walked = [];
    for (let i = 0; i < PANEL_STOPS.length; i++) {
      await page.keyboard.press('Tab');
      walked.push(await evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(walked, [...PANEL_STOPS.slice(1), PANEL_STOPS[0]]);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await evaluate(() => document.activeElement.id), 'settingsClose');
    await page.keyboard.press('Escape');
    assert.deepEqual(await panelOpen(page), [false, 'none', 'btnSettings']);
    assert.deepEqual(await evaluate(inForce), DEFAULTS, 'only looking changes nothing');
    assert.equal(await evaluate(() => localStorage.getItem('stonefold-slot:settings')), null, 'nor stores anything');
  });

  test('in the game O opens it with the pointer freed; no key reaches the game until O closes it and takes the pointer again', async () => {
    await page.click('#btnSolo');
    await page.waitForFunction(() => locked);
    await page.keyboard.press('KeyO');
    assert.deepEqual(await panelOpen(page), [true, 'flex', 'viewDistance']);
    await page.waitForFunction(() => !locked);
    for (const k of ['KeyW', 'Space', 'Space', 'Space', 'KeyT', 'KeyE', 'Digit1']) await page.keyboard.down(k);
    assert.deepEqual(await evaluate(() => [Object.keys(keys).filter(k => keys[k]), fly, chatOpen, pickerOpen, sel]), [[], false, false, false, 2]);
    for (const k of ['KeyW', 'Space', 'KeyT', 'KeyE', 'Digit1']) await page.keyboard.up(k);
    await page.keyboard.press('KeyO');
    assert.deepEqual((await panelOpen(page)).slice(0, 2), [false, 'none']);
    await page.waitForFunction(() => locked);
  });

  test('O typed into the chat line is a letter of the message, not the panel', async () => {
    await page.keyboard.press('KeyT');
    await page.keyboard.press('KeyO');
    assert.deepEqual(await evaluate(() => [chatInput.value, settingsOpen]), ['o', false]);
    await page.keyboard.press('Escape');
  });

  test('each control applies its setting at once, by keyboard', async () => {
    await page.keyboard.press('KeyO');
    const steps = [
      // key presses on the focused control, then what is in force and shown
      [['ArrowRight', 'ArrowRight', 'ArrowRight'], { viewDistance: 5 }, '5'],
      [['Tab', 'ArrowRight', 'ArrowRight'], { mouseSensitivity: 0.003 }, '1.2×'],
      [['Tab', 'ArrowLeft'], { fieldOfView: 74 }, '74°'],
      [['Tab', 'Space'], { texturedBlocks: true }],
      [['Tab', 'Space'], { fpsCounter: true }],
    ];
    let expected = { ...DEFAULTS };
    for (const [presses, changed, output] of steps) {
      for (const k of presses) await page.keyboard.press(k);
      expected = { ...expected, ...changed };
      assert.deepEqual(await evaluate(inForce), expected, presses.join(' '));
      const name = Object.keys(changed)[0];
      if (output) assert.equal(await evaluate(n => document.querySelector(`output[for=${n}]`).textContent, name), output);
    }
    const effects = await evaluate(() => {
      const fovScale = 1 / Math.tan(74 / 2 * Math.PI / 180);
      return {
        projection: Math.abs(cam.projectionMatrix.elements[5] - fovScale) < 1e-9,
        queued: [...meshes.keys()].every(k => toBuild.has(k)),
        counter: getComputedStyle(document.getElementById('fps')).display,
      };
    });
    assert.deepEqual(effects, { projection: true, queued: true, counter: 'block' });
    await page.keyboard.press('Escape');
  });

  test('the view distance reaches the streaming: every column within it is generated', async () => {
    const withinGenerated = () => {
      const cx = Math.floor(player.pos.x / CHW), cz = Math.floor(player.pos.z / CHD);
      for (let x = cx - 5; x <= cx + 5; x++) {
        for (let z = cz - 5; z <= cz + 5; z++) if (!columnGenerated(x, z)) return false;
      }
      return viewDistance === 5;
    };
    // Frames are stepped here; the chunk workers answer between steps.
    for (const end = Date.now() + 60000; !await evaluate(withinGenerated);) {
      assert.ok(Date.now() < end, 'every column within distance 5 generated in a minute');
      await stepFrames(page, 5);
      await new Promise(resolve => setTimeout(resolve, 50));
    }
  });

  test('the view distance takes effect on the control\'s input and change events alike', async () => {
    for (const [event, value] of [['input', 7], ['change', 3], ['input', 12]]) {
      const got = await evaluate(([event, value]) => {
        const control = document.getElementById('viewDistance');
        control.value = String(value);
        control.dispatchEvent(new Event(event, { bubbles: true }));
        return viewDistance;
      }, [event, value]);
      assert.equal(got, value, event);
    }
  });

  test('the counter shows the frames of each half second', async () => {
    for (const [ms, shown] of [[1000 / 60, 'FPS: 60'], [50, 'FPS: 20']]) {
      // two whole half seconds: the last count holds frames of this pace only
      await stepFrames(page, Math.ceil(1200 / ms), ms);
      assert.equal(await evaluate(() => document.getElementById('fps').textContent), shown);
    }
  });

  test('every change is stored, and after a reload the game starts with it', async () => {
    const chosen = { viewDistance: 12, mouseSensitivity: 0.003, fieldOfView: 74, texturedBlocks: true, fpsCounter: true };
    // The last write settles on what is in force; the other settings keep their defaults.
    await page.waitForFunction(chosen => {
      const stored = JSON.parse(localStorage.getItem('stonefold-slot:settings'));
      return stored !== null && Object.entries(chosen).every(([name, v]) => stored[name] === v);
    }, chosen, { polling: 50 });
    assert.deepEqual(await evaluate(() => JSON.parse(localStorage.getItem('stonefold-slot:settings'))), { ...STORED_DEFAULTS, ...chosen });
    await page.reload();
    await evaluate(() => settingsLoaded);
    assert.deepEqual(await evaluate(inForce), chosen);
    const outputs = Object.values({ ...OUTPUTS, viewDistance: '12', mouseSensitivity: '1.2×', fieldOfView: '74°' });
    assert.deepEqual(await evaluate(panelShows), { values: ['12', '0.003', '74'], checks: [true, true], outputs });
    const fovScale = 1 / Math.tan(74 / 2 * Math.PI / 180);
    assert.deepEqual(await evaluate(fovScale => [Math.abs(cam.projectionMatrix.elements[5] - fovScale) < 1e-9, getComputedStyle(document.getElementById('fps')).display], fovScale),
      [true, 'block']);
  });
});

describe('stored settings that cannot be taken', () => {
  let game, page;
  before(async () => {
    game = await openGame({ frames: 'manual' });
    page = game.page;
  });
  after(() => game?.close());

  // The slot's text, and what the game then runs with: each bad field falls
  // back to its default on its own, the good ones are taken.
  const CASES = [
    ['not JSON', '{viewDistance: 5', {}],
    ['JSON null', 'null', {}],
    ['a list', '[6, 0.003]', {}],
    ['a number', '7', {}],
    ['each field out of its range, low', { viewDistance: 1, mouseSensitivity: 0, fieldOfView: 49, texturedBlocks: 0, fpsCounter: null }, {}],
    ['each field out of its range, high', { viewDistance: 13, mouseSensitivity: 0.0105, fieldOfView: 111, texturedBlocks: 'true', fpsCounter: 1 }, {}],
    ['numbers between the steps', { viewDistance: 4.5, mouseSensitivity: 0.0026, fieldOfView: 80.5 }, {}],
    ['numbers as text, and negative', { viewDistance: '6', mouseSensitivity: -0.003, fieldOfView: '90' }, {}],
    ['an infinite number', '{"fieldOfView": 1e400, "viewDistance": 4}', { viewDistance: 4 }],
    ['some fields good, some bad', { viewDistance: 8, mouseSensitivity: 'fast', fieldOfView: 100, texturedBlocks: [], fpsCounter: true },
      { viewDistance: 8, fieldOfView: 100, fpsCounter: true }],
    ['unknown fields beside good ones', { viewDistance: 6, colour: 'red', texturedBlocks: true }, { viewDistance: 6, texturedBlocks: true }],
    ['the ends of every range', { viewDistance: 12, mouseSensitivity: 0.0005, fieldOfView: 50, texturedBlocks: false, fpsCounter: false },
      { viewDistance: 12, mouseSensitivity: 0.0005, fieldOfView: 50 }],
  ];

  for (const [what, stored, taken] of CASES) {
    test(what, async () => {
      const text = typeof stored === 'string' ? stored : JSON.stringify(stored);
      await page.evaluate(text => localStorage.setItem('stonefold-slot:settings', text), text);
      await page.reload();
      await page.evaluate(() => settingsLoaded);
      assert.deepEqual(await page.evaluate(inForce), { ...DEFAULTS, ...taken });
      const seen = await page.evaluate(() => [document.getElementById('worldStatus').textContent, localStorage.getItem('stonefold-slot:settings')]);
      assert.deepEqual(seen, ['', text], 'nothing told, nothing rewritten');
    });
  }
});

// The mesher on terrain with player edits beside it (glass against stone,
// leaves, blocks on chunk sides, a lone block high up at negative x), flat:
// floats per attribute and the SHA-256 of each attribute's bytes, as the
// mesher made them before it could texture. The mesher reads cells only, so
// it runs here in Node on the page's own modules.
function meshFlatFixture() {
  ensureAround(8, 8);
  const edits = [
    [3, 30, 3, 5], [4, 30, 3, 3], [5, 30, 3, 9], [6, 30, 3, 9], [15, 25, 0, 5], [16, 25, 0, 3],
    [-1, 5, -1, 0], [8, 33, 8, 8], [8, 34, 8, 5], [0, 20, 15, 0], [-20, 40, 7, 4],
  ];
  for (const [x, y, z, id] of edits) setBlock(x, y, z, id, true);
  const hex = a => createHash('sha256').update(new Uint8Array(a.buffer, a.byteOffset, a.byteLength)).digest('hex');
  return ['0,0,0', '-1,0,-1', '1,0,0', '0,1,0', '-2,1,0', '2,0,2'].map(k => {
    const [cx, cy, cz] = k.split(',').map(Number);
    meshChunk(world.get(k), cx, cy, cz);
    const { lengths, attributes } = made();
    return [k, ...lengths, ...Object.values(attributes).map(hex)];
  });
}

// What the mesher just made: the position floats of all its faces and of
// its opaque ones (textured, the see-through faces come after those), and
// its attributes by name.
function made() {
  const attributes = Object.fromEntries(meshAttributes().map(([name, values]) => [name, values]));
  return { lengths: [attributes.position.length, meshOpaqueLen], attributes };
}

const FLAT_FIXTURE = [
  ['0,0,0', 12564, 12564, '35e5cbc6f8c92eed0b0c96f96b3cc75fe79122d8e16d638d74fb1c02793a0932',
    '3a30882fdf654d877d3be7023f1bb9abf36dc35648078fe951da6ff61c0eed66', 'a567da55efdb3e9e521ada015cadb87846e77387e406bb3cc96a5a0f719fad7e'],
  ['-1,0,-1', 12888, 12888, 'f3275c01a45dd2ed177df71f9cc89e9abe677ee2772d06a403fe2f91b257f3d6',
    'a100f5b5d140bf164d8563ce2fb364a916ae78f687ca19e2e228e9e93840e4d7', '53338bacaae5a58d50aaab200e2075fc6a829924d3a3d1a23c2971270f344f14'],
  ['1,0,0', 9054, 9054, '932c795a11afbd7ad2b06afdcd5fdf8a0ef232269a650affa97b5ed6de113b3f',
    '30f6a16b1792990f99bd20b241e4ade4b419716230963b486ee0421eac42ce4e', 'f17e9509c855da64a17db9cd5c9ba285489b8a9714a4068b87d302fd2a087675'],
  ['0,1,0', 180, 180, 'e6fe7eefa4d716b2790dac6f11c20b9f0dab0efd1e706da3feab5fd6a1957f70',
    '90bb5c9aec77e9f27f936f2ed541d46636b74401707ffd3a26c1b1e40e16171f', '0a8c1fa2713e9599f7179617750ae7408f456b1c856811fe2c73450204cda0e4'],
  ['-2,1,0', 108, 108, 'd6957e0a54da1bd05b2d11d7d76711f0edb232ef36e08575333bbfdab382089e',
    '7863a681ed1476638185051e755d3b37251a88a528d4d23cae1e67c81ad5ca2d', 'e3929f547ff5539a61a15bb868f9472c7156bdbccd99c83c3426b4458bc98579'],
  ['2,0,2', 17280, 17280, '3d22bbb90125a4b2cf178122d5561a2c3b2e6148127c08c65a1f2f955530969b',
    'db3ce79d426ba1d0af8e0c7ccb54b7ff394d7fc5a8921244f5c6b6efc6aa4c74', 'cae814e805dc8c59ad4f33fbd52ec5e6ad7263682844130240cd7e42b1cab6e7'],
];

describe('textured blocks, meshed', () => {
  test('flat, the mesher makes exactly what it made before it could texture', () => {
    assert.deepEqual(meshFlatFixture(), FLAT_FIXTURE);
  });

  test('which faces show, and in which group: textured, the faces against see-through blocks of another kind show, and see-through faces come last', () => {
    const GLASS = 5, STONE = 3, LEAVES = 9;
    // two blocks side by side high above the terrain -> faces flat (all opaque), [opaque, see-through] textured
    const CASES = [
      [[STONE, STONE], 10, [10, 0]],
      [[STONE, GLASS], 10, [6, 5]],
      [[GLASS, GLASS], 10, [0, 10]],
      [[GLASS, LEAVES], 10, [0, 12]],
      [[LEAVES, STONE], 10, [6, 5]],
    ];
    for (const [[a, b], flat, textured] of CASES) {
      setBlock(4, 100, 4, a, true);
      setBlock(5, 100, 4, b, true);
      const chunk = world.get('0,3,0'), faces = () => {
        const [all, opaque] = made().lengths;
        return [opaque / 18, (all - opaque) / 18];
      };
      meshChunk(chunk, 0, 3, 0, false);
      const flatFaces = faces();
      meshChunk(chunk, 0, 3, 0, true);
      const texturedFaces = faces();
      chunk.fill(0);
      assert.deepEqual([flatFaces, texturedFaces], [[flat, 0], textured], `${a} + ${b}`);
    }
  });

  test('every textured face covers its block\'s own tile, and each corner is shaded by the blocks in front of it', () => {
    const STONE = 3;
    // A stone block with, in the layer above it, stone on +x, on +z and diagonally at +x -z.
    for (const [x, y, z] of [[0, 100, 0], [1, 101, 0], [0, 101, 1], [1, 101, -1]]) setBlock(x, y, z, STONE, true);
    meshChunk(world.get('0,3,0'), 0, 3, 0, true);
    const { position, normal, color, uv } = made().attributes;
    assert.equal(uv.length, position.length / 3 * 2, 'two texture numbers a vertex');
    // u is the tile's layer plus the u within it; each face spans its whole
    // tile but for half a texel at each edge.
    const layer = ATLAS_TILES.indexOf('stone'), us = new Set(), vs = new Set();
    for (let v = 0; v < uv.length; v += 2) { us.add(uv[v]); vs.add(uv[v + 1]); }
    const [u0, u1] = [...us].sort((a, b) => a - b), [v0, v1] = [...vs].sort((a, b) => a - b), inset = 0.5 / TILE_PIXELS;
    assert.deepEqual([us.size, vs.size], [2, 2]);
    for (const [low, high, base] of [[u0, u1, layer], [v0, v1, 0]]) {
      assert.ok(Math.abs(low - (base + inset)) < 1e-6 && Math.abs(high - (base + 1 - inset)) < 1e-6, `${low}..${high} on ${base}`);
    }
    // The top face of (0, 100, 0): light per corner, and the corners both triangles share.
    const light = {}, top = [];
    for (let v = 0; v < position.length / 3; v++) {
      const p = position.subarray(v * 3, v * 3 + 3);
      if (normal[v * 3 + 1] === 1 && p[1] === 101 && p[0] <= 1 && p[2] >= 0 && p[2] <= 1) {
        light[p.join(',')] = color[v * 3];
        top.push(p.join(','));
      }
    }
    const shared = top.slice(0, 3).filter(c => top.slice(3).includes(c));
    assert.deepEqual({ light, shared: shared.sort() }, {
      light: { '0,101,0': 1, '1,101,0': Math.fround(0.62), '1,101,1': Math.fround(0.45), '0,101,1': Math.fround(0.8) },
      // the darker pair, 0.8 + 0.62 against 1 + 0.45: the split runs between them
      shared: ['0,101,1', '1,101,0'],
    });
  });
});

// Looks from (0.5, 100.5, 5) straight along -z, flying, so the player stays
// put: two glass blocks at z = 0, one with brick right behind it and one
// with sky behind it, and a brick block above them seen bare; and any more
// blocks asked for. The terrain lies far below the view.
function buildWindowScene(more = []) {
  const BRICK = 8, GLASS = 5;
  for (const [x, y, z, id] of [[-1, 100, 0, GLASS], [1, 100, 0, GLASS], [-1, 100, -1, BRICK], [0, 102, 0, BRICK], ...more]) setBlock(x, y, z, id, true);
  fly = true;
  player.pos.set(0.5, 100.5 - 1.6, 5);   // the eye 1.6 above the feet
  look.yaw = look.pitch = 0;
  cam.rotation.set(0, 0, 0);
}

// Squares of the 640x360 picture: the face centres of the glass before the
// brick, the glass before the sky, the bare brick, and the block between
// the two glass ones (sky when there is none).
const SPOTS = { glassOverBrick: [261, 180], glassOverSky: [379, 180], brick: [320, 63], middle: [320, 180] };
const SPOT_HALF = 12;

async function picture(page) {
  await page.evaluate(() => { while (toBuild.size) remeshTick(100); });
  await stepFrames(page, 2);
  const { width, data } = await pngPixels(page, await page.screenshot());
  const spot = ([cx, cy]) => {
    const colours = [];
    for (let y = cy - SPOT_HALF; y < cy + SPOT_HALF; y++) {
      for (let x = cx - SPOT_HALF; x < cx + SPOT_HALF; x++) {
        const i = (y * width + x) * 4;
        colours.push([data[i], data[i + 1], data[i + 2]]);
      }
    }
    const mean = [0, 1, 2].map(c => Math.round(colours.reduce((s, p) => s + p[c], 0) / colours.length));
    return { mean, kinds: new Set(colours.map(p => p.join())).size };
  };
  return Object.fromEntries(Object.entries(SPOTS).map(([name, at]) => [name, spot(at)]));
}
const apart = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// The textures load in the background: the picture, taken again until it
// shows them (or half a minute has gone).
async function texturedPicture(page, shown) {
  for (const end = Date.now() + 30000; ;) {
    const got = await picture(page);
    if (shown(got) || Date.now() > end) return got;
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}

const hidePanels = page => page.addStyleTag({ content: '#menu, #hint, #hud, #net, #cross, #hotbar, #picker, #settings { display: none !important }' });
const setTextured = (page, on) => page.evaluate(on => {
  const box = document.getElementById('texturedBlocks');
  box.checked = on;
  box.dispatchEvent(new Event('change'));
}, on);

// Each chunk mesh in the scene: how it is drawn, and a hash of its positions
// and colours.
const meshesShown = page => page.evaluate(() => Object.fromEntries([...meshes].map(([k, m]) => {
  let hash = 2166136261;
  for (const name of ['position', 'color']) {
    const bytes = new Uint8Array(m.geometry.getAttribute(name).array.slice().buffer);
    for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 16777619);
  }
  const drawn = Array.isArray(m.material) ? `${m.material.length} materials` : 'one material';
  return [k, { drawn, uv: m.geometry.hasAttribute('uv'), groups: m.geometry.groups.length, hash }];
})));

describe('textured blocks in the picture', () => {
  let game, page, flatMeshes;
  before(async () => {
    game = await openGame({ frames: 'manual', viewport: { width: 640, height: 360 } });
    page = game.page;
    await hidePanels(page);
    await page.evaluate(buildWindowScene);
    await stepFrames(page, 1);
  });
  after(() => game?.close());

  test('flat, faces are plain colours and the glass hides what is behind it; no texture is fetched', async () => {
    const flat = await picture(page);
    assert.equal(flat.brick.kinds, 1, 'one colour over the brick face');
    assert.ok(apart(flat.glassOverBrick.mean, flat.glassOverSky.mean) <= 1, `glass alike over brick and sky: ${JSON.stringify(flat)}`);
    assert.deepEqual(game.requests.filter(u => u.includes('/textures/')), []);
    flatMeshes = await meshesShown(page);
  });

  test('textured, every tile comes from /textures/, faces show their texture and the glass lets the brick behind it through', async () => {
    await setTextured(page, true);
    const textured = await texturedPicture(page, got => got.brick.kinds >= 3 && apart(got.glassOverBrick.mean, got.glassOverSky.mean) > 20);
    const fetched = game.requests.filter(u => u.includes('/textures/')).map(u => new URL(u).pathname).sort();
    assert.deepEqual(fetched, ATLAS_TILES.map(n => `/textures/${n}.png`).sort());
    const drawn = Object.values(await meshesShown(page));
    assert.ok(drawn.length > 0 && drawn.every(m => m.drawn === '2 materials' && m.uv && m.groups === 2), 'every chunk rebuilt textured, opaque and see-through faces apart');
    assert.ok(textured.brick.kinds >= 3, `the brick's grid shows: ${textured.brick.kinds} colours`);
    assert.ok(apart(textured.glassOverBrick.mean, textured.glassOverSky.mean) > 20, `brick seen through the glass: ${JSON.stringify(textured)}`);
    assert.ok(textured.glassOverBrick.mean[0] > textured.glassOverBrick.mean[2], 'warmed by the brick, where the sky makes it blue');
  });

  test('turned off again, every chunk is rebuilt flat, as it was before textures', async () => {
    await setTextured(page, false);
    const flat = await picture(page);
    assert.equal(flat.brick.kinds, 1);
    const now = await meshesShown(page);
    for (const [k, before] of Object.entries(flatMeshes)) assert.deepEqual(now[k], before, k);
    assert.ok(Object.values(now).every(m => m.drawn === 'one material' && !m.uv && m.groups === 0));
  });
});

describe('a texture that cannot be loaded', () => {
  let game, page;
  before(async () => {
    game = await openGame({ frames: 'manual', viewport: { width: 640, height: 360 } });
    page = game.page;
    await page.route(/\/textures\/brick\.png$/, route => route.abort());
    await hidePanels(page);
    // stone between the two glass blocks
    await page.evaluate(buildWindowScene, [[0, 100, 0, 3]]);
    await stepFrames(page, 1);
  });
  after(() => game?.close());

  test('is named in the status line, and its blocks keep their flat colour; the others are drawn', async () => {
    const flat = await picture(page);
    await setTextured(page, true);
    // Animation frames run only when stepped, so this polls on a timer.
    await page.waitForFunction(() => document.getElementById('worldStatus').textContent !== '', null, { polling: 50 });
    const got = await page.evaluate(() => ({ status: document.getElementById('worldStatus').textContent, texturedBlocks }));
    assert.deepEqual(got, {
      status: 'Nie udało się wczytać tekstur, więc część bloków ma jednolite kolory. Brakuje: brick.png',
      texturedBlocks: true,
    });
    const textured = await texturedPicture(page, shot => shot.middle.kinds >= 3);
    assert.ok(textured.middle.kinds >= 3, `stone has its own texture: ${textured.middle.kinds} colours`);
    assert.equal(textured.brick.kinds, 1, 'one colour over the brick face');
    assert.ok(apart(textured.brick.mean, flat.brick.mean) <= 2, `the brick as flat: ${JSON.stringify([textured.brick, flat.brick])}`);
  });
});
