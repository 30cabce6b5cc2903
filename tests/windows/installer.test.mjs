// The installer under Wine, silently: it lays the programs into Program
// Files with a Start-menu entry and an uninstaller listed in Apps &
// Features; the uninstaller takes all of that away and leaves the players'
// saves.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { run, runWine, stopWine, WINDOWS_BUILD, WINE_PREFIX } from './wine.mjs';

const DRIVE_C = join(WINE_PREFIX, 'drive_c');
const INSTALL_DIR = join(DRIVE_C, 'Program Files', 'Stonefold Lite');
const SHORTCUT = join(DRIVE_C, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Stonefold Lite.lnk');
const UNINSTALL_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\StonefoldLite';
const INSTALLED = ['README.txt', 'Uninstall.exe', 'stonefold-lite.exe', 'stonefold-serve.exe'];

after(stopWine);

const installer = () => readdirSync(WINDOWS_BUILD).find((name) => /^stonefold-lite-.*-setup\.exe$/.test(name));

async function uninstallEntry() {
  const { code, stdout } = await runWine(['reg', 'query', UNINSTALL_KEY]);
  return code === 0 ? stdout : null;
}

test('installs silently, then uninstalls leaving the saves', async () => {
  assert.ok(installer(), `no installer in ${WINDOWS_BUILD}`);
  const install = await runWine([installer(), '/S']);
  assert.equal(install.code, 0, install.stderr);
  await stopWine();  // whatever the installer left running has ended

  assert.deepEqual(readdirSync(INSTALL_DIR).sort(), INSTALLED);
  for (const program of ['stonefold-lite.exe', 'stonefold-serve.exe'])
    assert.ok(readFileSync(join(INSTALL_DIR, program)).equals(readFileSync(join(WINDOWS_BUILD, program))), `${program} as built`);
  assert.ok(existsSync(SHORTCUT), 'Start-menu entry');
  const entry = await uninstallEntry();
  assert.match(entry ?? '', /DisplayName\s+REG_SZ\s+Stonefold Lite/);
  assert.match(entry, /UninstallString\s+REG_SZ\s+"C:\\Program Files\\Stonefold Lite\\Uninstall.exe"/);
  assert.match(entry, /DisplayIcon\s+REG_SZ\s+C:\\Program Files\\Stonefold Lite\\stonefold-lite.exe,0/);

  // A player's saves, as the game keeps them.
  const users = join(DRIVE_C, 'users');
  const user = readdirSync(users).find((name) => existsSync(join(users, name, 'AppData', 'Roaming')));
  const saves = join(users, user, 'AppData', 'Roaming', 'StonefoldLite', 'saves');
  mkdirSync(saves, { recursive: true });
  writeFileSync(join(saves, 'world.json'), 'a world');

  const uninstall = await runWine(['C:\\Program Files\\Stonefold Lite\\Uninstall.exe', '/S']);
  assert.equal(uninstall.code, 0, uninstall.stderr);
  await run('/usr/lib/wine/wineserver', ['-w'], { env: { ...process.env, WINEPREFIX: WINE_PREFIX } });  // the uninstaller runs on from a copy

  assert.ok(!existsSync(INSTALL_DIR), `${INSTALL_DIR} is gone`);
  assert.ok(!existsSync(SHORTCUT), 'Start-menu entry gone');
  assert.equal(await uninstallEntry(), null, 'no longer listed in Apps & Features');
  assert.equal(readFileSync(join(saves, 'world.json'), 'utf8'), 'a world', 'the saves stay');
});
