// The player's movement: held keys, walking, sprinting, jumping, falling,
// collision, step-up, fly mode and its toggle. The frame loop is stopped
// (animation frames run only on request, and none is requested), so nothing
// but the test moves the player: each case builds a small world with setBlock
// and drives move(dt) itself with chosen keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame } from './harness.mjs';

let game, page;

// Page-side helpers, installed as window.fx.
function installFixtures() {
  window.fx = {
    // Empties the world, then fills boxes of cells [x0, y0, z0, x1, y1, z1, id = stone], ends included.
    build(boxes) {
      resetWorld();
      for (const [x0, y0, z0, x1, y1, z1, id = 3] of boxes) {
        for (let x = x0; x <= x1; x++) for (let y = y0; y <= y1; y++) for (let z = z0; z <= z1; z++) setBlock(x, y, z, id, true);
      }
    },
    // The player at rest at pos, facing yaw, in the given mode, holding exactly the given keys.
    reset({ pos, held = [], yaw = 0, flying = false }) {
      player.pos.set(...pos);
      player.vel.set(0, 0, 0);
      look.yaw = yaw;
      fly = flying;
      fx.hold(held);
    },
    hold(held) {
      for (const k of Object.keys(keys)) delete keys[k];
      for (const k of held) keys[k] = true;
    },
    // Runs n frames of dt; answers the state after each.
    run(n, dt) {
      const trace = [];
      for (let i = 0; i < n; i++) {
        move(dt);
        trace.push({ x: player.pos.x, y: player.pos.y, z: player.pos.z, vx: player.vel.x, vy: player.vel.y, vz: player.vel.z });
      }
      return trace;
    },
  };
}

const evaluate = (fn, arg) => page.evaluate(fn, arg);
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

before(async () => {
  game = await openGame({ frames: 'manual' });
  page = game.page;
  await evaluate(installFixtures);
});
after(() => game?.close());

// A stone floor whose top face is at y = 11.
const FLOOR = [-8, 10, -12, 8, 10, 8];

