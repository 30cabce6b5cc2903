// The block world of the page: catalogue, chunk store and remesh queue,
// mesher, terrain and streaming, and the frame loop that drives them. The
// page runs in Chromium with its animation frames stepped by hand, and its
// state is read through its page-level names.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakePeerLibrary, openGame, pngPixels, stepFrames } from './harness.mjs';

// A straightforward chunk store and terrain, written from the rules alone:
// key texts built and looked up on every call, one setBlock per generated
// block, a set of the chunk columns streaming has generated, and every edit
// at heights 0..32 of a column not generated yet written again, lowest cell
// first, over that column's terrain once it is generated. Installed in the
// page as window.reference; the page's own store must end up identical to it.
function installReference() {
  const n2 = (x, z) => (Math.sin(0.08 * x) + Math.cos(0.07 * z)) * 0.5 + Math.sin(0.05 * (x + z)) * 0.5;
  const rem = (v, n) => ((v % n) + n) % n;
  const key = (cx, cy, cz) => `${cx},${cy},${cz}`;
  const make = () => {
    const ref = { world: new Map(), toBuild: new Set(), writes: 0, generated: new Set(), pending: new Map() };
    ref.setBlock = (wx, wy, wz, id) => {
      ref.writes++;
      const cx = Math.floor(wx / 16), cy = Math.floor(wy / 32), cz = Math.floor(wz / 16);
      const lx = rem(wx, 16), ly = rem(wy, 32), lz = rem(wz, 16);
      const column = `${cx},${cz}`;
      if (wy >= 0 && wy <= 32 && !ref.generated.has(column)) {
        if (!ref.pending.has(column)) ref.pending.set(column, new Map());
        ref.pending.get(column).set((wy * 16 + lz) * 16 + lx, [wx, wy, wz, id]);
      }
      const k = key(cx, cy, cz);
      if (!ref.world.has(k)) ref.world.set(k, new Uint8Array(8192));
      ref.world.get(k)[(ly * 16 + lz) * 16 + lx] = id;
      ref.toBuild.add(k);
      if (lx === 0) ref.toBuild.add(key(cx - 1, cy, cz));
      if (lx === 15) ref.toBuild.add(key(cx + 1, cy, cz));
      if (lz === 0) ref.toBuild.add(key(cx, cy, cz - 1));
      if (lz === 15) ref.toBuild.add(key(cx, cy, cz + 1));
      if (ly === 0) ref.toBuild.add(key(cx, cy - 1, cz));
      if (ly === 31) ref.toBuild.add(key(cx, cy + 1, cz));
    };
    ref.genCol = (wx, wz) => {
      const h = 18 + Math.floor(10 * n2(wx, wz));
      for (let y = 0; y <= h; y++) ref.setBlock(wx, y, wz, y === h ? 1 : y >= h - 2 ? 2 : 3);
    };
    ref.ensureAround = (px, pz) => {
      const cx = Math.floor(px / 16), cz = Math.floor(pz / 16);
      for (let x = cx - 2; x <= cx + 2; x++) {
        for (let z = cz - 2; z <= cz + 2; z++) {
          const column = `${x},${z}`;
          if (ref.generated.has(column)) continue;
          ref.generated.add(column);
          if (!ref.world.has(key(x, 0, z))) ref.world.set(key(x, 0, z), new Uint8Array(8192));
          for (let lx = 0; lx < 16; lx++) for (let lz = 0; lz < 16; lz++) ref.genCol(x * 16 + lx, z * 16 + lz);
          const edits = [...(ref.pending.get(column) || new Map())].sort((a, b) => a[0] - b[0]);
          ref.pending.delete(column);
          for (const [, edit] of edits) ref.setBlock(...edit);
          ref.toBuild.add(key(x, 0, z));
        }
      }
    };
    // Differences between this store and the page's, as readable lines.
    ref.differences = () => {
      const out = [];
      const refKeys = [...ref.world.keys()], pageKeys = [...world.keys()];
      if (refKeys.join(' ') !== pageKeys.join(' ')) out.push(`chunks: ${pageKeys.join(' ')} instead of ${refKeys.join(' ')}`);
      for (const [k, chunk] of ref.world) {
        const mine = world.get(k);
        if (mine && mine.some((v, i) => v !== chunk[i])) out.push(`contents of chunk ${k}`);
      }
      const refQueue = [...ref.toBuild].join(' '), pageQueue = [...toBuild].join(' ');
      if (refQueue !== pageQueue) out.push(`queue: ${pageQueue} instead of ${refQueue}`);
      return out;
    };
    return ref;
  };
  window.reference = make();
  window.makeReference = make;
}

