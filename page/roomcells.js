// Cells that other players send (edits and the room's world): checked, and
// written within a budget of new chunks.

import { CHD, CHH, CHW, columnKey, isBlockId, key, onColumnDrop, reportBlockChange, setBlock, world } from './world.js';
import { isColumnKept } from './streaming.js';
import { hasChangedRegion, isStorable, regionCode } from './changes.js';
import { makeAllowance, takeAllowance } from './allowance.js';

// Edits from other players may create chunks only up to this many at a time
// (32 MB of cells); beyond it an edit that needs a new chunk is ignored, so
// no peer can make this page allocate without bound. A chunk column let go
// of gives its share back.
const NET_CHUNK_BUDGET = 4096;
let netChunks = 0;         // chunks kept now that received edits created
const netChunksOfColumn = new Map();   // chunk column "x,z" -> how many of them it holds

onColumnDrop((cx, cz) => {
  const k = columnKey(cx, cz), made = netChunksOfColumn.get(k);
  if (made === undefined) return;
  netChunks -= made;
  netChunksOfColumn.delete(k);
});

// Applies a received cell if it names a catalogue block at a whole-number
// cell (within the range where arithmetic on it stays exact) and, when its
// chunk is new, the budget allows one more. Answers whether it was applied.
export function applyCell(x, y, z, id) {
  if (!isBlockId(id) || ![x, y, z].every(Number.isSafeInteger)) return false;
  // Looked up without the key cache, so refused edits leave nothing behind.
  const cx = Math.floor(x / CHW), cz = Math.floor(z / CHD);
  const isNewChunk = !world.has(key(cx, Math.floor(y / CHH), cz));
  // A cell too far away to be kept here makes no chunk: it is only told to
  // whoever keeps changes, and comes back with its column.
  if (isNewChunk && !isColumnKept(cx, cz)) {
    reportBlockChange(x, y, z, id, true);
    return true;
  }
  if (isNewChunk) {
    if (netChunks >= NET_CHUNK_BUDGET) return false;
    netChunks++;
    const k = columnKey(cx, cz);
    netChunksOfColumn.set(k, (netChunksOfColumn.get(k) ?? 0) + 1);
  }
  setBlock(x, y, z, id, true);
  return true;
}

// Cells far from this page are kept only as changes of the world, which it
// saves region by region. So that one client cannot make the room host keep
// and write without bound, each client may change FAR_CELLS_PER_SECOND such
// cells a second and start FAR_REGIONS_PER_SECOND regions the world had no
// change in (a region is 32 blocks wide, some seconds of flight), with bursts
// of FAR_BURST_SECONDS' worth. What is over is refused.
const FAR_CELLS_PER_SECOND = 100, FAR_REGIONS_PER_SECOND = 1, FAR_BURST_SECONDS = 2;
const farAllowances = new Map();   // client id -> { cells, regions }

export function farCellAllowed(from, x, z) {
  if (isColumnKept(Math.floor(x / CHW), Math.floor(z / CHD)) || !isStorable(x, 0, z)) return true;
  let allowance = farAllowances.get(from);
  if (!allowance) {
    allowance = {
      cells: makeAllowance(FAR_CELLS_PER_SECOND, FAR_CELLS_PER_SECOND * FAR_BURST_SECONDS),
      regions: makeAllowance(FAR_REGIONS_PER_SECOND, FAR_REGIONS_PER_SECOND * FAR_BURST_SECONDS),
    };
    farAllowances.set(from, allowance);
  }
  const now = performance.now();
  if (!hasChangedRegion(regionCode(x, z)) && !takeAllowance(allowance.regions, now)) return false;
  return takeAllowance(allowance.cells, now);
}

export const forgetFarAllowance = from => { farAllowances.delete(from); };
