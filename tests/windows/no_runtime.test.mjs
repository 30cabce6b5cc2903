// stonefold-lite.exe under Wine, which has no WebView2 runtime: the player is
// told in a message box how to get the runtime, and the program ends with
// status 1 once it is dismissed; the same for a runtime that is found but
// fails to start. Never a crash, never a hang. Screenshots are left in the
// Windows build folder (no-runtime-*.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startDisplay, findWindow, windowGeometry, pressKeys, within } from '../desktop/harness.mjs';
import { run, runWine, startWine, stopWine, windowsPath, WINDOWS_BUILD } from './wine.mjs';

const RUNTIME_KEY = 'HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const FAILING_RUNTIME = join(WINDOWS_BUILD, 'failing-runtime', '120.0.2210.91');

let x;
before(async () => (x = await startDisplay()));
after(async () => {
  await stopWine();
  await x?.stop();
});

const CASES = [
  { name: 'missing', registry: ['delete', RUNTIME_KEY, '/reg:32', '/f'] },
  { name: 'failing', registry: ['add', RUNTIME_KEY, '/reg:32', '/v', 'EBWebView', '/t', 'REG_SZ', '/d', windowsPath(FAILING_RUNTIME), '/f'] },
];

for (const c of CASES) {
  test(`a ${c.name} runtime is told in a message box, then the program ends with status 1`, async () => {
    // Every program of the Wine session shows its windows on the display the
    // session started with: a fresh session, on the virtual display.
    await stopWine();
    const registry = await runWine(['reg', ...c.registry], { env: x.env });
    if (c.registry[0] === 'add') assert.equal(registry.code, 0, registry.stderr);
    const game = startWine(['stonefold-lite.exe'], { env: x.env });
    const box = await findWindow(x, 'Stonefold Lite', 90000);
    const shot = join(WINDOWS_BUILD, `no-runtime-${c.name}.png`);
    await run('import', ['-window', 'root', shot], { env: x.env });
    // The box shows text: far more colours than a blank window's few.
    const g = await windowGeometry(x, box);
    const { stdout: colours } = await run('convert', [shot, '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, '-format', '%k', 'info:']);
    assert.ok(Number(colours) > 20, `the message box shows ${colours} colours`);
    assert.equal(game.proc.exitCode, null, 'the program waits for the player');
    const stderr = game.stderr();
    assert.match(stderr, /WebView2 runtime is missing or failed to start; get it from https:\/\/developer\.microsoft\.com\/microsoft-edge\/webview2\//);

    const dismissed = Date.now();
    await pressKeys(x, 'Return', 'Stonefold Lite');
    const end = await within(game.exited, 10000, 'still running 10 s after the message box was dismissed');
    assert.deepEqual(end, { code: 1, signal: null });
    assert.ok(Date.now() - dismissed < 10000);
    assert.doesNotMatch(game.stderr(), /exception|page fault|backtrace/i, 'no crash');
  });
}
