// Streaming the world past the ground under the player: the view distance,
// chunk workers that generate and mesh, and chunk columns dropped far behind
// and made again with their edits. The page runs in Chromium with its frames
// stepped by hand; the workers' answers arrive between steps. What the
// workers are asked and answer is watched at the Worker class itself.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';
import { meshReach } from '../../page/mesher.js';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

// Init script: every Worker the page makes is watched. A chunk worker is one
// told a terrain seed; each keeps its unanswered jobs (number -> what was
// asked), and the arrays of every mesh a worker answered are remembered, so
// that a mesh in the scene tells whether a worker made it (the page shows a
// worker's arrays as they come).
function watchWorkers() {
  const Real = window.Worker;
  window.__chunkWorkers = [];
  window.__fromWorkers = new WeakSet();
  window.Worker = class extends Real {
    constructor(...args) {
      super(...args);
      this.jobsOut = new Map();
      this.addEventListener('message', ({ data }) => {
        if (data?.job !== undefined) this.jobsOut.delete(data.job);
        if (data?.t === 'mesh') for (const [, values] of data.attributes) __fromWorkers.add(values);
      });
    }
    postMessage(msg, ...rest) {
      if (msg?.t === 'terrain' && !__chunkWorkers.includes(this)) __chunkWorkers.push(this);
      if (msg?.job !== undefined) this.jobsOut.set(msg.job, { t: msg.t, cx: msg.cx, cy: msg.cy, cz: msg.cz });
      return super.postMessage(msg, ...rest);
    }
  };
}

// Installed in the page: who made each shown mesh, the chunks within the
// view distance whose mesh is not what the page's mesher (buildChunk) makes
// of the store as it is now, and the chunks within it that lack one.
function installProbes() {
  const chunkOf = k => k.split(',').map(Number);
  const streamColumn = () => [Math.floor(player.pos.x / CHW), Math.floor(player.pos.z / CHD)];
  window.columnsFrom = (cx, cz) => {
    const [sx, sz] = streamColumn();
    return Math.max(Math.abs(cx - sx), Math.abs(cz - sz));
  };
  window.shownBy = k => (meshes.has(k) ? (__fromWorkers.has(meshes.get(k).geometry.getAttribute('position').array) ? 'worker' : 'page') : 'none');
  // Each mesh within the distance is built anew by the page and compared
  // with what was shown (so afterwards every one of them is the page's).
  window.staleMeshes = () => {
    const wrong = [];
    for (const [k, mesh] of [...meshes]) {
      const [cx, cy, cz] = chunkOf(k);
      if (columnsFrom(cx, cz) > viewDistance) continue;
      const shown = mesh.geometry;
      const had = Object.entries(shown.attributes).map(([name, a]) => [name, a.itemSize, a.array.slice()]);
      const groups = JSON.stringify(shown.groups);
      buildChunk(cx, cy, cz);
      const made = meshes.get(k).geometry;
      if (String(Object.keys(made.attributes)) !== String(had.map(a => a[0]))) wrong.push(`${k} attributes`);
      for (const [name, itemSize, values] of had) {
        const now = made.getAttribute(name);
        if (!now || now.itemSize !== itemSize || now.array.length !== values.length || now.array.some((v, i) => v !== values[i])) wrong.push(`${k} ${name}`);
      }
      if (JSON.stringify(made.groups) !== groups) wrong.push(`${k} groups`);
    }
    return wrong;
  };
  // Every chunk column within the view distance generated, and each of its
  // chunks with a mesh.
  window.unmeshed = () => {
    const out = [];
    const [sx, sz] = streamColumn();
    for (let x = sx - viewDistance; x <= sx + viewDistance; x++) {
      for (let z = sz - viewDistance; z <= sz + viewDistance; z++) if (!columnGenerated(x, z)) out.push(`column ${x},${z}`);
    }
    for (const k of world.keys()) {
      const [cx, , cz] = chunkOf(k);
      if (columnsFrom(cx, cz) <= viewDistance && !meshes.has(k)) out.push(k);
    }
    return out;
  };
  // Streaming one ring past the distance, so that meshes are final.
  window.ungenerated = () => {
    if (viewDistance <= RADIUS) return 0;
    const [sx, sz] = streamColumn(), reach = viewDistance + 1;
    let n = 0;
    for (let x = sx - reach; x <= sx + reach; x++) for (let z = sz - reach; z <= sz + reach; z++) if (!columnGenerated(x, z)) n++;
    return n;
  };
  window.jobsOut = () => __chunkWorkers.reduce((n, w) => n + w.jobsOut.size, 0);
  window.busy = () => jobsOut() + toBuild.size + ungenerated() + unmeshed().length;
  window.columnsKept = () => new Set([...world.keys()].map(k => { const [cx, , cz] = chunkOf(k); return columnKey(cx, cz); })).size;
  // The player hovers where it is put.
  window.hoverAt = (x, y, z) => { fly = true; player.pos.set(x, y, z); player.vel.set(0, 0, 0); };
}

