// The changes to the world being played: every cell that differs from its
// generated terrain, indexed by the region it is stored in.

import { CHD, CHW, getBlock, onColumnLoad, setBlock } from './world.js';
import { RECORD_BYTES, isInt32 } from './worldform.js';
import { terrainAt } from './terrain.js';

// Every cell that differs from generated terrain, by "x,y,z" -> block id. The
// terrain itself is never stored: it is generated again from the seed.
export const changedCells = new Map();
export const regionCells = new Map();    // region code -> Set of the keys of its changed cells

// A world is stored as an index slot (its seed and the regions it has) and
// one slot per region: REGION_CHUNKS × REGION_CHUNKS chunk columns, that is
// 32 × 32 blocks at every height. Small regions keep each write small: the
// part of a write spent on the page's thread grows with its slot (about
// 1 ms for 27 KB, 3 ms for 108 KB in the desktop program). A save writes
// only the regions changed since the last one, each slot whole, so a region
// always holds its last completed save. Regions are known by a number code,
// rx and rz each offset by half of REGION_SPAN, which must stay a safe
// integer: so cells are stored within STORED_REACH blocks of the origin on
// x and z, far beyond where anyone travels; farther out they are played but
// not stored.
const REGION_CHUNKS = 2;
const REGION_BLOCKS = REGION_CHUNKS * CHW;
export const REGION_SPAN = 2 ** 26;
const STORED_REACH = REGION_SPAN / 2 * REGION_BLOCKS;   // 2^30 blocks
const isStoredReach = v => Number.isInteger(v) && v >= -STORED_REACH && v < STORED_REACH;
export const isStorable = (wx, wy, wz) => isStoredReach(wx) && isInt32(wy) && isStoredReach(wz);
export const regionCode = (wx, wz) => (Math.floor(wx / REGION_BLOCKS) + REGION_SPAN / 2) * REGION_SPAN + Math.floor(wz / REGION_BLOCKS) + REGION_SPAN / 2;
export const regionCoords = code => [Math.floor(code / REGION_SPAN) - REGION_SPAN / 2, code % REGION_SPAN - REGION_SPAN / 2];
export const codeOfRegion = (rx, rz) => (rx + REGION_SPAN / 2) * REGION_SPAN + rz + REGION_SPAN / 2;
export const regionName = code => regionCoords(code).join(',');

// Hears of every write setBlock makes: a cell back at its generated block is
// no change. Cells too far out to be stored are left out. Answers whether
// the changes changed.
export function noteChange(wx, wy, wz, id) {
  if (!isStorable(wx, wy, wz)) return false;
  const k = wx + ',' + wy + ',' + wz;
  const generated = terrainAt(wx, wy, wz), before = changedCells.get(k) ?? generated;
  if (before === id) return false;
  if (id === generated) forgetChange(wx, wy, wz, k);
  else keepChange(wx, wy, wz, k, id);
  return true;
}

// Who must hear of every change to changedCells: called with the cell's key,
// its coordinates and its block, or undefined when it is no change any more.
const changedCellListeners = [];
export const onChangedCell = listener => changedCellListeners.push(listener);

function reportChangedCell(k, wx, wy, wz, id) {
  for (let i = 0; i < changedCellListeners.length; i++) changedCellListeners[i](k, wx, wy, wz, id);
}

// changedCells and its index by region change together.
function keepChange(wx, wy, wz, k, id) {
  changedCells.set(k, id);
  const region = regionCode(wx, wz);
  let cells = regionCells.get(region);
  if (cells === undefined) regionCells.set(region, cells = new Set());
  cells.add(k);
  reportChangedCell(k, wx, wy, wz, id);
}

function forgetChange(wx, wy, wz, k) {
  if (!changedCells.delete(k)) return;
  regionCells.get(regionCode(wx, wz)).delete(k);
  reportChangedCell(k, wx, wy, wz, undefined);
}

// Writes again the changed cells of a region that lie in a chunk column
// `inColumn(cx, cz)` answers yes for and that the chunks do not hold.
export function rewriteRegionCells(code, inColumn) {
  const cells = regionCells.get(code);
  if (!cells) return;
  for (const k of cells) {
    const [x, y, z] = k.split(',').map(Number);
    if (!inColumn(Math.floor(x / CHW), Math.floor(z / CHD))) continue;
    const id = changedCells.get(k);
    if (getBlock(x, y, z) !== id) setBlock(x, y, z, id, true);
  }
}

// A column made again, after the player left it and came back, gets its
// changes back at once. (A region holds whole chunk columns.)
const restoreChanges = (cx, cz) => rewriteRegionCells(regionCode(cx * CHW, cz * CHD), (x, z) => x === cx && z === cz);
onColumnLoad(restoreChanges);

// Another world: none of the old one's cells is a change in it.
export function clearChanges() {
  changedCells.clear();
  regionCells.clear();
}

// A stored region's cells go straight into the changes, none of them written
// into chunks yet (see writeOpenedCells in saving.js).
export function takeStoredCells(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), y = view.getInt32(at + 4, true), z = view.getInt32(at + 8, true), id = bytes[at + 12];
    if (isStorable(x, y, z) && id !== terrainAt(x, y, z)) keepChange(x, y, z, x + ',' + y + ',' + z, id);
  }
}
