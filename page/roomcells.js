// Cells that other players send (edits and the room's world): checked, and
// written within a budget of new chunks.

import { CHD, CHH, CHW, isBlockId, key, reportBlockChange, setBlock, world } from './world.js';
import { isColumnKept } from './streaming.js';

// Edits from other players may create chunks only up to this many (32 MB of
// cells); beyond it an edit that needs a new chunk is ignored, so no peer can
// make this page allocate without bound.
const NET_CHUNK_BUDGET = 4096;
let netChunks = 0;         // chunks created so far by received edits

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
  }
  setBlock(x, y, z, id, true);
  return true;
}
