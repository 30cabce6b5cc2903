// Generated terrain and its streaming around the player.

import { CHD, CHH, CHW, chunkAt, columnGenerated, createChunk, getBlock, idx, landColumn, schedule, scheduleNeighbours } from './world.js';

// Chunk columns this close to the player's are made at once when missing, on
// the page's thread: the ground under the player is always there. Farther
// ones, up to the view distance, come from the chunk workers (streaming).
export const GROUND_RADIUS = 2;
const GRASS = 1, DIRT = 2, STONE = 3;

/* seeds */

// A world's seed is a whole number 0..SEED_MAX. Seed CLASSIC_SEED gives the
// terrain every world had before worlds had seeds, to the last bit: its
// frequencies are the old constants and its phases 0 (adding 0 changes no
// angle). Any other seed draws frequencies near those and phases from the
// seed, so its landscape differs but keeps the same height range: each of the
// three waves still lies in -1..1, the sum strictly inside -1.5..1.5.
export const CLASSIC_SEED = 0;
export const SEED_MAX = 0xffffffff;
const CLASSIC_TERRAIN = { fx: 0.08, fz: 0.07, fxz: 0.05, px: 0, pz: 0, pxz: 0 };
export let worldSeed = CLASSIC_SEED;
let terrain = CLASSIC_TERRAIN;

// mulberry32: a small, well-mixed generator of numbers in [0, 1) from a seed.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function terrainOfSeed(seed) {
  if (seed === CLASSIC_SEED) return CLASSIC_TERRAIN;
  const rnd = seededRandom(seed), TURN = 2 * Math.PI;
  return { fx: 0.06 + 0.04 * rnd(), fz: 0.05 + 0.04 * rnd(), fxz: 0.035 + 0.03 * rnd(), px: TURN * rnd(), pz: TURN * rnd(), pxz: TURN * rnd() };
}

// The one way to change the terrain: every terrain function reads the seed
// set here. Answers whether it changed (the chunks generated before then
// belong to the old terrain).
export function setWorldSeed(seed) {
  if (seed === worldSeed) return false;
  worldSeed = seed;
  terrain = terrainOfSeed(seed);
  columnTops.clear();
  return true;
}

// A typed seed: digits alone are that number (up to SEED_MAX); any other
// text is hashed with 32-bit FNV-1a over its UTF-8 bytes. White space around
// it is ignored; an empty field gives null (the caller draws one).
const DIGITS_ONLY = /^[0-9]+$/;
export function seedOfText(text) {
  const typed = text.trim();
  if (typed === '') return null;
  if (DIGITS_ONLY.test(typed) && Number(typed) <= SEED_MAX) return Number(typed);
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(typed)) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash;
}

export const randomSeed = () => crypto.getRandomValues(new Uint32Array(1))[0];

/* the height function */

const n2 = (x, z) => (Math.sin(terrain.fx * x + terrain.px) + Math.cos(terrain.fz * z + terrain.pz)) * 0.5
  + Math.sin(terrain.fxz * (x + z) + terrain.pxz) * 0.5;

const terrainId = (y, h) => (y === h ? GRASS : y >= h - 2 ? DIRT : STONE);
const computedTop = (wx, wz) => 18 + Math.floor(10 * n2(wx, wz));

// Column tops are asked for once per written cell (the changed-cell
// bookkeeping) and each costs three sines; they are kept per chunk column,
// 256 at a time, under a number code of the chunk column. Chunk columns
// farther out than the code covers are computed each time.
const TOP_SPAN = 1 << 20;
const columnTops = new Map();   // chunk column code -> Int8Array(256) of column tops
// Past this many chunk columns (about 6 MB) the cache starts over, so that it
// stays bounded however far the player travels.
const COLUMN_TOPS_LIMIT = 1 << 14;

export function trimColumnTops() {
  if (columnTops.size > COLUMN_TOPS_LIMIT) columnTops.clear();
}

