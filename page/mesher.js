// The mesher: the visible faces of a chunk as vertex arrays. It reads cells
// only, so a worker can run it as well.
//
// What meshChunk fills, in its first meshLen floats (three per vertex, six
// vertices a face): meshPos, meshNrm and meshCol. Textured, it also fills
// meshUv (two per vertex, its first meshLen * 2 / 3 floats), and puts the
// faces of see-through blocks last, from meshOpaqueLen on.

import { BLOCKS, CHD, CHH, CHUNK_CELLS, CHW, chunkAt } from './world.js';

export const faceDirs = [
  { dir: [0, 0, 1], corners: [[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]] },
  { dir: [0, 0, -1], corners: [[1, 0, 0], [0, 0, 0], [0, 1, 0], [1, 1, 0]] },
  { dir: [0, 1, 0], corners: [[0, 1, 1], [1, 1, 1], [1, 1, 0], [0, 1, 0]] },
  { dir: [0, -1, 0], corners: [[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]] },
  { dir: [1, 0, 0], corners: [[1, 0, 1], [1, 0, 0], [1, 1, 0], [1, 1, 1]] },
  { dir: [-1, 0, 0], corners: [[0, 0, 0], [0, 0, 1], [0, 1, 1], [0, 1, 0]] },
];
const TOP_FACE = 2, BOTTOM_FACE = 3;

// The two triangles of a face, as corners: 0, 1, 2 and 0, 2, 3, or, turned
// along the other diagonal, 1, 2, 3 and 1, 3, 0.
const QUAD_CORNERS = [[0, 1, 2, 0, 2, 3], [1, 2, 3, 1, 3, 0]];
// Per face row: the 18 corner offsets of its six vertices (corners 0,1,2,0,2,3).
const FACE_VERTS = faceDirs.map(f => QUAD_CORNERS[0].flatMap(c => f.corners[c]));
// Per block id: its colour split into channels 0..1.
const BLOCK_RGB = BLOCKS.map(b => [(b.color >> 16) & 255, (b.color >> 8) & 255, b.color & 255].map(v => v / 255));

// Vertex data of the chunk being built, grown as needed and reused.
const FACES_AT_FIRST = 1024;
let meshPos = new Float32Array(18 * FACES_AT_FIRST), meshNrm = new Float32Array(18 * FACES_AT_FIRST);
let meshCol = new Float32Array(18 * FACES_AT_FIRST), meshUv = new Float32Array(12 * FACES_AT_FIRST);
export let meshLen = 0, meshOpaqueLen = 0;
let meshTextured = false;   // the last chunk was meshed textured: meshUv holds its texture coordinates

