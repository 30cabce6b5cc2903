import * as h from './harness.mjs';
const now = () => performance.timeOrigin + performance.now();
const x = await h.startDisplay();
for (let i = 0; i < 3; i++) {
  const t0 = now();
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true });
  const page = await h.connectInspector(host.inspectorPort, 60000);
  await page.waitForPage(60000);
  await h.waitFor(() => page.evaluate('typeof toBuild === "object" && renderer.info.render.frame > 0 && toBuild.size === 0'), 'meshed', 60000, 20);
  const t = JSON.parse(await page.evaluate(`JSON.stringify([performance.timing, performance.getEntriesByType('resource').map(e => [e.name.split('/').pop(), Math.round(e.startTime), Math.round(e.responseEnd)]), performance.timeOrigin])`));
  const marks = [...host.stderr().matchAll(/MARK (\w+) ([\d.]+)/g)].map(m => `${m[1]}=${Math.round(m[2] - t0)}`);
  const T = t[0];
  console.log(marks.join(' '), 'navStart', T.navigationStart - t0, 'fetchStart', T.fetchStart - t0, 'respEnd', T.responseEnd - t0, 'domInteractive', T.domInteractive - t0, 'domContentLoaded', T.domContentLoadedEventStart - t0, 'load', T.loadEventStart - t0, JSON.stringify(t[1]));
  page.close(); await h.closeWindow(x); await host.exited;
}
await x.stop();
