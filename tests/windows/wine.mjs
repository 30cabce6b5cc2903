// Running the Windows build's programs under wine64 (through wine.sh, in the
// build's own Wine prefix) for the tests of tests/windows/.
//
//   const p = startWine(['stonefold-serve.exe'], { env });  // p.proc, p.exited, p.stdout(), p.stderr()
//   await stopWine();                                        // ends every program of the prefix
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';

export const run = promisify(execFile);
export const SOURCE_DIR = process.env.SOURCE_DIR ?? '.';
export const WINDOWS_BUILD = process.env.WINDOWS_BUILD ?? join(SOURCE_DIR, 'build/windows');
export const WINE_PREFIX = join(WINDOWS_BUILD, 'wine-prefix');
const WINE_SH = join(SOURCE_DIR, 'tests/windows/wine.sh');
const WINESERVER = '/usr/lib/wine/wineserver';

export function startWine(args, { env = process.env } = {}) {
  const proc = spawn(WINE_SH, [WINDOWS_BUILD, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return { proc, exited, stdout: () => stdout, stderr: () => stderr };
}

// Runs args to their end; resolves to { code, stdout, stderr }.
export async function runWine(args, options) {
  const p = startWine(args, options);
  const { code } = await p.exited;
  return { code, stdout: p.stdout(), stderr: p.stderr() };
}

// Ends every program running in the build's Wine prefix, and its server.
export async function stopWine() {
  await run(WINESERVER, ['-k'], { env: { ...process.env, WINEPREFIX: WINE_PREFIX } }).catch(() => {});
  await run(WINESERVER, ['-w'], { env: { ...process.env, WINEPREFIX: WINE_PREFIX } }).catch(() => {});
}

// The Windows path Wine shows for a path of this machine.
export const windowsPath = (path) => 'Z:' + path.replaceAll('/', '\\');
