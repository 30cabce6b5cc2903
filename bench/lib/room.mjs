// Pages of a room for the benchmarks, each a player of its own.
import { useSignalServer } from '../../tests/page/mp_room.mjs';

// Each page gets a browser context of its own: pages of one context are tabs
// of one window, and only the front tab runs its frames at full rate. The
// libraries come from the program's own copies, as without internet.
export async function openPlayer(browser, server, signal) {
  const context = await browser.newContext({ viewport: { width: 640, height: 360 } });
  const outside = url => !url.href.startsWith(server.url) && url.port !== String(signal.port);
  await context.route(outside, route => route.abort('internetdisconnected'));
  await context.addInitScript(useSignalServer(signal.port));
  const page = await context.newPage();
  await page.goto(server.url);
  return page;
}
