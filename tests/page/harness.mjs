// Browser harness for the page tests: the real page, served by the program's
// own serve tool, in Debian's Chromium driven by playwright-core.
//
//   import { openGame, stepFrames, pngPixels, LIBRARIES } from './harness.mjs';
//
//   const game = await openGame();                 // page loaded, frame loop running
//   await game.page.evaluate(() => toBuild.size);  // page-level names are reachable
//   await game.close();                            // closes browser and server
//
// openGame(options):
//   libraries  'cdn' (default): the two unpkg URLs are answered from the npm
//              files in node_modules, as the content-delivery network would;
//              'offline': they are refused, as without internet, so the page
//              must fall back to the copies in the program's asset tree;
//              'tampered': they are answered with altered files, which the
//              integrity check must refuse (the page then falls back too).
//   frames     'auto' (default): the page's animation frames run as usual;
//              'manual': requestAnimationFrame only collects callbacks (in
//              window.__frameCallbacks) and the test runs frames itself with
//              stepFrames(page, n, ms).
//   viewport   {width, height}, default 1280x720.
//   initScript a function or source text run in the page before its own scripts.
// Returns {page, context, url, requests, errors, close}: `requests` lists
// every URL the page asked for (loopback and CDN alike), in order; `errors`
// collects the page's uncaught exceptions (openGame throws if loading the
// page raised one).
//
// Also here: startServer() and launchBrowser() on their own, LIBRARIES (CDN
// URL, offline path and npm file of each library), integrityOf(file) and
// sri(bytes) for digests, pngPixels(page, png) to read a screenshot's pixels.
//
// Every other request that leaves the loopback server is refused, so no test
// ever depends on the internet. Environment: SERVE_PROGRAM (the serve tool)
// and SOURCE_DIR (the checkout, for node_modules); both default to this
// checkout's layout.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SOURCE_DIR = process.env.SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SERVE_PROGRAM = process.env.SERVE_PROGRAM || path.join(SOURCE_DIR, 'build/stonefold-serve');

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
];

// The two page libraries: where the page fetches them, where the program
// keeps its own copy, and the npm file each must match.
export const LIBRARIES = [
  {
    global: 'THREE',
    cdn: 'https://unpkg.com/three@0.149.0/build/three.min.js',
    vendor: '/vendor/three@0.149.0/three.min.js',
    file: path.join(SOURCE_DIR, 'node_modules/three/build/three.min.js'),
  },
  {
    global: 'Peer',
    cdn: 'https://unpkg.com/peerjs@1.5.2/dist/peerjs.min.js',
    vendor: '/vendor/peerjs@1.5.2/peerjs.min.js',
    file: path.join(SOURCE_DIR, 'node_modules/peerjs/dist/peerjs.min.js'),
  },
];

// The Subresource Integrity text of some bytes or of a file: "sha384-" and
// the base64 digest.
export const sri = bytes => 'sha384-' + createHash('sha384').update(bytes).digest('base64');
export const integrityOf = file => sri(readFileSync(file));

// Starts the serve tool and resolves with {url, stop} once it prints its address.
export function startServer(program = SERVE_PROGRAM) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    const stop = () => {
      process.off('exit', stop);
      if (child.exitCode === null && child.signalCode === null) child.kill();
    };
    process.on('exit', stop);   // never leave a server behind, even when a test fails hard
    child.once('error', reject);
    child.once('exit', code => reject(new Error(`${program} exited (${code}) before printing its address`)));
    createInterface({ input: child.stdout }).once('line', line => {
      if (/^http:\/\/127\.0\.0\.1:\d+\/$/.test(line)) resolve({ url: line, stop });
      else { stop(); reject(new Error(`unexpected first line from ${program}: ${line}`)); }
    });
  });
}