function chunkColumnTops(cx, cz) {
  const tops = new Int8Array(CHW * CHD);
  for (let lz = 0; lz < CHD; lz++) for (let lx = 0; lx < CHW; lx++) tops[lz * CHW + lx] = computedTop(cx * CHW + lx, cz * CHD + lz);
  return tops;
}

function columnTop(wx, wz) {
  const cx = Math.floor(wx / CHW), cz = Math.floor(wz / CHD);
  const x = cx + TOP_SPAN / 2, z = cz + TOP_SPAN / 2;
  if (!(x >= 0 && x < TOP_SPAN && z >= 0 && z < TOP_SPAN)) return computedTop(wx, wz);
  const code = x * TOP_SPAN + z;
  let tops = columnTops.get(code);
  if (tops === undefined) columnTops.set(code, tops = chunkColumnTops(cx, cz));
  return tops[(wz - cz * CHD) * CHW + wx - cx * CHW];
}

// The block that generation alone puts in a cell.
export function terrainAt(wx, wy, wz) {
  const h = columnTop(wx, wz);
  return wy < 0 || wy > h ? 0 : terrainId(wy, h);
}

// Writes block column (lx, lz) of chunk column (cx, cz) straight into the
// chunk arrays, making and queueing exactly what writeCell(wx, y, wz, id)
// for y = 0..h would: within one chunk only its bottom and top cells can
// queue a key that the cells below have not queued already. `low` is the
// layer-0 chunk if the caller has it; `bottomQueued` says that the keys the
// bottom cell queues are already in the queue.
function fillColumn(cx, cz, lx, lz, low, bottomQueued) {
  const h = columnTop(cx * CHW + lx, cz * CHD + lz);
  for (let cy = 0; cy * CHH <= h; cy++) {
    const chunk = (cy === 0 && low) || chunkAt(cx, cy, cz) || createChunk(cx, cy, cz);
    const y0 = cy * CHH, top = Math.min(h, y0 + CHH - 1);
    for (let y = y0, i = idx(lx, 0, lz); y <= top; y++, i += CHW * CHD) chunk[i] = terrainId(y, h);
    if (cy > 0 || !bottomQueued) {
      schedule(cx, cy, cz);
      scheduleNeighbours(cx, cy, cz, lx, 0, lz);
    }
    if (top === y0 + CHH - 1) scheduleNeighbours(cx, cy, cz, lx, CHH - 1, lz);
  }
}

function genCol(wx, wz) {
  const cx = Math.floor(wx / CHW), cz = Math.floor(wz / CHD);
  fillColumn(cx, cz, wx - cx * CHW, wz - cz * CHD, undefined, false);
}

// The 256 genCol calls of one chunk column, in their order. The first block
// column queues the chunk and the one below it; after that, only columns on
// the chunk's sides can add keys at their bottom.
export function genChunkColumn(x, z) {
  const low = chunkAt(x, 0, z) || createChunk(x, 0, z);
  for (let lx = 0; lx < CHW; lx++) {
    for (let lz = 0; lz < CHD; lz++) {
      const inner = lx > 0 && lx < CHW - 1 && lz > 0 && lz < CHD - 1;
      fillColumn(x, z, lx, lz, low, inner);
    }
  }
}

export function ensureAround(px, pz) {
  const cx = Math.floor(px / CHW), cz = Math.floor(pz / CHD);
  for (let x = cx - GROUND_RADIUS; x <= cx + GROUND_RADIUS; x++) {
    for (let z = cz - GROUND_RADIUS; z <= cz + GROUND_RADIUS; z++) {
      if (columnGenerated(x, z)) continue;
      genChunkColumn(x, z);
      landColumn(x, z);
      schedule(x, 0, z);
    }
  }
}

export function heightAt(wx, wz) {
  for (let y = CHH - 1; y >= 0; y--) {
    if (getBlock(wx, y, wz) !== 0) return y;
  }
  return 0;
}
