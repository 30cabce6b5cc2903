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

// A page answered by the browser's request routing counts as a public
// site, which Chromium forbids to reach the signalling server on loopback:
// browsers that open BASELINE_PAGE players need these arguments.
export const ROUTED_PAGE_ARGS = ['--disable-features=LocalNetworkAccessChecks'];

// Opens a player's page; with `page`, a document of another version (a
// baseline measured in the same run), answered in place of the serve tool's.
export function opener(browser, server, signal, page) {
  return async () => {
    if (!page) return openPlayer(browser, server, signal);
    const p = await openPlayer(browser, server, signal);
    await p.context().route(server.url, route => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page }));
    await p.goto(server.url);
    return p;
  };
}