describe('walking, gravity and collision', () => {
  for (const dt of [1 / 60, 1 / 30, 0.05]) {
    test(`resting on a floor at dt ${dt.toFixed(4)}: feet within 22·dt² above it, vel.y 0 after every frame`, async () => {
      const trace = await evaluate(dt => {
        fx.build([[-8, 10, -12, 8, 10, 8]]);
        fx.reset({ pos: [0.5, 11.5, 0.5] });
        return fx.run(80, dt).slice(40);
      }, dt);
      for (const s of trace) {
        assert.ok(s.y >= 11 && s.y - 11 < 22 * dt * dt, `feet at ${s.y}`);
        assert.equal(s.vy, 0);
      }
    });
  }

  // Apex heights of a jump from rest, as the frame time sets them.
  for (const [dt, apex] of [[1 / 60, 1.056], [0.05, 0.945]]) {
    test(`a jump from rest rises ${apex} at dt ${dt.toFixed(4)}, then lands and rests again`, async () => {
      const got = await evaluate(({ dt, floor }) => {
        fx.build([floor]);
        fx.reset({ pos: [0.5, 11, 0.5], held: ['Space'] });
        const rising = fx.run(1, dt);
        fx.hold([]);
        const flight = fx.run(60, dt);
        return { firstVy: rising[0].vy, top: Math.max(...flight.map(s => s.y)), end: flight.at(-1) };
      }, { dt, floor: FLOOR });
      assert.equal(got.firstVy, 7, 'the jump sets vel.y to 7 after the collision step');
      near(got.top - 11, apex, 0.0005, 'apex');
      assert.ok(got.end.y >= 11 && got.end.y - 11 < 22 * dt * dt && got.end.vy === 0, `landed at ${got.end.y}`);
    });
  }

  // Held up by the box's edge alone, the centre of the feet over air: no jump.
  for (const [x, jumps] of [[1.2, false], [0.8, true]]) {
    test(`Space held with the centre of the feet at x ${x} over a one-block floor: ${jumps ? 'jumps' : 'no jump'}`, async () => {
      const got = await evaluate(x => {
        fx.build([[0, 10, 0, 0, 10, 0]]);
        fx.reset({ pos: [x, 11, 0.5], held: ['Space'] });
        const trace = fx.run(20, 1 / 60);
        return { top: Math.max(...trace.map(s => s.y)), low: Math.min(...trace.map(s => s.y)) };
      }, x);
      assert.equal(got.low, 11, 'the floor block holds the player');
      assert.equal(got.top > 11.5, jumps);
    });
  }

  // Walking towards -z onto a platform of the given height, cells z <= -3, so its near face is at z = -2.
  const walls = [
    { height: 1, dt: 1 / 60, jump: false, climbs: true },
    { height: 1, dt: 0.05, jump: false, climbs: true },
    { height: 2, dt: 1 / 60, jump: false, climbs: true },
    { height: 2, dt: 0.05, jump: false, climbs: true },
    { height: 3, dt: 1 / 60, jump: false, climbs: false },
    { height: 3, dt: 1 / 60, jump: true, climbs: true },
    { height: 3, dt: 0.05, jump: true, climbs: false },
  ];
  for (const { height, dt, jump, climbs } of walls) {
    test(`a platform ${height} high at dt ${dt.toFixed(4)}${jump ? ' with Space held' : ''}: ${climbs ? 'climbed' : 'stops the player'}`, async () => {
      const end = await evaluate(({ height, dt, jump, floor }) => {
        fx.build([floor, [-8, 11, -12, 8, 10 + height, -3]]);
        fx.reset({ pos: [0.5, 11, 0.5], held: jump ? ['KeyW', 'Space'] : ['KeyW'] });
        fx.run(Math.ceil(6 / (6 * dt)), dt);
        fx.hold([]);
        return fx.run(Math.ceil(2 / dt), dt).at(-1);
      }, { height, dt, jump, floor: FLOOR });
      const ground = climbs ? 11 + height : 11;
      assert.ok(end.y >= ground && end.y - ground < 22 * dt * dt, `feet at ${end.y}, ground ${ground}`);
      if (climbs) assert.ok(end.z < -2.3, `on the platform: z ${end.z}`);
      else assert.ok(end.z > -1.7 && end.z <= -1.7 + 6 * dt + 1e-9, `stopped short of the face at -2 by at most one step: z ${end.z}`);
      assert.equal(end.x, 0.5, 'x untouched');
    });
  }

  test('under a ceiling too low above a step, the player is lifted, drops back and stays on the floor', async () => {
    const got = await evaluate(floor => {
      // A step one high at z <= -3 with a ceiling at layer 13 over it: 1 unit of room.
      fx.build([floor, [-8, 11, -12, 8, 11, -3], [-8, 13, -12, 8, 13, -3]]);
      fx.reset({ pos: [0.5, 11, 0.5], held: ['KeyW'] });
      const walking = fx.run(120, 1 / 60);
      fx.hold([]);
      return { lifted: walking.some(s => s.y >= 12), end: fx.run(60, 1 / 60).at(-1) };
    }, FLOOR);
    assert.ok(got.lifted, 'the step-up lifts the player into the ceiling');
    assert.ok(got.end.y >= 11 && got.end.y < 11.01 && got.end.z > -3, `back on the floor: ${JSON.stringify(got.end)}`);
  });

  for (const [what, boxes, start, held, check] of [
    ['walked through', [FLOOR, [-8, 11, -3, 8, 11, -3, 5]], [0.5, 11, 0.5], ['KeyW'], e => e.z < -4 && e.y === 11],
    ['fallen through', [FLOOR, [-8, 12, -8, 8, 12, 8, 5]], [0.5, 15, 0.5], [], e => e.y >= 11 && e.y < 11.01],
  ]) {
    test(`glass is ${what}`, async () => {
      const end = await evaluate(({ boxes, start, held }) => {
        fx.build(boxes);
        fx.reset({ pos: start, held });
        fx.run(60, 1 / 60);
        fx.hold([]);
        return fx.run(30, 1 / 60).at(-1);
      }, { boxes, start, held });
      assert.ok(check(end), JSON.stringify(end));
    });
  }

  test('a fall step longer than one unit passes a floor one block thick; a fall from rest does not', async () => {
    const got = await evaluate(() => {
      fx.build([[-2, 0, -2, 2, 0, 2]]);
      const fall = vy => {
        fx.reset({ pos: [0.5, 2.5, 0.5] });
        player.vel.y = vy;
        return fx.run(20, 0.05).at(-1).y;
      };
      return [fall(0), fall(-60)];
    });
    assert.ok(got[0] >= 1 && got[0] < 1.06, `from rest: ${got[0]}`);
    assert.ok(got[1] < -10, `at 60 units a second: ${got[1]}`);
  });
});

