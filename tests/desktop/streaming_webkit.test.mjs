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

// Page side: chunks within the view distance that lack a mesh or whose mesh
// differs from the page mesher's on the store as it is, and how many meshes
// the workers made (theirs give no buffers back to the page's pool).
const CHECK = `(() => {
  const missing = Number.isNaN(streamX) ? ['streaming has not looked yet'] : [], stale = [];
  for (let x = streamX - viewDistance; x <= streamX + viewDistance; x++) {
    for (let z = streamZ - viewDistance; z <= streamZ + viewDistance; z++) {
      const column = columnLayers.get(columnKey(x, z));
      if (!column || !columnGenerated(x, z)) { missing.push(columnKey(x, z)); continue; }
      for (const cy of column.layers) {
        const k = key(x, cy, z), mesh = meshes.get(k);
        if (!mesh) { missing.push(k); continue; }
        meshChunk(world.get(k), x, cy, z);
        for (const [name, values] of meshAttributes()) {
          const have = mesh.geometry.getAttribute(name).array;
          if (have.length !== values.length || have.some((v, i) => v !== values[i])) stale.push(k + ' ' + name);
        }
      }
    }
  }
  const byWorkers = [...meshes.values()].filter(m => !m.geometry.hasEventListener('dispose', recycleBuffers)).length;
  return { missing: missing.length, stale, byWorkers, workers: chunkWorkers.length, busy: toBuild.size + meshJobs.size + meshWanted.size + columnJobs.size };
})()`;

test('at view distance 5 the workers generate and mesh the world in WebKitGTK, as the page mesher would', async () => {
  await h.findWindow(x);
  page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.waitFor(() => page.evaluate('typeof world === "object" && world.size === 27 && toBuild.size === 0'), 'the start area', 60000, 250);
  assert.equal(await page.evaluate('chunkWorkers.length'), 0, 'no worker at the default distance');

  await page.evaluate('setViewDistance(5)');
  const got = await h.waitFor(async () => {
    const state = await page.evaluate(CHECK);
    return state.missing === 0 && state.busy === 0 && state;
  }, 'every chunk within distance 5 meshed', 60000, 250);
  assert.deepEqual(got.stale, []);
  assert.equal(got.workers, 2);
  assert.ok(got.byWorkers >= 11 * 11 - 5 * 5, `${got.byWorkers} meshes came from the workers`);
});
