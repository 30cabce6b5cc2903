// The mesher: the visible faces of a chunk as vertex arrays. It reads cells
// only, so a worker can run it as well.

const faceDirs = [
  { dir: [0, 0, 1], corners: [[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]] },
  { dir: [0, 0, -1], corners: [[1, 0, 0], [0, 0, 0], [0, 1, 0], [1, 1, 0]] },
  { dir: [0, 1, 0], corners: [[0, 1, 1], [1, 1, 1], [1, 1, 0], [0, 1, 0]] },
  { dir: [0, -1, 0], corners: [[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]] },
  { dir: [1, 0, 0], corners: [[1, 0, 1], [1, 0, 0], [1, 1, 0], [1, 1, 1]] },
  { dir: [-1, 0, 0], corners: [[0, 0, 0], [0, 0, 1], [0, 1, 1], [0, 1, 0]] },
];

// Per face row: the 18 corner offsets of its six vertices (corners 0,1,2,0,2,3).
const FACE_VERTS = faceDirs.map(f => [0, 1, 2, 0, 2, 3].flatMap(c => f.corners[c]));
// Per block id: its colour split into channels 0..1.
const BLOCK_RGB = BLOCKS.map(b => [(b.color >> 16) & 255, (b.color >> 8) & 255, b.color & 255].map(v => v / 255));

// Vertex data of the chunk being built, grown as needed and reused.
let meshPos = new Float32Array(18 * 1024), meshNrm = new Float32Array(18 * 1024), meshCol = new Float32Array(18 * 1024);
let meshLen = 0;

function growMeshBuffers() {
  const grow = a => { const b = new Float32Array(a.length * 2); b.set(a); return b; };
  meshPos = grow(meshPos); meshNrm = grow(meshNrm); meshCol = grow(meshCol);
}

function emitFace(d, bx, by, bz, block) {
  if (meshLen + 18 > meshPos.length) growMeshBuffers();
  const verts = FACE_VERTS[d], n = faceDirs[d].dir, rgb = BLOCK_RGB[block];
  for (let i = 0; i < 18; i += 3) {
    const p = meshLen + i;
    meshPos[p] = bx + verts[i]; meshPos[p + 1] = by + verts[i + 1]; meshPos[p + 2] = bz + verts[i + 2];
    meshNrm[p] = n[0]; meshNrm[p + 1] = n[1]; meshNrm[p + 2] = n[2];
    meshCol[p] = rgb[0]; meshCol[p + 1] = rgb[1]; meshCol[p + 2] = rgb[2];
  }
  meshLen += 18;
}

// The chunks whose cells meshChunk reads: the chunk itself, then its
// neighbours in the order of faceDirs.
const MESH_REACH = [[0, 0, 0], ...faceDirs.map(f => f.dir)];

// Stands in for a missing neighbour chunk: it reads as air everywhere.
const AIR_CHUNK = new Uint8Array(CHUNK_CELLS);
const neighbourAt = (cx, cy, cz) => chunkAt(cx, cy, cz) || AIR_CHUNK;

// Fills the vertex buffers with the visible faces of one chunk. The six
// neighbour chunks are looked up once.
function meshChunk(chunk, cx, cy, cz) {
  const pz = neighbourAt(cx, cy, cz + 1), mz = neighbourAt(cx, cy, cz - 1);
  const py = neighbourAt(cx, cy + 1, cz), my = neighbourAt(cx, cy - 1, cz);
  const px = neighbourAt(cx + 1, cy, cz), mx = neighbourAt(cx - 1, cy, cz);
  const ox = cx * CHW, oy = cy * CHH, oz = cz * CHD;
  const ROW = CHW, LAYER = CHW * CHD, TOP = (CHH - 1) * LAYER;
  meshLen = 0;
  for (let x = 0; x < CHW; x++) {
    for (let y = 0; y < CHH; y++) {
      for (let z = 0; z < CHD; z++) {
        const i = (y * CHD + z) * CHW + x, block = chunk[i];
        if (block === 0) continue;
        const bx = ox + x, by = oy + y, bz = oz + z;
        if ((z < CHD - 1 ? chunk[i + ROW] : pz[i - (CHD - 1) * ROW]) === 0) emitFace(0, bx, by, bz, block);
        if ((z > 0 ? chunk[i - ROW] : mz[i + (CHD - 1) * ROW]) === 0) emitFace(1, bx, by, bz, block);
        if ((y < CHH - 1 ? chunk[i + LAYER] : py[i - TOP]) === 0) emitFace(2, bx, by, bz, block);
        if ((y > 0 ? chunk[i - LAYER] : my[i + TOP]) === 0) emitFace(3, bx, by, bz, block);
        if ((x < CHW - 1 ? chunk[i + 1] : px[i - (CHW - 1)]) === 0) emitFace(4, bx, by, bz, block);
        if ((x > 0 ? chunk[i - 1] : mx[i + (CHW - 1)]) === 0) emitFace(5, bx, by, bz, block);
      }
    }
  }
}

// The vertex attributes of the chunk just built: [name, its filled numbers,
// numbers per vertex] each. Whoever takes a mesh (the scene, a worker's
// answer) takes this whole list, so an attribute the mesher gains travels
// along with no change there.
function meshAttributes() {
  return [
    ['position', meshPos.subarray(0, meshLen), 3],
    ['normal', meshNrm.subarray(0, meshLen), 3],
    ['color', meshCol.subarray(0, meshLen), 3],
  ];
}