function growMeshBuffers() {
  const grow = a => { const b = new Float32Array(a.length * 2); b.set(a); return b; };
  meshPos = grow(meshPos); meshNrm = grow(meshNrm); meshCol = grow(meshCol); meshUv = grow(meshUv);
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
// Textured, corner shading also reads the chunks across edges and corners:
// the 20 others of the 27 around it, after those seven.
const TEXTURED_MESH_REACH = [...MESH_REACH, ...[-1, 0, 1].flatMap(dx => [-1, 0, 1].flatMap(dy => [-1, 0, 1].map(dz => [dx, dy, dz])))
  .filter(([dx, dy, dz]) => Math.abs(dx) + Math.abs(dy) + Math.abs(dz) > 1)];
export const meshReach = textured => (textured ? TEXTURED_MESH_REACH : MESH_REACH);

// Stands in for a missing neighbour chunk: it reads as air everywhere.
const AIR_CHUNK = new Uint8Array(CHUNK_CELLS);
const neighbourAt = (cx, cy, cz) => chunkAt(cx, cy, cz) || AIR_CHUNK;

/* textured faces */

// The served texture of each block's top, sides and bottom (one name: all
// six faces), and the blocks whose texture lets what is behind them show.
export const BLOCK_TEXTURES = {
  grass: ['grass_top', 'grass_side', 'dirt'], dirt: ['dirt'], stone: ['stone'], planks: ['planks_oak'],
  glass: ['glass'], sand: ['sand'], wool: ['wool_white'], brick: ['brick'], leaves: ['leaves'],
};
const SEE_THROUGH_BLOCKS = ['glass', 'leaves'];

// The tiles: each texture once, a square of TILE_PIXELS, one layer each of
// an array texture.
export const TILE_PIXELS = 32;
export const ATLAS_TILES = [...new Set(Object.values(BLOCK_TEXTURES).flat())];

// Per block id and face row: its tile in the atlas.
const FACE_TILE = Uint8Array.from({ length: BLOCKS.length * 6 }, (_, i) => {
  const names = BLOCK_TEXTURES[BLOCKS[Math.floor(i / 6)].name];
  if (!names) return 0;
  const d = i % 6, name = d === TOP_FACE ? names[0] : d === BOTTOM_FACE ? names.at(-1) : names[Math.min(1, names.length - 1)];
  return ATLAS_TILES.indexOf(name);
});

// Per tile: u0, v0, u1, v1 of its square in the tile's own layer of the
// array texture, the layer's number added to u (the shader takes it off
// again). Half a texel inside the edges, so that u never reaches the next
// whole number; v = 0 is the tile's bottom row.
const TILE_UV = Float32Array.from({ length: ATLAS_TILES.length * 4 }, (_, i) => {
  const tile = i >> 2, inset = 0.5 / TILE_PIXELS;
  return [tile + inset, inset, tile + 1 - inset, 1 - inset][i & 3];
});
// Per corner of a face: which of u0/u1 and v0/v1 (as offsets into a tile's four).
const CORNER_U = [0, 2, 2, 0], CORNER_V = [1, 1, 3, 3];

// Per block id, 1 or 0: SEE_THROUGH marks glass and leaves; OPAQUE every
// other block, which hides what is behind it and shades the corners beside
// it; SEE_THROUGH_NONE no block (flat colours hide everything behind a
// block); EVERY_BLOCK every block.
const SEE_THROUGH = Uint8Array.from(BLOCKS, b => (SEE_THROUGH_BLOCKS.includes(b.name) ? 1 : 0));
const OPAQUE = Uint8Array.from(BLOCKS, (b, id) => (id !== 0 && !SEE_THROUGH[id] ? 1 : 0));
const SEE_THROUGH_NONE = new Uint8Array(BLOCKS.length);
const EVERY_BLOCK = new Uint8Array(BLOCKS.length).fill(1);

// Ambient occlusion reads the chunk with a border of one cell from its
// neighbours, copied here first: (CHW + 2) x (CHH + 2) x (CHD + 2) cells.
const PAD_W = CHW + 2, PAD_D = CHD + 2, PAD_LAYER = PAD_W * PAD_D;
const padded = new Uint8Array(PAD_LAYER * (CHH + 2));
let paddedOx = 0, paddedOy = 0, paddedOz = 0;   // world cell of padded's first cell
const paddedIdx = (wx, wy, wz) => ((wy - paddedOy) * PAD_D + (wz - paddedOz)) * PAD_W + (wx - paddedOx);

// The 27 chunks around and including the one being meshed (missing: air),
// by (dy + 1) * 9 + (dz + 1) * 3 + dx + 1.
const chunksAround = new Array(27);

function fillPadded(chunk, cx, cy, cz) {
  paddedOx = cx * CHW - 1; paddedOy = cy * CHH - 1; paddedOz = cz * CHD - 1;
  for (let i = 0; i < 27; i++) chunksAround[i] = neighbourAt(cx + (i % 3) - 1, cy + Math.floor(i / 9) - 1, cz + (Math.floor(i / 3) % 3) - 1);
  chunksAround[13] = chunk;
  let p = 0;
  for (let y = -1; y <= CHH; y++) {
    const ny = y < 0 ? 0 : y < CHH ? 1 : 2, ly = y - (ny - 1) * CHH;
    for (let z = -1; z <= CHD; z++) {
      const nz = z < 0 ? 0 : z < CHD ? 1 : 2, lz = z - (nz - 1) * CHD, row = ny * 9 + nz * 3, at = (ly * CHD + lz) * CHW;
      for (let x = -1; x <= CHW; x++, p++) {
        const nx = x < 0 ? 0 : x < CHW ? 1 : 2;
        padded[p] = chunksAround[row + nx][at + x - (nx - 1) * CHW];
      }
    }
  }
}

// Per face row and corner: the padded offsets of the three cells in front of
// the face that shade that corner: the two beside it, then the one diagonal.
const SHADE_OFFSETS = Int32Array.from({ length: 6 * 4 * 3 }, (_, i) => {
  const d = Math.floor(i / 12), corner = faceDirs[d].corners[Math.floor(i / 3) % 4], n = faceDirs[d].dir;
  const [a, b] = [0, 1, 2].filter(axis => n[axis] === 0);
  const toward = axis => (corner[axis] === 1 ? 1 : -1), cell = [...n];
  if (i % 3 !== 1) cell[a] = toward(a);
  if (i % 3 !== 0) cell[b] = toward(b);
  return (cell[1] * PAD_D + cell[2]) * PAD_W + cell[0];
});
// Light of a corner by how many of its three cells shade it.
const CORNER_LIGHT = [1, 0.8, 0.62, 0.45];
const cornerLight = new Float32Array(4);

function shadeCorners(d, p) {
  for (let c = 0; c < 4; c++) {
    const o = d * 12 + c * 3;
    const side1 = OPAQUE[padded[p + SHADE_OFFSETS[o]]], side2 = OPAQUE[padded[p + SHADE_OFFSETS[o + 1]]];
    const shade = side1 && side2 ? 3 : side1 + side2 + OPAQUE[padded[p + SHADE_OFFSETS[o + 2]]];
    cornerLight[c] = CORNER_LIGHT[shade];
  }
}

// A face with its tile's texture coordinates, and its corners' light as a
// grey vertex colour. The quad is split along the diagonal whose two corners
// are the darker pair: shade is then symmetric about the split, as it is
// around a lone shaded corner or in the inside corner of two walls, instead
// of being cut across it in a crease.
function emitTexturedFace(d, bx, by, bz, block) {
  if (meshLen + 18 > meshPos.length) growMeshBuffers();
  shadeCorners(d, paddedIdx(bx, by, bz));
  const order = QUAD_CORNERS[cornerLight[1] + cornerLight[3] < cornerLight[0] + cornerLight[2] ? 1 : 0];
  const corners = faceDirs[d].corners, n = faceDirs[d].dir, tile = FACE_TILE[block * 6 + d] * 4;
  for (let v = 0; v < 6; v++) {
    const c = order[v], corner = corners[c], p = meshLen + v * 3, t = (meshLen / 3 + v) * 2;
    meshPos[p] = bx + corner[0]; meshPos[p + 1] = by + corner[1]; meshPos[p + 2] = bz + corner[2];
    meshNrm[p] = n[0]; meshNrm[p + 1] = n[1]; meshNrm[p + 2] = n[2];
    meshCol[p] = meshCol[p + 1] = meshCol[p + 2] = cornerLight[c];
    meshUv[t] = TILE_UV[tile + CORNER_U[c]]; meshUv[t + 1] = TILE_UV[tile + CORNER_V[c]];
  }
  meshLen += 18;
}

// Fills the vertex buffers with the visible faces of one chunk, in flat
// colours or textured. Flat, a face shows only against air. Textured, it also
// shows against a see-through block of another kind, and the see-through
// blocks' faces come after all the others.
export function meshChunk(chunk, cx, cy, cz, textured = false) {
  meshLen = 0;
  meshTextured = textured;
  if (!textured) {
    meshCells(chunk, cx, cy, cz, EVERY_BLOCK, SEE_THROUGH_NONE, emitFace);
    meshOpaqueLen = meshLen;
    return;
  }
  fillPadded(chunk, cx, cy, cz);
  meshCells(chunk, cx, cy, cz, OPAQUE, SEE_THROUGH, emitTexturedFace);
  meshOpaqueLen = meshLen;
  meshCells(chunk, cx, cy, cz, SEE_THROUGH, SEE_THROUGH, emitTexturedFace);
}

// Whether a face of block shows against its neighbour.
const faceShows = (neighbour, block, seeThrough) => neighbour === 0 || (seeThrough[neighbour] === 1 && neighbour !== block);

// Emits the visible faces of the chunk's blocks that `kinds` marks. The six
// neighbour chunks are looked up once.
function meshCells(chunk, cx, cy, cz, kinds, seeThrough, emit) {
  const pz = neighbourAt(cx, cy, cz + 1), mz = neighbourAt(cx, cy, cz - 1);
  const py = neighbourAt(cx, cy + 1, cz), my = neighbourAt(cx, cy - 1, cz);
  const px = neighbourAt(cx + 1, cy, cz), mx = neighbourAt(cx - 1, cy, cz);
  const ox = cx * CHW, oy = cy * CHH, oz = cz * CHD;
  const ROW = CHW, LAYER = CHW * CHD, TOP = (CHH - 1) * LAYER;
  for (let x = 0; x < CHW; x++) {
    for (let y = 0; y < CHH; y++) {
      for (let z = 0; z < CHD; z++) {
        const i = (y * CHD + z) * CHW + x, block = chunk[i];
        if (block === 0 || kinds[block] === 0) continue;
        const bx = ox + x, by = oy + y, bz = oz + z;
        if (faceShows(z < CHD - 1 ? chunk[i + ROW] : pz[i - (CHD - 1) * ROW], block, seeThrough)) emit(0, bx, by, bz, block);
        if (faceShows(z > 0 ? chunk[i - ROW] : mz[i + (CHD - 1) * ROW], block, seeThrough)) emit(1, bx, by, bz, block);
        if (faceShows(y < CHH - 1 ? chunk[i + LAYER] : py[i - TOP], block, seeThrough)) emit(2, bx, by, bz, block);
        if (faceShows(y > 0 ? chunk[i - LAYER] : my[i + TOP], block, seeThrough)) emit(3, bx, by, bz, block);
        if (faceShows(x < CHW - 1 ? chunk[i + 1] : px[i - (CHW - 1)], block, seeThrough)) emit(4, bx, by, bz, block);
        if (faceShows(x > 0 ? chunk[i - 1] : mx[i + (CHW - 1)], block, seeThrough)) emit(5, bx, by, bz, block);
      }
    }
  }
}

// The vertex attributes of the chunk just built: [name, its filled numbers,
// numbers per vertex] each. Whoever takes a mesh (the scene, a worker's
// answer) takes this whole list, so an attribute the mesher gains travels
// along with no change there.
export function meshAttributes() {
  return [
    ['position', meshPos.subarray(0, meshLen), 3],
    ['normal', meshNrm.subarray(0, meshLen), 3],
    ['color', meshCol.subarray(0, meshLen), 3],
    ...(meshTextured ? [['uv', meshUv.subarray(0, meshLen / 3 * 2), 2]] : []),
  ];
}