describe('speed and direction', () => {
  const r = Math.SQRT1_2 * 6, s = Math.SQRT1_2 * 10;
  const cases = [
    { held: [], vel: [0, 0] },
    { held: ['KeyW'], vel: [0, -6] },
    { held: ['KeyS'], vel: [0, 6] },
    { held: ['KeyA'], vel: [-6, 0] },
    { held: ['KeyD'], vel: [6, 0] },
    { held: ['KeyW', 'KeyD'], vel: [r, -r] },
    { held: ['KeyS', 'KeyA'], vel: [-r, r] },
    { held: ['KeyW', 'KeyS'], vel: [0, 0] },
    { held: ['KeyA', 'KeyD', 'KeyW'], vel: [0, -6] },
    { held: ['KeyW'], yaw: Math.PI / 2, vel: [-6, 0] },
    { held: ['KeyD'], yaw: Math.PI, vel: [-6, 0] },
    { held: ['KeyW', 'ShiftLeft'], vel: [0, -10] },
    { held: ['KeyW', 'KeyD', 'ShiftLeft'], vel: [s, -s] },
    { held: ['KeyW', 'ShiftRight'], vel: [0, -6] },
    { held: ['KeyW', 'ShiftLeft'], flying: true, vel: [0, -6] },
    { held: ['ArrowUp', 'ArrowLeft'], vel: [0, 0] },
  ];
  for (const { held, yaw = 0, flying = false, vel } of cases) {
    test(`${held.join('+') || 'no key'}${yaw ? ` at yaw ${yaw.toFixed(2)}` : ''}${flying ? ' flying' : ''}: moves at (${vel.map(v => v.toFixed(2))})`, async () => {
      const got = await evaluate(({ held, yaw, flying }) => {
        fx.build([]);
        fx.reset({ pos: [0.5, 40, 0.5], held, yaw, flying });
        const [s] = fx.run(1, 0.05);
        return { ...s, cam: cam.position.toArray() };
      }, { held, yaw, flying });
      near(got.vx, vel[0], 1e-12, 'vel.x');
      near(got.vz, vel[1], 1e-12, 'vel.z');
      near(got.x, 0.5 + vel[0] * 0.05, 1e-12, 'pos.x');
      near(got.z, 0.5 + vel[1] * 0.05, 1e-12, 'pos.z');
      assert.deepEqual(got.cam, [got.x, got.y + 1.6, got.z], 'the camera is at the eye');
    });
  }
});

describe('fly mode', () => {
  const dt = 0.05;
  for (const [held, rise] of [[[], 0], [['Space'], 6 * dt], [['ShiftLeft'], -6 * dt], [['Space', 'ShiftLeft'], 0], [['ShiftRight'], 0]]) {
    test(`${held.join('+') || 'no key'}: ${rise.toFixed(2)} a frame, no gravity, vel.y 0`, async () => {
      const trace = await evaluate(({ held, dt }) => {
        fx.build([]);
        fx.reset({ pos: [0.5, 40, 0.5], held, flying: true });
        player.vel.y = -5;
        return fx.run(10, dt);
      }, { held, dt });
      trace.forEach((s, i) => {
        near(s.y, 40 + rise * (i + 1), 1e-9, `frame ${i + 1}`);
        assert.equal(s.vy, 0);
      });
    });
  }

  test('flying down enters the ground; there sideways moves into solid columns are refused while flying up works', async () => {
    const got = await evaluate(() => {
      fx.build([[-8, 0, -8, 8, 10, 8]]);
      fx.reset({ pos: [0.5, 11, 0.5], held: ['ShiftLeft'], flying: true });
      const sunk = fx.run(10, 0.05).at(-1);
      fx.hold(['KeyW']);
      const pushed = fx.run(5, 0.05).at(-1);
      fx.hold(['Space']);
      const rose = fx.run(20, 0.05).at(-1);
      return { sunk, pushed, rose };
    });
    near(got.sunk.y, 8, 1e-9, 'sank 3 units into the ground');
    assert.equal(got.pushed.z, 0.5, 'no move forward inside the ground');
    near(got.rose.y, 14, 1e-9, 'flew up through the ground');
  });

  test('no step-up in fly mode: flying into a low step stops the player', async () => {
    const got = await evaluate(floor => {
      fx.build([floor, [-8, 11, -12, 8, 11, -3]]);
      fx.reset({ pos: [0.5, 11, 0.5], held: ['KeyW'], flying: true });
      player.vel.z = -6;
      stepUp();
      const afterStepUp = player.pos.y;
      return { afterStepUp, end: fx.run(60, 1 / 60).at(-1) };
    }, FLOOR);
    assert.equal(got.afterStepUp, 11);
    assert.equal(got.end.y, 11);
    assert.ok(got.end.z > -1.7 && got.end.z <= -1.6 + 1e-9, `stopped at z ${got.end.z}`);
  });

  test('leaving fly mode falls from rest', async () => {
    const got = await evaluate(() => {
      fx.build([]);
      fx.reset({ pos: [0.5, 40, 0.5], held: [], flying: true });
      fx.run(3, 0.05);
      fly = false;
      return fx.run(2, 0.05);
    });
    near(got[0].vy, -22 * 0.05, 1e-12, 'vel.y after one frame');
    near(got[0].y, 40 - 22 * 0.05 * 0.05, 1e-12, 'feet after one frame');
    near(got[1].vy, -44 * 0.05, 1e-12, 'vel.y after two frames');
  });
});