// A fresh Chromium profile each time; resolves with {context, close}.
export async function launchBrowser({ viewport = { width: 1280, height: 720 } } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'sf-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport,
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Answers the CDN URLs from node_modules ('cdn'), with a changed copy
// ('tampered') or not at all ('offline'); refuses everything else that is not
// on the local server.
async function routeOutside(context, localBase, libraries) {
  const cdn = new Map(LIBRARIES.map(lib => [lib.cdn, lib.file]));
  await context.route(url => !url.href.startsWith(localBase), route => {
    const file = cdn.get(route.request().url());
    if (file && libraries !== 'offline') {
      const body = readFileSync(file);
      return route.fulfill({
        status: 200,
        contentType: 'application/javascript; charset=utf-8',
        headers: { 'access-control-allow-origin': '*' },
        body: libraries === 'tampered' ? Buffer.concat([body, Buffer.from('\n;')]) : body,
      });
    }
    return route.abort('internetdisconnected');
  });
}

// Replaces requestAnimationFrame before the page runs, so frames run only
// when stepFrames asks for them.
function manualFrames() {
  window.__frameCallbacks = [];
  window.requestAnimationFrame = cb => window.__frameCallbacks.push(cb);
}

// Runs n animation frames by hand ('manual' frames only), each ms after the
// page's previous frame time `last`. Resolves with the number of frames run.
export function stepFrames(page, n = 1, ms = 1000 / 60) {
  return page.evaluate(([n, ms]) => {
    let ran = 0;
    for (let i = 0; i < n; i++) {
      const callbacks = window.__frameCallbacks.splice(0);
      if (callbacks.length === 0) break;
      const t = last + ms;
      for (const cb of callbacks) cb(t);
      ran++;
    }
    return ran;
  }, [n, ms]);
}

export async function openGame({ libraries = 'cdn', frames = 'auto', viewport, initScript } = {}) {
  const server = await startServer();
  const browser = await launchBrowser({ viewport });
  const close = async () => { await browser.close(); server.stop(); };
  try {
    const { context } = browser;
    await routeOutside(context, server.url, libraries);
    if (frames === 'manual') await context.addInitScript(manualFrames);
    if (initScript) await context.addInitScript(initScript);
    const page = context.pages()[0] || await context.newPage();
    const requests = [];
    page.on('request', r => requests.push(r.url()));
    const errors = [];
    page.on('pageerror', e => errors.push(e));
    await page.goto(server.url);
    if (errors.length) throw errors[0];
    return { page, context, url: server.url, requests, errors, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Decodes a PNG (e.g. a screenshot) in the page's own image decoder:
// resolves with {width, height, data}, data a Buffer of RGBA bytes row by row.
export async function pngPixels(page, png) {
  const { width, height, rgba } = await page.evaluate(async b64 => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
    g.drawImage(img, 0, 0);
    const bytes = g.getImageData(0, 0, img.width, img.height).data;
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { width: img.width, height: img.height, rgba: btoa(text) };
  }, png.toString('base64'));
  return { width, height, data: Buffer.from(rgba, 'base64') };
}

// Stands in for the peer library at its edge, in the page: `new Peer` makes
// a peer that opens at once and whose connections open at once and record
// every message sent on them in window.__sent (as JSON text). A test that
// only needs to see what the page sends to a room calls joinHost('1234')
// after this, instead of replacing a page function.
export function fakePeerLibrary(page) {
  return page.evaluate(() => {
    window.__sent = [];
    class FakeEmitter {
      constructor() { this.handlers = {}; }
      on(event, fn) { (this.handlers[event] ??= []).push(fn); return this; }
      emit(event, ...args) { for (const fn of this.handlers[event] ?? []) fn(...args); }
    }
    class FakeConnection extends FakeEmitter {
      constructor(peer) {
        super();
        Object.assign(this, { peer, open: false, serialization: 'json' });
        setTimeout(() => { this.open = true; this.emit('open'); });
      }
      send(msg) { window.__sent.push(JSON.stringify(msg)); }
      close() { if (this.open) { this.open = false; this.emit('close'); } }
    }
    window.Peer = class extends FakeEmitter {
      constructor(id) {
        super();
        this.id = id ?? 'fake-client';
        setTimeout(() => this.emit('open', this.id));
      }
      connect(id) { return new FakeConnection(id); }
      destroy() {}
    };
  });
}
