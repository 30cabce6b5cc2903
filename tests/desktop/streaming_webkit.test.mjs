// The chunk workers in the real program's web view (WebKitGTK under a
// virtual display): at a longer view distance the page starts its workers
// from the script inside the document, and their meshes, final for every
// chunk within the distance, are what the page's own mesher makes.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let x, host, page, dir;
before(async () => {
  x = await h.startDisplay();
  dir = h.tempDir('stonefold-streaming-');
  host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: dir }, debug: true });
});
after(async () => {
  page?.close();
  host?.kill();
  await x?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Page side, before any worker starts: every Worker the page makes is
// watched; each keeps its unanswered jobs, and the arrays of the meshes
// workers answered are remembered (the page shows a worker's arrays as they
// come, so a mesh in the scene tells whether a worker made it).
const WATCH_WORKERS = `(() => {
  const Real = window.Worker;
  window.__chunkWorkers = [];
  window.__fromWorkers = new WeakSet();
  window.Worker = class extends Real {
    constructor(...args) {
      super(...args);
      this.jobsOut = new Set();
      this.addEventListener('message', ({ data }) => {
        if (data && data.job !== undefined) this.jobsOut.delete(data.job);
        if (data && data.t === 'mesh') for (const [, values] of data.attributes) __fromWorkers.add(values);
      });
    }
    postMessage(msg, ...rest) {
      if (msg && msg.t === 'terrain' && !__chunkWorkers.includes(this)) __chunkWorkers.push(this);
      if (msg && msg.job !== undefined) this.jobsOut.add(msg.job);
      return super.postMessage(msg, ...rest);
    }
  };
  return true;
})()`;

// Page side: chunks within the view distance that lack a mesh, how many
// meshes the workers made, and what is still under way.
const CHECK = `(() => {
  const sx = Math.floor(player.pos.x / CHW), sz = Math.floor(player.pos.z / CHD);
  const near = k => { const [cx, , cz] = k.split(',').map(Number); return Math.max(Math.abs(cx - sx), Math.abs(cz - sz)) <= viewDistance; };
  const missing = [];
  for (let x = sx - viewDistance; x <= sx + viewDistance; x++) {
    for (let z = sz - viewDistance; z <= sz + viewDistance; z++) if (!columnGenerated(x, z)) missing.push(columnKey(x, z));
  }
  for (const k of world.keys()) if (near(k) && !meshes.has(k)) missing.push(k);
  const byWorkers = [...meshes.values()].filter(m => __fromWorkers.has(m.geometry.getAttribute('position').array)).length;
  const jobs = __chunkWorkers.reduce((n, w) => n + w.jobsOut.size, 0);
  return { missing: missing.length, byWorkers, workers: __chunkWorkers.length, busy: toBuild.size + jobs };
})()`;

// Page side: the meshes within the view distance that differ from what the
// page's mesher (buildChunk) makes of the store as it is; each is built
// anew to compare, so this comes last.
const STALE = `(() => {
  const sx = Math.floor(player.pos.x / CHW), sz = Math.floor(player.pos.z / CHD);
  const stale = [];
  for (const [k, mesh] of [...meshes]) {
    const [cx, cy, cz] = k.split(',').map(Number);
    if (Math.max(Math.abs(cx - sx), Math.abs(cz - sz)) > viewDistance) continue;
    const had = Object.entries(mesh.geometry.attributes).map(([name, a]) => [name, a.array.slice()]);
    buildChunk(cx, cy, cz);
    const made = meshes.get(k).geometry;
    for (const [name, values] of had) {
      const now = made.getAttribute(name);
      if (!now || now.array.length !== values.length || now.array.some((v, i) => v !== values[i])) stale.push(k + ' ' + name);
    }
    if (Object.keys(made.attributes).length !== had.length) stale.push(k + ' attributes');
  }
  return stale;
})()`;

test('at view distance 5 the workers generate and mesh the world in WebKitGTK, as the page mesher would', async () => {
  await h.findWindow(x);
  page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.waitFor(() => page.evaluate('typeof world === "object" && world.size === 27 && toBuild.size === 0'), 'the start area', 60000, 250);
  assert.equal(await page.evaluate(WATCH_WORKERS), true);

  await page.evaluate('setViewDistance(5)');
  const got = await h.waitFor(async () => {
    const state = await page.evaluate(CHECK);
    return state.missing === 0 && state.busy === 0 && state;
  }, 'every chunk within distance 5 meshed', 60000, 250);
  assert.deepEqual(await page.evaluate(STALE), []);
  assert.equal(got.workers, 2);
  assert.ok(got.byWorkers >= 11 * 11 - 5 * 5, `${got.byWorkers} meshes came from the workers`);
});
