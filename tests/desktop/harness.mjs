// Helpers for driving the real desktop program under a virtual X display.
//
//   const x = await startDisplay();             // Xvfb + openbox; x.display, x.env, x.stop()
//   const x = await startDisplay({ socketDir }); // reachable from other network namespaces
//   const x = useDisplay(':5');                  // one already running; x.stop() leaves it
//   const host = await launchHost({ x, env, cwd, debug, args }); // host.proc, host.stderr(), host.exited
//   const win = await findWindow(x);             // X window id of "Stonefold Lite"
//   const port = await serverPort(host);        // the asset server's port
//   const insp = await connectInspector(host.inspectorPort);  // needs debug: true
//   await insp.evaluate('document.title');      // value of a page expression
//   await closeWindow(x);  await host.exited;   // as a user closing the window
//   await pressKeys(x, 'alt+F4');               // real key presses on the window
//
// Environment: HOST_PROGRAM (the program), SOURCE_DIR (the source tree),
// PAGE_HTML (the page as the build joined it).
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import WebSocket from 'ws';

const run = promisify(execFile);
export const HOST_PROGRAM = process.env.HOST_PROGRAM ?? 'build/stonefold-lite';
export const SOURCE_DIR = process.env.SOURCE_DIR ?? '.';
export const PAGE_HTML = process.env.PAGE_HTML ?? join(SOURCE_DIR, 'build/generated/index.html');
export const TITLE = 'Stonefold Lite';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What promise resolves to, or fallback once ms have passed. The timer is
// cleared either way, so it keeps no process alive after the answer.
export async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((r) => (timer = setTimeout(() => r(fallback), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls fn until it returns a truthy value; throws with what after timeoutMs.
export async function waitFor(fn, what, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
}

export function tempDir(prefix = 'stonefold-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

export async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Xvfb picks a free display number itself and writes it to the pipe on
// descriptor 3, so that tests running side by side never race for one.
// Clients reach it through its abstract socket, which belongs to the network
// namespace it runs in. From another namespace they fall back to the socket
// file in /tmp/.X11-unix, which an Xvfb of the same number in yet another
// namespace may replace at any time; with socketDir, Xvfb makes that file in
// socketDir instead (mounted over /tmp/.X11-unix in a mount namespace of its
// own), where nothing else can.
async function startXvfb(socketDir) {
  const xvfb = ['Xvfb', '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'];
  const mountDir = 'mkdir -p -m 1777 /tmp/.X11-unix && mount --bind "$0" /tmp/.X11-unix && exec "$@"';
  const privately = ['unshare', '--mount', 'sh', '-c', mountDir, socketDir];
  const [file, ...args] = socketDir ? [...privately, ...xvfb] : xvfb;
  const proc = spawn(file, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    proc.once('exit', () => reject(new Error('Xvfb ended before it opened a display')));
  });
  return { xvfb: proc, display: `:${number}` };
}

// A virtual screen of 1600x1000 with a small window manager, so that windows
// get frames and can be closed as a user would. With socketDir (an empty
// folder; needs root or user namespaces), programs in other network
// namespaces reach the display too: they mount socketDir over /tmp/.X11-unix
// (tests/desktop/network.sh does so given X_SOCKET_DIR).
export async function startDisplay({ socketDir } = {}) {
  const { xvfb, display } = await startXvfb(socketDir);
  const { env } = useDisplay(display);
  let wm;
  const stop = async () => {
    const procs = [wm, xvfb].filter(Boolean);
    for (const p of procs) p.kill();
    await Promise.all(procs.map((p) => (p.exitCode !== null || p.signalCode ? null : new Promise((r) => p.once('exit', r)))));
  };
  try {
    // Each probe gets a time limit of its own: wmctrl can wait for ever on a
    // window manager that is still starting.
    const probe = (cmd, args) => run(cmd, args, { env, timeout: 5000 }).then(() => true);
    await waitFor(() => probe('xdpyinfo', []), `display ${display}`, 60000);
    // A window manager that ends or never takes charge of the screen (seen on
    // a loaded machine) is started again.
    for (let attempt = 1; ; attempt++) {
      wm = spawn('openbox', [], { env, stdio: 'ignore' });
      try {
        await waitFor(() => {
          if (wm.exitCode !== null || wm.signalCode) throw new Error(`openbox ended (${wm.exitCode ?? wm.signalCode})`);
          return probe('wmctrl', ['-m']);
        }, 'window manager', 20000);
        break;
      } catch (e) {
        wm.kill();
        if (attempt === 3) throw e;
      }
    }
  } catch (e) {
    await stop();
    throw e;
  }
  return { display, env, stop };
}

// A display that is already running (say, one shared by a run of many
// starts); stop() leaves it running.
export function useDisplay(display) {
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  return { display, env, stop: async () => {} };
}

// Starts the program on display x. With debug, DEBUG=1 and WebKit's remote
// inspector listens on host.inspectorPort. args are the program's command
// line arguments; wrapper is a command that ends by exec'ing the program
// (given as its last argument, after args), so host.proc is the program.
// env entries set to undefined are removed from the environment.
export async function launchHost({ x, env = {}, cwd, debug = false, args = [], wrapper = [], program = HOST_PROGRAM } = {}) {
  const inspectorPort = debug ? await freePort() : undefined;
  const fullEnv = { ...(x ? x.env : process.env), ...env };
  if (debug) {
    fullEnv.DEBUG = '1';
    fullEnv.WEBKIT_INSPECTOR_HTTP_SERVER = `127.0.0.1:${inspectorPort}`;
  }
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const [file, ...argv] = [...wrapper, program, ...args];
  const proc = spawn(file, argv, { env: fullEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  proc.stderr.on('data', (d) => (stderr += d));
  proc.stdout.on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return { proc, exited, inspectorPort, stderr: () => stderr, stdout: () => stdout, kill: () => proc.kill('SIGKILL') };
}

// Resolves to the id of the visible window with the given title.
export async function findWindow(x, title = TITLE, timeoutMs = 30000) {
  return waitFor(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env: x.env });
    return stdout.trim().split('\n').filter(Boolean);
  }, `window "${title}"`, timeoutMs).then((ids) => ids[0]);
}

export async function windowIds(x, title = TITLE) {
  const r = await run('xdotool', ['search', '--name', `^${title}$`], { env: x.env }).catch((e) => e);
  return (r.stdout ?? '').trim().split('\n').filter(Boolean);
}

export async function windowGeometry(x, id) {
  const { stdout } = await run('xwininfo', ['-id', id], { env: x.env });
  const num = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { width: num('Width'), height: num('Height'), x: num('Absolute upper-left X'), y: num('Absolute upper-left Y') };
}

export async function closeWindow(x, title = TITLE) {
  await run('wmctrl', ['-c', title], { env: x.env });
}

// Brings the visible window with the given title to the front and presses
// keys there as a user would (xdotool's names, e.g. "alt+F4"): the presses
// go through the X server, so the window manager's own shortcuts act on them.
export async function pressKeys(x, keys, title = TITLE) {
  await run('xdotool', ['windowactivate', '--sync', await findWindow(x, title), 'key', '--clearmodifiers', keys], { env: x.env });
}

// Minimizes the visible window with the given title, as a user would.
export async function minimizeWindow(x, title = TITLE) {
  await run('xdotool', ['windowminimize', await findWindow(x, title)], { env: x.env });
}

export async function screenshot(x, file) {
  await run('import', ['-window', 'root', file], { env: x.env });
  return file;
}

// The TCP ports a process listens on (the asset server's, and the web
// inspector's when debugging), in no particular order.
export async function listeningPorts(pid) {
  const { stdout } = await run('ss', ['-ltnpH']);
  return stdout
    .split('\n')
    .filter((l) => l.includes(`pid=${pid},`))
    .map((l) => Number(l.trim().split(/\s+/)[3].split(':').pop()));
}

// The asset server's port of a running host: with the web inspector on, the
// process listens on further ports, so ask each which one serves the page.
export async function serverPort(host) {
  const servesPage = async (port) => {
    const res = await fetch(`http://127.0.0.1:${port}/index.html`, { redirect: 'manual' }).catch(() => null);
    return res?.status === 301 && res.headers.get('location') === './';
  };
  return waitFor(async () => {
    for (const port of await listeningPorts(host.proc.pid)) {
      if (port !== host.inspectorPort && (await servesPage(port))) return port;
    }
  }, 'the asset server port');
}

// Talks to the page through WebKitGTK's remote inspector. evaluate() answers
// the value of an expression (promises are not awaited: store their outcome in
// a global and poll it with waitFor).
export async function connectInspector(port, timeoutMs = 30000) {
  // A socket opened before the page is listed stays silent for good: wait
  // for the inspector's own list to show the page first, and take the path it
  // gives (its numbers grow when the page is registered again).
  let listing = '';
  const listed = async () => {
    listing = await (await fetch(`http://127.0.0.1:${port}/`)).text();
    return listing.match(/socket\/\d+\/\d+\/WebPage/g)?.pop();
  };
  const path = await waitFor(listed, 'the page in the web inspector', timeoutMs, 100).catch((e) => {
    const targets = listing.match(/<tbody>.*<\/tbody>/s)?.[0] ?? '(no target table)';
    throw new Error(`${e.message}; its list: ${targets.replace(/\s+/g, ' ').slice(0, 500)}`);
  });
  const ws = await waitFor(
    () =>
      new Promise((resolve, reject) => {
        const s = new WebSocket(`ws://127.0.0.1:${port}/${path}`);
        s.once('open', () => resolve(s));
        s.once('error', reject);
      }),
    'the web inspector',
    timeoutMs,
    250,
  );
  const pending = new Map();
  let nextId = 1;
  // A navigation may swap the page into a new web process, which shows up as
  // a new target: always talk to the newest one.
  let targetId;
  ws.on('message', (raw) => {
    const msg = JSON.parse(raw);
    if (msg.method === 'Target.targetCreated') targetId = msg.params.targetInfo.targetId;
    if (msg.method === 'Target.targetDestroyed' && msg.params.targetId === targetId) targetId = undefined;
    if (msg.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(msg.params.message);
      pending.get(inner.id)?.(inner);
      pending.delete(inner.id);
    }
  });
  await waitFor(() => targetId, 'an inspector target', timeoutMs);

  async function send(method, params) {
    const id = nextId++;
    // The time limit is cleared on the answer: a pending one would keep the
    // process alive for its full 10 s after the last call.
    const answer = new Promise((resolve, reject) => {
      const limit = setTimeout(() => pending.delete(id) && reject(new Error(`no answer to ${method}`)), 10000);
      pending.set(id, (inner) => {
        clearTimeout(limit);
        resolve(inner);
      });
    });
    const message = JSON.stringify({ id, method, params });
    ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId, message } }));
    return answer;
  }

  return {
    async evaluate(expression) {
      const answer = await send('Runtime.evaluate', { expression, returnByValue: true });
      const result = answer.result;
      if (answer.error) throw new Error(answer.error.message);
      if (result.wasThrown) throw new Error(`page threw: ${JSON.stringify(result.result)}`);
      return result.result.value;
    },
    // Waits until the game's page (not the first blank document) has loaded.
    async waitForPage(timeoutMs = 30000) {
      const loaded = 'location.protocol === "http:" && document.readyState === "complete"';
      await waitFor(() => this.evaluate(loaded), 'the page to load', timeoutMs, 200);
    },
    close: () => ws.close(),
  };
}
