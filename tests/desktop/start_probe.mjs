// One start of the desktop program on a virtual display of its own, run as a
// process of its own so that it can sit inside a network namespace
// (tests/desktop/network.sh) together with the program and its inspector.
// Prints one line of JSON: the start's milestones in milliseconds from exec
// (and the frames drawn by the time the start area was meshed), the page's
// resource entries, with --play what a short game did, and how the program
// exited and how long after the window's close. Under the network script's
// never-answering resolver (LOOKUP_LOG), also the names looked up by then;
// with --fetch URL the page then fetches URL, and the probe waits until its
// name is looked up. The addresses WebKit's content blocker refused come
// last, as the program reported them.
//
//   node tests/desktop/start_probe.mjs [--play] [--fetch URL]
//
// HOST_PROGRAM names the program, as for the tests. PROBE_DISPLAY names a
// display that is already running (its X socket is a file, so it reaches
// into the network namespace) to use instead of starting one: a run of many
// starts then pays for one display instead of one per start.
import { execFile } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);
const now = () => performance.timeOrigin + performance.now();

// Milestones read from the page as it starts. One evaluation at a time, one
// after another: each runs between two of the page's frames, so a frame or
// the end of meshing is seen within a few milliseconds of when it happened.
const STATE = `JSON.stringify([performance.timeOrigin + performance.now(),
  location.protocol === 'http:' && performance.timing.navigationStart, performance.timing.loadEventStart,
  typeof renderer === 'object' ? renderer.info.render.frame : 0, typeof toBuild === 'object' ? toBuild.size : -1])`;

async function milestones(page, execAt) {
  const seen = {};
  const since = (t) => Math.round(t - execAt);
  const end = Date.now() + 120000;
  while (seen.meshed === undefined) {
    if (Date.now() > end) throw new Error(`the start area was not meshed in time: ${JSON.stringify(seen)}`);
    const [at, navigationStart, loadEvent, frames, queued] = JSON.parse(await page.evaluate(STATE));
    if (navigationStart && loadEvent) {
      seen.navigationStart ??= since(navigationStart);
      seen.loadEvent ??= since(loadEvent);
    }
    if (frames > 0) seen.firstFrame ??= since(at);
    if (frames > 0 && queued === 0) Object.assign(seen, { meshed: since(at), meshedFrames: frames });
  }
  return seen;
}

// Solo, then break the block under the crosshair with a real mouse press.
async function play(x, page) {
  const value = (expr) => page.evaluate(`JSON.stringify(${expr})`).then(JSON.parse);
  const until = (expr, what) => h.waitFor(() => page.evaluate(expr), what, 30000, 50);
  const win = await h.windowGeometry(x, await h.findWindow(x));
  // Solo by the keyboard, with the pointer parked at the top of the window:
  // the view is turned below by moving it down, which the screen's edge
  // would cut short from the button, low in the menu.
  await run('xdotool', ['mousemove', win.x + Math.round(win.width / 2), win.y + 40].map(String), { env: x.env });
  // The first world on the classic terrain (seed 0), whose ground at the
  // spawn is known: an empty seed would draw a random one.
  await page.evaluate('document.getElementById("seed").value = "0"; btnSolo.focus()');
  await run('xdotool', ['key', 'Return'], { env: x.env });
  await until('getComputedStyle(menu).display === "none" && locked', 'the game to start');
  await until('player.vel.y === 0 && player.pos.y < 29.06', 'the player to land on the grass');
  await run('xdotool', ['mousemove_relative', '--', '0', '300'], { env: x.env });
  await until('look.pitch < -0.7', 'the view to turn down');
  // The aim follows the view as of the last drawn frame: two frames after
  // the turn, the aim is the one the click will meet (a hill in front of a
  // level view would otherwise be aimed at and left standing).
  await page.evaluate('window.drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { drawn = true; }))');
  await until('drawn', 'two frames after the turn');
  const aim = await h.waitFor(() => value('pick()'), 'a block under the crosshair', 30000, 50);
  await run('xdotool', ['click', '1'], { env: x.env });
  await until(`getBlock(${aim.x}, ${aim.y}, ${aim.z}) === 0`, 'the block to break');
  return { started: true, broken: [aim.x, aim.y, aim.z] };
}

// The names looked up so far, as the network script's resolver wrote them.
const lookups = () => {
  try {
    return readFileSync(process.env.LOOKUP_LOG, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

async function fetchAndAwaitLookup(page, url) {
  const name = new URL(url).hostname;
  await page.evaluate(`fetch(${JSON.stringify(url)}).catch(() => {}), 0`);
  await h.waitFor(() => lookups().includes(name), `a lookup of ${name}`, 30000);
  return true;
}

// The addresses WebKit refused, as it says on standard error with the
// developer tools on.
const blockedAddresses = (stderr) =>
  [...new Set([...stderr.matchAll(/Content blocker prevented .* from loading a resource from (\S+)/g)].map((m) => m[1]))].sort();

const option = (name) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? undefined : process.argv[at + 1];
};

const x = process.env.PROBE_DISPLAY ? h.useDisplay(process.env.PROBE_DISPLAY) : await h.startDisplay();
const dir = h.tempDir('stonefold-probe-');
let host, page;
// Stopped from outside (say, by a time limit): take the display and the
// program along.
process.once('SIGTERM', async () => {
  host?.kill();
  await x.stop();
  process.exit(1);
});
try {
  const execAt = now();
  host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: dir }, debug: true });
  page = await h.connectInspector(host.inspectorPort, 60000);
  const inspector = Math.round(now() - execAt);
  const result = { inspector, ...(await milestones(page, execAt)) };
  result.resources = await page.evaluate(`performance.getEntriesByType('resource').map(e => e.name)`);
  result.libraries = await page.evaluate(`[typeof THREE, typeof Peer]`);
  if (process.env.LOOKUP_LOG) result.lookups = lookups();
  if (option('--fetch')) result.fetchLookedUp = await fetchAndAwaitLookup(page, option('--fetch'));
  if (process.argv.includes('--play')) result.play = await play(x, page);
  const closedAt = now();
  await h.closeWindow(x);
  result.exit = await h.within(host.exited, 30000, 'still running 30 s after the close');
  result.closeToExit = Math.round(now() - closedAt);
  result.blocked = blockedAddresses(host.stderr());
  console.log(JSON.stringify(result));
} catch (e) {
  // The program's last words tell a crash from a stall.
  const said = host?.stderr().trim().split('\n').slice(-5).join('\n    ');
  if (said) e.message += `\n  the program's last lines:\n    ${said}`;
  throw e;
} finally {
  page?.close();
  host?.kill();
  await x.stop();
  rmSync(dir, { recursive: true, force: true });
}