// Steps frames until streaming has nothing left to do (the workers answer
// between steps).
async function settle(timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let quiet = 0;
  while (quiet < 3) {
    if (Date.now() > end) throw new Error(`streaming still busy: ${await evaluate(() => [jobsOut(), toBuild.size, ungenerated(), unmeshed().slice(0, 5)])}`);
    await stepFrames(page, 1);
    quiet = await evaluate(() => busy() === 0) ? quiet + 1 : 0;
    await new Promise(r => setTimeout(r, 5));
  }
}

// A fresh page, its frames stepped by hand, with the probes.
async function freshGame() {
  await game?.close();
  game = await openGame({ frames: 'manual', initScript: watchWorkers });
  page = game.page;
  await evaluate(installProbes);
}

before(freshGame);
after(() => game?.close());

describe('view distance', () => {
  const DISTANCES = [
    // asked, given
    [2, 2], [12, 12], [7, 7], [1, 2], [0, 2], [-5, 2], [13, 12], [100, 12], [7.4, 7], [7.5, 8], [Infinity, 12],
  ];
  test('setViewDistance takes whole chunk columns from 2 to 12, and the fog ends at the edge', async () => {
    const got = await evaluate(asked => asked.map(n => {
      const given = setViewDistance(n);
      return [given, viewDistance, scene.fog.far, scene.fog.far - scene.fog.near];
    }), DISTANCES.map(([n]) => n));
    assert.deepEqual(got, DISTANCES.map(([, d]) => [d, d, d * 16 + 12, 16]));
  });

  test('a distance that is no number is refused and changes nothing', async () => {
    const got = await evaluate(() => {
      setViewDistance(5);
      const refused = [NaN, undefined, 'far'].map(n => { try { setViewDistance(n); return 'taken'; } catch (e) { return e.name; } });
      return [refused, viewDistance, scene.fog.far];
    });
    assert.deepEqual(got, [['RangeError', 'RangeError', 'RangeError'], 5, 92]);
  });
});

describe('the default distance', () => {
  before(freshGame);

  test('is the ground alone: no worker, the start area made and meshed on the page as always', async () => {
    await settle();
    const got = await evaluate(() => [viewDistance, __chunkWorkers.length, world.size, meshes.size, [...meshes.keys()].every(k => shownBy(k) === 'page')]);
    assert.deepEqual(got, [2, 0, 27, 27, true]);
  });
});