// The six faces of a cell in the order they are tested: the outward normal
// and the four corners, counter-clockwise seen from outside.
const FACE_ROWS = [
  [[0, 0, 1], [[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]],
  [[0, 0, -1], [[1, 0, 0], [0, 0, 0], [0, 1, 0], [1, 1, 0]]],
  [[0, 1, 0], [[0, 1, 1], [1, 1, 1], [1, 1, 0], [0, 1, 0]]],
  [[0, -1, 0], [[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]]],
  [[1, 0, 0], [[1, 0, 1], [1, 0, 0], [1, 1, 0], [1, 1, 1]]],
  [[-1, 0, 0], [[0, 0, 0], [0, 0, 1], [0, 1, 1], [0, 1, 0]]],
];

// The mesh the rules give for one chunk, built with plain arrays and getBlock.
// FACE_ROWS is handed to the page with it.
function referenceMesh(cx, cy, cz) {
  const position = [], normal = [], color = [];
  for (let x = 0; x < 16; x++) for (let y = 0; y < 32; y++) for (let z = 0; z < 16; z++) {
    const wx = cx * 16 + x, wy = cy * 32 + y, wz = cz * 16 + z, b = getBlock(wx, wy, wz);
    if (b === 0) continue;
    const c = BLOCKS[b].color;
    for (const [n, corners] of FACE_ROWS) {
      if (getBlock(wx + n[0], wy + n[1], wz + n[2]) !== 0) continue;
      for (const i of [0, 1, 2, 0, 2, 3]) {
        position.push(wx + corners[i][0], wy + corners[i][1], wz + corners[i][2]);
        normal.push(...n);
        color.push(((c >> 16) & 255) / 255, ((c >> 8) & 255) / 255, (c & 255) / 255);
      }
    }
  }
  return { position, normal, color };
}

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

before(async () => {
  game = await openGame({ frames: 'manual' });
  page = game.page;
  await evaluate(`(${installReference})(); window.referenceMesh = ${referenceMesh};`);
  await evaluate(rows => { window.FACE_ROWS = rows; }, FACE_ROWS);
});
after(() => game?.close());

describe('block catalogue', () => {
  test('ten kinds, id equal to position, as the table gives them', async () => {
    const { blocks, pickable, colors } = await evaluate(() => ({ blocks: BLOCKS, pickable: PICKABLE, colors: COLORS }));
    assert.deepEqual(blocks.map(b => [b.id, b.name, b.solid, b.color]), [
      [0, 'air', false, 0x000000], [1, 'grass', true, 0x6dbb6f], [2, 'dirt', true, 0x7d5a40],
      [3, 'stone', true, 0x8e8f91], [4, 'planks', true, 0xb68c57], [5, 'glass', false, 0xbfe1ff],
      [6, 'sand', true, 0xeadf9f], [7, 'wool', true, 0xe9e9e9], [8, 'brick', true, 0xa05045],
      [9, 'leaves', true, 0x6fbf6f],
    ]);
    assert.deepEqual(blocks.map(b => Object.keys(b)), blocks.map(() => ['id', 'name', 'solid', 'color']));
    assert.deepEqual(pickable, [1, 2, 3, 4, 5, 6, 7, 8, 9]);
    assert.deepEqual(Object.entries(colors), blocks.slice(1).map(b => [b.name, b.color]));
  });
});

describe('chunk store', () => {
  beforeEach(() => evaluate(() => resetWorld()));

  test('key and idx', async () => {
    const got = await evaluate(() => ({
      keys: [key(-2, 0, -1), key(0, 0, 0), key(10, -3, 123)],
      idx: [idx(0, 0, 0), idx(1, 0, 0), idx(0, 0, 1), idx(0, 1, 0), idx(15, 5, 15), idx(15, 31, 15)],
      dims: [CHW, CHH, CHD],
    }));
    assert.deepEqual(got, {
      keys: ['-2,0,-1', '0,0,0', '10,-3,123'], idx: [0, 1, 16, 256, 1535, 8191], dims: [16, 32, 16],
    });
  });

  // cell -> the one chunk that holds it and its local cell there
  const CELLS = [
    [[0, 0, 0], '0,0,0', [0, 0, 0]],
    [[-1, 5, -1], '-1,0,-1', [15, 5, 15]],
    [[-16, 0, 7], '-1,0,0', [0, 0, 7]],
    [[-17, 0, 0], '-2,0,0', [15, 0, 0]],
    [[16, 0, 0], '1,0,0', [0, 0, 0]],
    [[5, 40, 5], '0,1,0', [5, 8, 5]],
    [[0, -1, 0], '0,-1,0', [0, 31, 0]],
    [[-33, -33, -33], '-3,-2,-3', [15, 31, 15]],
    [[40000, 100, -40000], '2500,3,-2500', [0, 4, 0]],
  ];
  for (const [cell, chunkKey, local] of CELLS) {
    test(`cell ${cell} lies in chunk ${chunkKey} at ${local}`, async () => {
      const got = await evaluate(([[x, y, z], [lx, ly, lz]]) => {
        const before = getBlock(x, y, z), storedBefore = world.size;
        setBlock(x, y, z, 7, true);
        const [k] = world.keys(), chunk = world.get(k);
        return {
          before, storedBefore, keys: [...world.keys()], at: chunk[idx(lx, ly, lz)],
          filled: chunk.reduce((n, v) => n + (v !== 0), 0), read: getBlock(x, y, z),
        };
      }, [cell, local]);
      assert.deepEqual(got, { before: 0, storedBefore: 0, keys: [chunkKey], at: 7, filled: 1, read: 7 });
    });
  }

  test('a chunk is a Uint8Array of 8192 cells, all air when made', async () => {
    const got = await evaluate(() => {
      setBlock(3, 3, 3, 2, true);
      const c = world.get('0,0,0');
      return [c instanceof Uint8Array, c.length, c.reduce((n, v) => n + v, 0)];
    });
    assert.deepEqual(got, [true, 8192, 2]);
  });

  const QUEUES = [
    [[0, 0, 0], ['0,0,0', '-1,0,0', '0,0,-1', '0,-1,0']],
    [[15, 31, 15], ['0,0,0', '1,0,0', '0,0,1', '0,1,0']],
    [[5, 40, 5], ['0,1,0']],
    [[-16, 0, 7], ['-1,0,0', '-2,0,0', '-1,-1,0']],
    [[-1, 63, -16], ['-1,1,-1', '0,1,-1', '-1,1,-2', '-1,2,-1']],
  ];
  for (const [cell, queue] of QUEUES) {
    test(`setBlock at ${cell} queues ${queue.join(' ')}`, async () => {
      assert.deepEqual(await evaluate(([x, y, z]) => { setBlock(x, y, z, 3); return [...toBuild]; }, cell), queue);
    });
  }

  test('reading a missing chunk answers air and creates nothing', async () => {
    const got = await evaluate(() => [getBlock(0, 0, 0), getBlock(-100, -100, 7), getBlock(1e6, 5, 1e6), world.size, toBuild.size]);
    assert.deepEqual(got, [0, 0, 0, 0, 0]);
  });

  // What reaches the room host: the page joins a room of a stand-in peer
  // library that records what is sent.
  test('local writes hand an "edit" to the room, network and terrain writes do not', async () => {
    await fakePeerLibrary(page);
    await evaluate(() => joinHost('1234'));
    await page.waitForFunction(() => joinState === 'joined');
    const sent = await evaluate(() => {
      __sent.length = 0;
      setBlock(1, 2, 3, 4);
      setBlock(1, 2, 3, 4);
      setBlock(-5, 6, -7, 0, false);
      setBlock(8, 9, 10, 5, true);
      ensureAround(8, 8);
      ensureAround(300, 300);
      return __sent.filter(m => JSON.parse(m).t === 'edit');
    });
    assert.deepEqual(sent, [
      '{"t":"edit","x":1,"y":2,"z":3,"id":4}',
      '{"t":"edit","x":1,"y":2,"z":3,"id":4}',
      '{"t":"edit","x":-5,"y":6,"z":-7,"id":0}',
    ]);
  });

  test('writing the value a cell already holds queues its chunk again', async () => {
    const got = await evaluate(() => {
      setBlock(4, 4, 4, 3, true);
      remeshTick(10);
      setBlock(4, 4, 4, 3, true);
      return [...toBuild];
    });
    assert.deepEqual(got, ['0,0,0']);
  });

  test('the store stays right when it is cleared or a chunk is replaced through the map', async () => {
    const got = await evaluate(() => {
      setBlock(1, 1, 1, 3, true);
      world.clear();
      const afterClear = getBlock(1, 1, 1);
      const chunk = new Uint8Array(8192);
      chunk[idx(1, 1, 1)] = 6;
      world.set('0,0,0', chunk);
      return [afterClear, getBlock(1, 1, 1)];
    });
    assert.deepEqual(got, [0, 6]);
  });
});

describe('mesher', () => {
  beforeEach(() => evaluate(() => resetWorld()));

  // Faces in each built mesh after the writes and a full drain of the queue.
  const faceCounts = writes => evaluate(writes => {
    for (const [x, y, z, id, buildNow] of writes) {
      setBlock(x, y, z, id, true);
      if (buildNow) remeshTick(100);
    }
    remeshTick(100);
    return Object.fromEntries([...meshes].map(([k, m]) => [k, m.geometry.getAttribute('position').count / 6]));
  }, writes);

  const CASES = [
    ['a single block', [[3, 3, 3, 3]], { '0,0,0': 6 }],
    ['two blocks side by side', [[3, 3, 3, 3], [4, 3, 3, 3]], { '0,0,0': 10 }],
    ['two blocks across a chunk seam', [[15, 0, 0, 3], [16, 0, 0, 3]], { '0,0,0': 5, '1,0,0': 5 }],
    ['the seam, first chunk built between the writes', [[15, 0, 0, 3, true], [16, 0, 0, 3]], { '0,0,0': 5, '1,0,0': 5 }],
    ['stone next to glass', [[3, 3, 3, 3], [3, 4, 3, 5]], { '0,0,0': 10 }],
    ['glass next to leaves across a layer seam', [[3, 31, 3, 5], [3, 32, 3, 9]], { '0,0,0': 5, '0,1,0': 5 }],
    ['the last block of a chunk broken', [[3, 3, 3, 3, true], [3, 3, 3, 0]], { '0,0,0': 0 }],
  ];
  for (const [name, writes, faces] of CASES) {
    test(`${name}: ${JSON.stringify(faces)} faces`, async () => {
      assert.deepEqual(await faceCounts(writes), faces);
    });
  }

  test('the rows of faceDirs', async () => {
    assert.deepEqual(await evaluate(() => faceDirs.map(f => [f.dir, f.corners])), FACE_ROWS);
  });

  test('the +y face of the block at (-1, 5, -1): corners 0,1,2,0,2,3, its normal and colour', async () => {
    const got = await evaluate(() => {
      setBlock(-1, 5, -1, 3, true);
      buildChunk(-1, 0, -1);
      const g = meshes.get('-1,0,-1').geometry, face = 2;
      const part = name => Array.from(g.getAttribute(name).array.slice(face * 18, face * 18 + 18));
      return { position: part('position'), normal: part('normal'), color: part('color'), order: faceDirs.map(f => f.dir.join()) };
    });
    const [c0, c1, c2, c3] = [[-1, 6, 0], [0, 6, 0], [0, 6, -1], [-1, 6, -1]];
    assert.deepEqual(got.position, [c0, c1, c2, c0, c2, c3].flat());
    assert.deepEqual(got.normal, Array(6).fill([0, 1, 0]).flat());
    assert.deepEqual(got.color, Array(6).fill([0x8e, 0x8f, 0x91].map(v => Math.fround(v / 255))).flat());
  });

  test('geometry, mesh and material: triangle list of three float attributes, one mesh per chunk at the origin', async () => {
    const got = await evaluate(() => {
      setBlock(3, 3, 3, 3, true);
      remeshTick();
      const m = meshes.get('0,0,0'), g = m.geometry;
      return {
        attributes: Object.keys(g.attributes).sort(),
        types: ['position', 'normal', 'color'].map(n => [g.getAttribute(n).array.constructor.name, g.getAttribute(n).itemSize, g.getAttribute(n).count]),
        indexed: g.index !== null, inScene: m.parent === scene, position: m.position.toArray(),
        material: [m.material.type, m.material.vertexColors],
      };
    });
    assert.deepEqual(got, {
      attributes: ['color', 'normal', 'position'],
      types: [['Float32Array', 3, 36], ['Float32Array', 3, 36], ['Float32Array', 3, 36]],
      indexed: false, inScene: true, position: [0, 0, 0], material: ['MeshLambertMaterial', true],
    });
  });

  test('a rebuild keeps the mesh and its material, replaces the geometry and disposes of the old one', async () => {
    const got = await evaluate(() => {
      setBlock(3, 3, 3, 3, true);
      remeshTick();
      const mesh = meshes.get('0,0,0'), material = mesh.material, old = mesh.geometry;
      let disposed = false;
      old.addEventListener('dispose', () => { disposed = true; });
      setBlock(4, 3, 3, 3, true);
      remeshTick();
      return [meshes.get('0,0,0') === mesh, mesh.material === material, mesh.geometry !== old, disposed, meshes.size];
    });
    assert.deepEqual(got, [true, true, true, true, 1]);
  });

  test('remeshTick builds three chunks by default, drops keys of missing chunks without counting them, and keeps the rest in order', async () => {
    const got = await evaluate(() => {
      ['0,0,0', '9,9,9', '1,0,0', '0,0,1', '8,8,8'].forEach(k => toBuild.add(k));
      setBlock(3, 3, 3, 3, true);   // 0,0,0 keeps its first place
      setBlock(19, 3, 3, 3, true);
      setBlock(3, 3, 19, 3, true);
      setBlock(19, 3, 19, 3, true);
      const drained = [];
      remeshTick();
      drained.push([[...toBuild], [...meshes.keys()]]);
      remeshTick(3);
      drained.push([[...toBuild], [...meshes.keys()]]);
      return drained;
    });
    assert.deepEqual(got, [
      [['1,0,1'], ['0,0,0', '1,0,0', '0,0,1']],
      [[], ['0,0,0', '1,0,0', '0,0,1', '1,0,1']],
    ]);
  });

  test('a key whose chunk does not exist builds nothing', async () => {
    const got = await evaluate(() => { buildChunk(5, 5, 5); toBuild.add('6,6,6'); remeshTick(); return [meshes.size, toBuild.size]; });
    assert.deepEqual(got, [0, 0]);
  });

  test('every start chunk is meshed exactly as the rules give it, vertex for vertex', async () => {
    const got = await evaluate(() => {
      ensureAround(8, 8);
      setBlock(0, 20, 0, 5, true);   // some glass and a floating brick too
      setBlock(3, 45, -7, 8, true);
      const wrong = [];
      for (const k of world.keys()) {
        const [cx, cy, cz] = k.split(',').map(Number);
        buildChunk(cx, cy, cz);
        const g = meshes.get(k).geometry, want = referenceMesh(cx, cy, cz);
        for (const name of ['position', 'normal', 'color']) {
          const have = g.getAttribute(name).array, expected = new Float32Array(want[name]);
          if (have.length !== expected.length || have.some((v, i) => v !== expected[i])) wrong.push(`${k} ${name}`);
        }
        // Culling relies on the sphere: every vertex must lie inside it.
        const sphere = g.boundingSphere, p = g.getAttribute('position'), v = new THREE.Vector3();
        for (let i = 0; i < p.count; i++) if (!sphere.containsPoint(v.fromBufferAttribute(p, i))) { wrong.push(`${k} sphere`); break; }
      }
      return { wrong, built: meshes.size };
    });
    assert.deepEqual(got, { wrong: [], built: 28 });
  });
});

describe('terrain and streaming', () => {
  beforeEach(() => evaluate(() => { resetWorld(); reference = makeReference(); }));

  const TOPS = [
    // column, top, heightAt
    [[0, 0], 23, 23],
    [[8, 8], 28, 28],
    [[-1, -1], 22, 22],
    [[19, 0], 32, 31],
    [[-180, 138], 3, 3],
  ];
  for (const [[x, z], top, height] of TOPS) {
    test(`column (${x}, ${z}) tops out at ${top}, heightAt ${height}`, async () => {
      const got = await evaluate(([x, z]) => {
        ensureAround(x, z);
        const column = [];
        for (let y = 0; y <= 40; y++) column.push(getBlock(x, y, z));
        return { column, height: heightAt(x, z) };
      }, [x, z]);
      const want = Array.from({ length: 41 }, (_, y) => (y > top ? 0 : y === top ? 1 : y >= top - 2 ? 2 : 3));
      assert.deepEqual(got, { column: want, height });
    });
  }

  test('the grass of column (19, 0) lies in chunk (1, 1, 0)', async () => {
    const got = await evaluate(() => { ensureAround(19, 0); return [world.has('1,1,0'), world.get('1,1,0')[idx(3, 0, 0)]]; });
    assert.deepEqual(got, [true, 1]);
  });

  test('heightAt answers 0 for an empty column and for one whose only block is at y 0', async () => {
    const got = await evaluate(() => { const a = heightAt(3, 3); setBlock(3, 0, 3, 3, true); setBlock(3, 40, 3, 3, true); return [a, heightAt(3, 3)]; });
    assert.deepEqual(got, [0, 0]);
  });

  // Single columns of every kind: chunk corners and edges, tops of 31 and 32,
  // into a store that already has chunks and queued keys.
  test('the ground made around a point gives the store and queue that one setBlock per block gives', async () => {
    const diff = await evaluate(() => {
      // tops 32 and 31 on chunk edges and corners, and plain columns
      const columns = [[19, 0], [20, -1], [-289, -177], [-289, -176], [16, 0], [15, 0], [0, 15], [-1, -1], [-180, 138], [13, 31]];
      for (const store of [reference, { setBlock }]) {
        store.setBlock(20, 40, 3, 4, true);   // layer-1 chunk already there
        store.setBlock(-3, -4, 5, 4, true);
      }
      for (const [x, z] of columns) { reference.ensureAround(x, z); ensureAround(x, z); }
      return reference.differences();
    });
    assert.deepEqual(diff, []);
  });

  test('the start area: 125,894 writes worth of terrain, 27 chunks, 73 queued keys, identical to one setBlock per block', async () => {
    const got = await evaluate(() => {
      reference.ensureAround(8, 8);
      ensureAround(8, 8);
      const grass = k => world.get(k).reduce((n, v) => n + (v === 1), 0);
      return {
        writes: reference.writes, differences: reference.differences(), chunks: [...world.keys()].sort(),
        queued: toBuild.size, head: [...toBuild].slice(0, 4), grass: [grass('1,1,-1'), grass('1,1,0')],
      };
    });
    const layer0 = [];
    for (let x = -2; x <= 2; x++) for (let z = -2; z <= 2; z++) layer0.push(`${x},0,${z}`);
    assert.deepEqual(got, {
      writes: 125894, differences: [], chunks: [...layer0, '1,1,-1', '1,1,0'].sort(), queued: 73,
      head: ['-2,0,-2', '-3,0,-2', '-2,0,-3', '-2,-1,-2'], grass: [11, 82],
    });
  });

  const MOVES = [
    // second position, chunk columns new to it
    ['the same chunk column', [15.9, 0.1], 0],
    ['the next chunk column along x', [16, 8], 5],    // one of them already holds an edit
    ['the next chunk column along -z', [8, -0.5], 5],
    ['a diagonal neighbour', [-1, 17], 9],
    ['far away', [1000, -1000], 25],
  ];
  for (const [name, [px, pz], fresh] of MOVES) {
    test(`a second ensureAround in ${name} generates ${fresh} chunk columns, exactly as one setBlock per block`, async () => {
      const got = await evaluate(([px, pz]) => {
        for (const store of [reference, { toBuild, setBlock, ensureAround }]) {
          store.ensureAround(8, 8);
          store.toBuild.delete('-2,0,-2');      // partly drained queue
          store.toBuild.delete('1,0,1');
          store.setBlock(60, 3, 3, 4, true);  // an edit into chunk column (3, 0), not generated yet
        }
        const generated = () => [...world.keys()].map(k => k.split(',').map(Number)).filter(([x, y, z]) => y === 0 && columnGenerated(x, z)).map(String);
        const before = new Set(generated());
        reference.ensureAround(px, pz);
        ensureAround(px, pz);
        return { differences: reference.differences(), fresh: generated().filter(k => !before.has(k)).length };
      }, [px, pz]);
      assert.deepEqual(got, { differences: [], fresh });
    });
  }

  test('ensureAround(-0.5, -0.5) covers chunk columns -3..1', async () => {
    const got = await evaluate(() => { ensureAround(-0.5, -0.5); return [...world.keys()].filter(k => k.split(',')[1] === '0'); });
    const want = [];
    for (let x = -3; x <= 1; x++) for (let z = -3; z <= 1; z++) want.push(`${x},0,${z}`);
    assert.deepEqual(got, want);
  });

  // Edits made before streaming reaches their chunk column: a place inside
  // the stone, a broken grass block, a block in the air, the grass cell of a
  // column of top 32, one cell edited twice, and one above every terrain.
  test('a chunk column that holds edits before streaming reaches it gets its terrain, with the edits on top', async () => {
    const got = await evaluate(() => {
      const edits = [[100, 5, 100, 4], [101, 23, 101, 0], [102, 40, 102, 8], [19, 32, 0, 7], [100, 6, 100, 4], [100, 6, 100, 0], [98, 50, 98, 9]];
      for (const store of [reference, { setBlock, ensureAround }]) {
        for (const e of edits) store.setBlock(...e, true);
        store.ensureAround(100, 100);
        store.ensureAround(8, 8);
      }
      return {
        differences: reference.differences(),
        cells: edits.map(([x, y, z]) => getBlock(x, y, z)),
        tops: [[101, 101], [103, 103]].map(([x, z]) => { let y = 60; while (terrainAt(x, y, z) === 0) y--; return y; }),
        heights: [heightAt(101, 101), heightAt(103, 103), heightAt(19, 0)],
      };
    });
    assert.deepEqual(got.differences, []);
    assert.deepEqual(got.cells, [4, 0, 8, 7, 0, 0, 9]);
    // Column (101, 101) tops out at 23, its grass broken; (103, 103) is untouched.
    assert.deepEqual(got.heights, [22, got.tops[1], 31]);
    assert.equal(got.tops[0], 23);
  });

  test('an edit inside generated terrain is kept for nothing: the column is never generated again', async () => {
    const got = await evaluate(() => {
      ensureAround(8, 8);
      const before = world.get('0,0,0').slice();
      setBlock(8, 28, 8, 0, true);
      ensureAround(8, 8);
      return [getBlock(8, 28, 8), world.get('0,0,0').filter((v, i) => v !== before[i]).length];
    });
    assert.deepEqual(got, [0, 1]);
  });
});

describe('frame loop', () => {
  before(async () => {
    await game.close();
    game = await openGame({ frames: 'manual' });
    page = game.page;
  });

  const runFrame = ms => evaluate(ms => { __frameCallbacks.splice(0).forEach(cb => cb(last + ms)); }, ms);

  test('the first frame generates the start area; three chunks are meshed a frame, all of it after 9 frames', async () => {
    const got = await evaluate(() => {
      const frames = [], left = [];
      for (let f = 1; f <= 25; f++) {
        const before = new Set(meshes.keys());
        __frameCallbacks.splice(0).forEach(cb => cb(last + 16));
        frames.push([...meshes.keys()].filter(k => !before.has(k)));
        left.push(toBuild.size);
      }
      const faces = [...meshes.values()].reduce((n, m) => n + m.geometry.getAttribute('position').count / 6, 0);
      return { chunks: world.size, frames, left, faces };
    });
    assert.equal(got.chunks, 27);
    assert.equal(got.frames.findIndex(built => built.includes('0,0,0')) + 1, 5);
    assert.deepEqual(got.frames.map(built => built.length), [...Array(9).fill(3), ...Array(16).fill(0)]);
    assert.equal(got.left.indexOf(0) + 1, 9);
    assert.equal(got.faces, 21406);
  });

  // A falling player gains the speed of gravity (22 blocks/s²) over each
  // frame's dt: the time since the last frame, capped at 0.05 s.
  test('dt is the time since the last frame, capped at 0.05 s', async () => {
    const speedGained = async ms => {
      await evaluate(() => { fly = false; player.pos.set(8.5, 200, 8.5); player.vel.set(0, 0, 0); });
      await runFrame(ms);
      return evaluate(() => -player.vel.y / 22);
    };
    const got = [];
    for (const ms of [16, 50, 1000]) got.push(await speedGained(ms));
    got.forEach((dt, i) => assert.ok(Math.abs(dt - [0.016, 0.05, 0.05][i]) < 1e-9, `frame ${i}: dt ${dt}`));
  });

  test('while the picker is open the player and streaming stop; meshing and drawing go on', async () => {
    const got = await evaluate(() => {
      player.pos.set(8.5, 200, 8.5);
      player.vel.set(0, 0, 0);
      pickerOpen = true;
      try {
        setBlock(8, 20, 8, 4, true);
        const drawn = renderer.info.render.frame;
        __frameCallbacks.splice(0).forEach(cb => cb(last + 20));
        return { y: player.pos.y, queued: toBuild.size, drawn: renderer.info.render.frame - drawn };
      } finally { pickerOpen = false; }
    });
    assert.deepEqual(got, { y: 200, queued: 0, drawn: 1 });
  });

  // The drawing fails in this frame (as a lost WebGL context makes it).
  test('a failing step does not stop the loop', async () => {
    const got = await evaluate(() => {
      const render = renderer.render;
      renderer.render = () => { throw new Error('drawing failed'); };
      let thrown = false;
      try { __frameCallbacks.splice(0).forEach(cb => cb(last + 16)); } catch { thrown = true; } finally { renderer.render = render; }
      return [thrown, __frameCallbacks.length];
    });
    assert.deepEqual(got, [true, 1]);
  });

  test('a window resize refits the camera and the drawing buffer', async () => {
    await page.setViewportSize({ width: 640, height: 480 });
    await page.waitForFunction(() => cam.aspect === 640 / 480);
    const got = await evaluate(() => [canvas.width, canvas.height, cam.aspect, cam.projectionMatrix.elements[0]]);
    assert.deepEqual(got.slice(0, 3), [640, 480, 640 / 480]);
    assert.ok(Math.abs(got[3] - 1 / Math.tan(75 / 2 * Math.PI / 180) / (640 / 480)) < 1e-6, 'projection follows the aspect');
  });
});

describe('the picture', () => {
  before(async () => {
    await game.close();
    game = await openGame({ viewport: { width: 640, height: 360 } });
    page = game.page;
  });

  test('once the start area is meshed, the sky fills the top and the terrain the bottom', async () => {
    await page.waitForFunction(() => world.size === 27 && toBuild.size === 0);
    await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.addStyleTag({ content: '#menu, #hint, #hud, #net, #cross, #hotbar, #picker { display: none !important }' });
    const shot = await page.screenshot();
    if (process.env.SCREENSHOT_DIR) writeFileSync(path.join(process.env.SCREENSHOT_DIR, 'page_world.png'), shot);
    const { width, height, data } = await pngPixels(page, shot);
    const rgb = (x, y) => { const i = (y * width + x) * 4; return [data[i], data[i + 1], data[i + 2]]; };
    const isSky = ([r, g, b]) => Math.abs(r - 0x87) <= 2 && Math.abs(g - 0xc6) <= 2 && Math.abs(b - 0xff) <= 2;
    // Terrain: lit grass, dirt or stone, none of them as blue as the sky.
    const isTerrain = ([r, , b]) => b - r < 40;
    const share = (rows, test) => {
      let n = 0, all = 0;
      for (const y of rows) for (let x = 0; x < width; x += 4) { all++; if (test(rgb(x, y))) n++; }
      return n / all;
    };
    const band = (from, to) => Array.from({ length: Math.round((to - from) * height) }, (_, i) => Math.round(from * height) + i);
    const sky = share(band(0, 0.1), isSky), ground = share(band(0.92, 1), isTerrain);
    assert.ok(sky > 0.95, `sky along the top (${sky})`);
    assert.ok(ground > 0.9, `terrain along the bottom (${ground})`);
    const greenish = share(band(0.6, 1), ([r, g, b]) => g > r && g > b);
    assert.ok(greenish > 0.3, `grass in the lower part (${greenish})`);
  });
});
