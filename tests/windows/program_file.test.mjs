// The Windows programs as files: subsystem, the DLLs they import (only
// those every supported Windows has: nothing of the compiler's, no WebView2
// loader), and the game's resources read back from the .exe itself with
// tools that did not write them (objdump, wrestool).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { run, WINDOWS_BUILD } from './wine.mjs';

const OBJDUMP = 'x86_64-w64-mingw32-objdump';
// System DLLs of every Windows from 7 on.
const SYSTEM_DLLS = new Set(['kernel32.dll', 'user32.dll', 'gdi32.dll', 'advapi32.dll', 'shell32.dll', 'shlwapi.dll', 'ole32.dll',
  'oleaut32.dll', 'version.dll', 'ws2_32.dll', 'mswsock.dll', 'msvcrt.dll']);

async function headers(exe) {
  const { stdout } = await run(OBJDUMP, ['-p', join(WINDOWS_BUILD, exe)], { maxBuffer: 1 << 26 });
  return {
    subsystem: stdout.match(/^Subsystem\s+\S+\s+\((.*)\)$/m)?.[1],
    dlls: [...stdout.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase()),
  };
}

async function resource(exe, type, name) {
  const { stdout } = await run('wrestool', ['-x', '--raw', `--type=${type}`, `--name=${name}`, join(WINDOWS_BUILD, exe)],
    { encoding: 'buffer', maxBuffer: 1 << 26 });
  return stdout;
}

const PROGRAMS = [
  { exe: 'stonefold-lite.exe', subsystem: 'Windows GUI', needs: ['user32.dll', 'ole32.dll', 'ws2_32.dll'] },
  { exe: 'stonefold-serve.exe', subsystem: 'Windows CUI', needs: ['ws2_32.dll'] },
];

for (const { exe, subsystem, needs } of PROGRAMS) {
  test(`${exe}: ${subsystem} subsystem, importing system DLLs only`, async () => {
    const found = await headers(exe);
    assert.equal(found.subsystem, subsystem);
    for (const dll of found.dlls) assert.ok(SYSTEM_DLLS.has(dll), `${exe} imports ${dll}`);
    for (const dll of needs) assert.ok(found.dlls.includes(dll), `${exe} does not import ${dll}: ${found.dlls}`);
  });

  test(`${exe}: the icon group's seven images, 16 to 256 pixels, resources 2 to 8`, async () => {
    const group = await resource(exe, 14, 1);
    assert.deepEqual([group.readUInt16LE(0), group.readUInt16LE(2), group.readUInt16LE(4)], [0, 1, 7], 'reserved, icon, count');
    const entries = Array.from({ length: 7 }, (_, i) => {
      const at = 6 + 14 * i;
      return { width: group[at] || 256, height: group[at + 1] || 256, bits: group.readUInt16LE(at + 6), bytes: group.readUInt32LE(at + 8), id: group.readUInt16LE(at + 12) };
    });
    assert.deepEqual(entries.map((e) => [e.width, e.height, e.bits, e.id]),
      [16, 24, 32, 48, 64, 128, 256].map((size, i) => [size, size, 32, i + 2]));
    for (const entry of entries) {
      const image = await resource(exe, 3, entry.id);
      assert.equal(image.length, entry.bytes, `image ${entry.id}'s size`);
      assert.ok(image.subarray(0, 8).equals(Buffer.from('\x89PNG\r\n\x1a\n', 'latin1')), `image ${entry.id} is a PNG`);
    }
  });

  test(`${exe}: the manifest runs as invoker on Vista to 10, per-monitor DPI aware, with long paths`, async () => {
    const manifest = (await resource(exe, 24, 1)).toString('utf8');
    assert.match(manifest, /<requestedExecutionLevel level="asInvoker"\/>/);
    const ids = [...manifest.matchAll(/<supportedOS Id="(\{[0-9a-f-]+\})"\/>/g)].map((m) => m[1]);
    assert.deepEqual(ids.sort(), [
      '{1f676c76-80e1-4239-95bb-83d0f6d0da78}', // 8.1
      '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}', // 7
      '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}', // 8
      '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}', // 10 and 11
      '{e2011457-1546-43c5-a5fe-008deee3d3f0}', // Vista
    ]);
    assert.match(manifest, /<dpiAwareness xmlns="http:\/\/schemas.microsoft.com\/SMI\/2016\/WindowsSettings">PerMonitorV2, PerMonitor<\/dpiAwareness>/);
    assert.match(manifest, /<dpiAware xmlns="http:\/\/schemas.microsoft.com\/SMI\/2005\/WindowsSettings">true\/pm<\/dpiAware>/);
    assert.match(manifest, /<longPathAware xmlns="http:\/\/schemas.microsoft.com\/SMI\/2016\/WindowsSettings">true<\/longPathAware>/);
  });
}