describe('chunk workers', () => {
  beforeEach(freshGame);

  for (const textured of [false, true]) test(`distance 5${textured ? ', textured' : ''}: every chunk within it is meshed by the workers, each as the page mesher makes it`, async () => {
    if (textured) {
      await page.click('#btnSettings');
      await page.check('#texturedBlocks');
      await page.click('#settingsClose');
      assert.equal(await evaluate(() => texturedBlocks), true);
    }
    await evaluate(() => setViewDistance(5));
    await settle();
    const got = await evaluate(() => ({
      // Rings 4 and 5: past what rebuilds queued by the ground's columns reach.
      outerByPage: [...meshes.keys()].filter(k => {
        const [cx, , cz] = k.split(',').map(Number);
        return columnsFrom(cx, cz) >= 4 && columnsFrom(cx, cz) <= 5 && shownBy(k) !== 'worker';
      }),
      unmeshed: unmeshed(), workers: __chunkWorkers.length, stale: staleMeshes(),
    }));
    assert.deepEqual(got.unmeshed, []);
    assert.deepEqual(got.stale, []);
    assert.equal(got.workers, 2);
    assert.deepEqual(got.outerByPage, []);
  });

  // A worker's own answers beside the page's generator and mesher, on the
  // same cells: terrain columns of every kind, then chunks with edits of
  // every kind (on seams between chunks and layers, glass, a floating
  // block, dug holes, a chunk with no face, a chunk all solid).
  test('a worker generates and meshes exactly as the page does, edits included', async () => {
    const got = await evaluate(async reach => {
      const worker = new Worker(URL.createObjectURL(new Blob([document.getElementById('chunkWorker').textContent])));
      const ask = msg => new Promise(resolve => { worker.onmessage = e => resolve(e.data); worker.postMessage(msg); });
      const wrong = [];
      const columns = [[0, 0], [1, 0], [-19, -12], [-18, -11], [40, -60], [-12, 8]];
      for (const [cx, cz] of columns) {
        const answer = await ask({ t: 'generate', job: 1, cx, cz });
        ensureAround(cx * CHW + 8, cz * CHD + 8);
        const layers = [...world.keys()].map(k => k.split(',').map(Number)).filter(([x, , z]) => x === cx && z === cz).map(([, y]) => y).sort((a, b) => a - b);
        if (answer.layers.join() !== layers.join()) wrong.push(`layers of ${cx},${cz}: ${answer.layers} / ${layers}`);
        answer.layers.forEach((cy, i) => {
          const mine = world.get(key(cx, cy, cz));
          if (!mine || answer.cells[i].some((v, c) => v !== mine[c])) wrong.push(`cells of ${cx},${cy},${cz}`);
        });
      }
      const edits = [
        [0, 20, 0, 5], [3, 45, -7, 8], [15, 25, 3, 0], [16, 25, 3, 4], [8, 31, 8, 9], [8, 32, 8, 9], [5, 0, 5, 0],
        [-1, 10, -1, 6], [20, 60, 20, 7], [17, 28, 17, 0], [17, 27, 17, 0],
      ];
      for (const [x, y, z, id] of edits) setBlock(x, y, z, id, true);
      for (let x = 0; x < 16; x++) for (let z = 0; z < 16; z++) for (let y = 64; y < 96; y++) setBlock(x - 32, y, z, 3, true);
      setBlock(-40, 100, -40, 2, true);
      for (const k of [...world.keys()]) {
        const [cx, cy, cz] = k.split(',').map(Number);
        const cells = reach.map(([dx, dy, dz]) => world.get(key(cx + dx, cy + dy, cz + dz))?.slice() ?? null);
        const answer = await ask({ t: 'mesh', job: 2, cx, cy, cz, textured: false, cells });
        buildChunk(cx, cy, cz);
        const mine = meshes.get(k).geometry;
        const names = Object.keys(mine.attributes);
        if (answer.attributes.map(a => a[0] + a[2]).join() !== names.map(n => n + mine.getAttribute(n).itemSize).join()) wrong.push(`attributes of ${k}`);
        for (const [name, theirs] of answer.attributes) {
          const values = mine.getAttribute(name)?.array ?? [];
          if (theirs.length !== values.length || theirs.some((v, j) => v !== values[j])) wrong.push(`${name} of ${k}`);
        }
      }
      worker.terminate();
      return { wrong, chunks: world.size };
    }, meshReach(false));
    assert.deepEqual(got.wrong, []);
    assert.ok(got.chunks >= 12, `${got.chunks} chunks compared`);
  });

  test('an edit made while its column is generated in a worker lands on the terrain', async () => {
    const got = await evaluate(() => {
      setViewDistance(4);
      __frameCallbacks.splice(0).forEach(cb => cb(last + 16));   // the first jobs go out
      const asked = __chunkWorkers.flatMap(w => [...w.jobsOut.values()]).find(job => job.t === 'generate');
      const x = asked.cx * 16 + 5, z = asked.cz * 16 + 6;
      setBlock(x, 3, z, 8);       // inside the stone
      setBlock(x, 40, z, 7);      // in the air, in layer 1
      return [x, z];
    });
    await settle();
    const cells = await evaluate(([x, z]) => [getBlock(x, 3, z), getBlock(x, 40, z), getBlock(x, 2, z), staleMeshes()], got);
    assert.deepEqual(cells, [8, 7, 3, []]);
  });

  test('a chunk written while a worker meshes it is meshed again, with the write', async () => {
    await evaluate(() => setViewDistance(4));
    let edited = null;
    for (let i = 0; i < 400 && !edited; i++) {
      await stepFrames(page, 1);
      edited = await evaluate(() => {
        for (const job of __chunkWorkers.flatMap(w => [...w.jobsOut.values()])) {
          if (job.t !== 'mesh' || job.cy !== 0 || columnsFrom(job.cx, job.cz) < 3) continue;
          const x = job.cx * 16 + 7, z = job.cz * 16 + 7;
          setBlock(x, 31, z, 8);
          return [key(job.cx, job.cy, job.cz), x, z];
        }
        return null;
      });
      await new Promise(r => setTimeout(r, 2));
    }
    assert.ok(edited, 'a mesh job was seen on its way');
    await settle();
    const got = await evaluate(([k, x, z]) => {
      const position = meshes.get(k).geometry.getAttribute('position').array;
      let top = false;   // the brick's top face at y 32
      for (let i = 0; i < position.length; i += 3) if (position[i] === x && position[i + 1] === 32 && position[i + 2] === z) top = true;
      return [getBlock(x, 31, z), top, shownBy(k), staleMeshes()];
    }, edited);
    assert.deepEqual(got, [8, true, 'page', []]);
  });
});

