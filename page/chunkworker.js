// The chunk worker: makes the terrain of chunk columns and the meshes of
// chunks for the page, with the page's own generator and mesher. The page
// keeps the one chunk store: a job brings every cell it needs, and the
// worker's store is emptied after each job.

import { clearChunks, columnKey, columnLayers, key, putChunk, trimKeyCache, world } from './world.js';
import { genChunkColumn, setWorldSeed } from './terrain.js';
import { meshAttributes, meshChunk, meshOpaqueLen, meshReach } from './mesher.js';

function forgetStore() {
  clearChunks();
  trimKeyCache();
}

// Each answer hands its arrays over (no copy); `job` names the request.
const WORKER_JOBS = {
  terrain({ seed }) {
    setWorldSeed(seed);
  },
  generate({ job, cx, cz }) {
    genChunkColumn(cx, cz);
    const layers = [...columnLayers.get(columnKey(cx, cz)).layers];
    const cells = layers.map(cy => world.get(key(cx, cy, cz)));
    forgetStore();
    postMessage({ t: 'generated', job, cx, cz, layers, cells }, cells.map(c => c.buffer));
  },
  // cells: the chunk and its neighbours in the order of meshReach(textured), null where missing.
  mesh({ job, cx, cy, cz, textured, cells }) {
    meshReach(textured).forEach(([dx, dy, dz], i) => { if (cells[i]) putChunk(cx + dx, cy + dy, cz + dz, cells[i]); });
    meshChunk(cells[0], cx, cy, cz, textured);
    const attributes = meshAttributes().map(([name, values, itemSize]) => [name, values.slice(), itemSize]);
    forgetStore();
    const answer = { t: 'mesh', job, cx, cy, cz, textured, opaqueLen: meshOpaqueLen, attributes };
    postMessage(answer, attributes.map(([, values]) => values.buffer));
  },
};

// A job that fails is answered all the same, so the page does not wait for it.
onmessage = ({ data }) => {
  try {
    WORKER_JOBS[data.t](data);
  } catch (e) {
    forgetStore();
    postMessage({ t: 'failed', job: data.job, reason: String(e && e.message || e) });
  }
};
