// Pages of a room for the benchmarks, each a player of its own.
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startServer } from '../../tests/page/harness.mjs';
import { startSignalServer, useSignalServer } from '../../tests/page/mp_room.mjs';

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
// site, which Chromium forbids to reach the signalling server on loopback.
const ROUTED_PAGE_ARGS = ['--disable-features=LocalNetworkAccessChecks'];

// Opens a player's page; with `page`, a document of another version (a
// baseline measured in the same run), answered in place of the serve tool's.
function opener(browser, server, signal, page) {
  return async () => {
    if (!page) return openPlayer(browser, server, signal);
    const p = await openPlayer(browser, server, signal);
    await p.context().route(server.url, route => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page }));
    await p.goto(server.url);
    return p;
  };
}

// Runs measure(open) for this page, and first, with BASELINE_PAGE (a page
// document of another version), for that one in the same run; report(name,
// result) prints each. A local signalling server, the serve tool and one
// headless Chromium serve both.
export async function withBaseline(measure, report) {
  const signal = await startSignalServer();
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...ROUTED_PAGE_ARGS] });
  try {
    const runs = [['this page', null]];
    if (process.env.BASELINE_PAGE) runs.unshift([`baseline (${process.env.BASELINE_PAGE})`, readFileSync(process.env.BASELINE_PAGE, 'utf8')]);
    for (const [name, page] of runs) report(name, await measure(opener(browser, server, signal, page)));
  } finally {
    await browser.close();
    server.stop();
    signal.stop();
  }
}