// Init script, after watchWorkers: the first generate job goes to its worker
// with a column x the worker cannot compute with (a BigInt), so that the job
// fails there; the first mesh answer is spoilt before the page reads it.
function spoilFirstJobs() {
  const Watched = window.Worker;
  window.__spoilt = { column: null, chunk: null };
  window.Worker = class extends Watched {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', ({ data }) => {
        if (data?.t !== 'mesh' || __spoilt.chunk) return;
        __spoilt.chunk = [data.cx, data.cy, data.cz];
        data.attributes = 5;
      });
    }
    postMessage(msg, ...rest) {
      if (msg?.t === 'generate' && !__spoilt.column) {
        __spoilt.column = [msg.cx, msg.cz];
        return super.postMessage({ ...msg, cx: BigInt(msg.cx) }, ...rest);
      }
      return super.postMessage(msg, ...rest);
    }
  };
}

describe('a worker job that fails, an answer that cannot be used', () => {
  test('each is told once and done on the page instead; the answers after them still land, and the world within the distance is whole', async () => {
    await game?.close();
    game = await openGame({ frames: 'manual', initScript: `(${watchWorkers})(); (${spoilFirstJobs})();` });
    page = game.page;
    const told = [];
    page.on('console', m => { if (m.type() === 'error') told.push(m.text()); });
    await evaluate(installProbes);
    await evaluate(() => setViewDistance(5));
    await settle();
    const got = await evaluate(() => ({
      spoilt: __spoilt,
      column: columnGenerated(...__spoilt.column),
      chunk: meshes.has(key(...__spoilt.chunk)),
      unmeshed: unmeshed(), stale: staleMeshes(),
    }));
    assert.ok(got.spoilt.column && got.spoilt.chunk, JSON.stringify(got.spoilt));
    assert.deepEqual([got.column, got.chunk, got.unmeshed, got.stale], [true, true, [], []]);
    assert.equal(told.filter(t => t.startsWith('chunk worker job failed')).length, 1, told.join('\n'));
    assert.equal(told.filter(t => t.startsWith('chunk worker answer "mesh" not put in place')).length, 1, told.join('\n'));
    assert.deepEqual(game.errors, []);
    await freshGame();
  });
});

describe('dropping far chunk columns', () => {
  before(freshGame);

  test('columns left behind are dropped and come back with their edits; memory stays bounded', async () => {
    await evaluate(() => { setViewDistance(3); hoverAt(8, 40, 8); });
    await settle();
    const edits = [[8, 28, 8, 0], [8, 27, 8, 0], [9, 29, 9, 4], [3, 50, 3, 8], [3, 70, 3, 8], [-5, -3, -5, 6], [40, 10, 40, 5]];
    await evaluate(edits => { for (const [x, y, z, id] of edits) setBlock(x, y, z, id); }, edits);
    await settle();

    // Out along x, past several view distances, and a stop at each.
    const sizes = [];
    for (const x of [400, 800, 1200, 1600]) {
      await evaluate(x => hoverAt(x, 40, 8), x);
      await settle();
      sizes.push(await evaluate(() => [world.size, meshes.size, columnsKept()]));
    }
    const away = await evaluate(edits => ({
      home: world.has('0,0,0') || meshes.has('0,0,0') || columnGenerated(0, 0),
      cells: edits.map(([x, y, z]) => changedCells.get(`${x},${y},${z}`)),
    }), edits);
    assert.equal(away.home, false, 'the start area is dropped');
    assert.deepEqual(away.cells, edits.map(e => e[3]), 'the changed cells are all kept');
    const keep = (2 * (3 + 3) + 1) ** 2;
    for (const [chunks, meshCount, columns] of sizes) {
      assert.ok(columns <= keep && chunks <= 2 * keep && meshCount <= chunks, `${chunks} chunks, ${meshCount} meshes, ${columns} columns`);
    }

    await evaluate(() => hoverAt(8, 40, 8));
    await settle();
    const back = await evaluate(edits => ({
      cells: edits.map(([x, y, z]) => getBlock(x, y, z)),
      untouched: [[8, 26, 8], [9, 28, 9], [3, 49, 3], [40, 9, 40]].map(([x, y, z]) => getBlock(x, y, z) === terrainAt(x, y, z)),
      unmeshed: unmeshed(), stale: staleMeshes(),
    }), edits);
    assert.deepEqual(back, { cells: edits.map(e => e[3]), untouched: [true, true, true, true], unmeshed: [], stale: [] });
  });

  test('an edit from the room for a column not kept here is recorded, makes no chunk, and shows once the player gets there', async () => {
    const got = await evaluate(() => {
      hoverAt(8, 40, 8);
      const before = world.size;
      mpOnMessage('a-client', { t: 'edit', x: 2000, y: 12, z: 2000, id: 9 });
      return [world.size - before, changedCells.get('2000,12,2000'), getBlock(2000, 12, 2000)];
    });
    assert.deepEqual(got, [0, 9, 0]);
    await evaluate(() => hoverAt(2000, 40, 2000));
    await settle();
    assert.equal(await evaluate(() => getBlock(2000, 12, 2000)), 9);
  });
});