describe('keys', () => {
  // Presses through the browser's own keyboard; a listener added after the
  // page's own sees whether they cancelled the default action.
  test('keydown holds a key until its keyup; Space and the arrows have their default cancelled', async () => {
    await evaluate(() => {
      fx.hold([]);
      window.cancelled = {};
      addEventListener('keydown', e => { cancelled[e.code] = e.defaultPrevented; });
    });
    const codes = ['KeyW', 'Space', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ShiftLeft', 'KeyQ'];
    for (const code of codes) await page.keyboard.down(code);
    const held = await evaluate(codes => codes.map(c => keys[c]), codes);
    for (const code of codes) await page.keyboard.up(code);
    const released = await evaluate(codes => codes.map(c => keys[c]), codes);
    assert.deepEqual(held, codes.map(() => true));
    assert.deepEqual(released, codes.map(() => false));
    assert.deepEqual(await evaluate(() => cancelled), {
      KeyW: false, Space: true, ArrowUp: true, ArrowDown: true, ArrowLeft: true, ArrowRight: true, ShiftLeft: false, KeyQ: false,
    });
  });

  // Space presses at the given times (ms) and the fly flag after each.
  const toggles = [
    { at: [0, 700, 1499], flags: 'off off on' },
    { at: [0, 700, 1500], flags: 'off off off' },
    { at: [0, 1000, 1600, 2000], flags: 'off off off on' },
    { at: [0, 100, 200, 300, 400, 500], flags: 'off off on on on off' },
    { at: [0, 30, 60], repeat: true, flags: 'off off on' },
  ];
  for (const { at, repeat = false, flags } of toggles) {
    test(`Space ${repeat ? 'held with auto-repeat' : 'pressed'} at ${at.join(', ')} ms: fly ${flags}`, async () => {
      const got = await evaluate(({ at, repeat }) => {
        const clock = performance.now;
        fly = false;
        try {
          return at.map((ms, i) => {
            performance.now = () => 50000 + ms;
            dispatchEvent(new KeyboardEvent('keydown', { code: 'Space', key: ' ', repeat: repeat && i > 0, cancelable: true }));
            dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyW', key: 'w', cancelable: true }));
            if (fly !== (flyflag.textContent === 'on')) throw new Error('flag and mode differ');
            return flyflag.textContent;
          });
        } finally {
          performance.now = clock;
          dispatchEvent(new KeyboardEvent('keyup', { code: 'Space' }));
          dispatchEvent(new KeyboardEvent('keyup', { code: 'KeyW' }));
        }
      }, { at, repeat });
      assert.equal(got.join(' '), flags);
    });
  }

  test('three real Space presses in quick succession turn fly on and the HUD says so', async () => {
    await evaluate(() => { fly = false; });
    for (let i = 0; i < 3; i++) await page.keyboard.press('Space');
    assert.deepEqual(await evaluate(() => [fly, document.getElementById('hud').textContent]), [true, 'HP: 20 | Blok: stone | Fly: on']);
  });

  // Alt+Tab while walking: the window loses the keyboard with W and Shift
  // down, and their release goes to another window.
  test('keys held when the window loses the keyboard are let go of: the player stops walking', async () => {
    await evaluate(() => { fx.reset({ pos: [0.5, 11, 0.5] }); fx.build([[-20, 10, -20, 20, 10, 20]]); });
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.down('KeyW');
    const walking = await evaluate(() => { fx.run(5, 0.02); return [keys.KeyW, keys.ShiftLeft]; });
    await evaluate(() => dispatchEvent(new FocusEvent('blur')));
    const got = await evaluate(() => {
      const before = player.pos.z;
      fx.run(5, 0.02);
      return { held: Object.keys(keys).filter(k => keys[k]), moved: player.pos.z - before };
    });
    await page.keyboard.up('KeyW');
    await page.keyboard.up('ShiftLeft');
    assert.deepEqual(walking, [true, true]);
    assert.deepEqual(got, { held: [], moved: 0 });
  });
});
