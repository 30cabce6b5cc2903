// The Debian package as built (PACKAGE_FILE): Debian's own checkers find no
// error in it, every file lies where Debian's policy and the desktop look
// for it, and Depends names every library the programs load and the
// GStreamer plugins the data channels load at run time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';

const DEB = process.env.PACKAGE_FILE;
const SOURCE_DIR = process.env.SOURCE_DIR ?? '.';
const NAME = 'stonefold-lite';
const PROGRAMS = ['stonefold-lite', 'stonefold-serve'];
const PLUGIN_PACKAGES = ['gstreamer1.0-plugins-base', 'gstreamer1.0-plugins-good', 'gstreamer1.0-plugins-bad', 'gstreamer1.0-nice'];
const DESKTOP_ENTRY = `usr/share/applications/${NAME}.desktop`;
const METAINFO = 'usr/share/metainfo/io.github.stonefold.StonefoldLite.metainfo.xml';

let tree;
before(() => {
  assert.ok(DEB, 'PACKAGE_FILE names the package to check');
  tree = mkdtempSync(join(tmpdir(), 'stonefold-deb-'));
  execFileSync('dpkg-deb', ['-x', DEB, tree]);
});
after(() => rmSync(tree, { recursive: true, force: true }));

const field = name => execFileSync('dpkg-deb', ['-f', DEB, name], { encoding: 'utf8' }).trim();
const run = (command, args) => spawnSync(command, args, { encoding: 'utf8' });
const gunzipped = path => gunzipSync(readFileSync(join(tree, path))).toString('utf8');

// The hicolor sizes of the icon images the program has: res/icon-N.png.
const iconSizes = () => readdirSync(join(SOURCE_DIR, 'res'))
  .map(f => /^icon-(\d+)\.png$/.exec(f)?.[1]).filter(Boolean).map(Number);

// A PNG's width and height from its header.
function pngSize(file) {
  const bytes = readFileSync(file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('Debian checkers: lintian finds no error; the desktop entry and the metainfo validate', () => {
  for (const [command, args] of [
    ['lintian', ['--fail-on', 'error', '--no-tag-display-limit', DEB]],
    ['desktop-file-validate', [join(tree, DESKTOP_ENTRY)]],
    ['appstreamcli', ['validate', '--no-net', join(tree, METAINFO)]],
  ]) {
    const result = run(command, args);
    assert.equal(result.status, 0, `${command}:\n${result.stdout}${result.stderr}`);
  }
});

test('programs in /usr/games and on the menu by name, icons in every size, metainfo, man pages, copyright and changelog', () => {
  const listing = execFileSync('dpkg-deb', ['-c', DEB], { encoding: 'utf8' }).trim().split('\n');
  const owners = new Set(listing.map(line => line.split(/\s+/)[1]));
  assert.deepEqual([...owners], ['root/root']);

  for (const program of PROGRAMS) {
    assert.equal(statSync(join(tree, 'usr/games', program)).mode & 0o777, 0o755, program);
  }
  const entry = readFileSync(join(tree, DESKTOP_ENTRY), 'utf8');
  assert.match(entry, /^Exec=stonefold-lite$/m);
  assert.match(entry, /^Categories=.*\bGame;/m);

  const sizes = iconSizes();
  assert.ok(sizes.length > 0);
  for (const size of sizes) {
    const icon = join(tree, `usr/share/icons/hicolor/${size}x${size}/apps/${NAME}.png`);
    assert.deepEqual(pngSize(icon), [size, size], icon);
    assert.deepEqual(readFileSync(icon), readFileSync(join(SOURCE_DIR, `res/icon-${size}.png`)), icon);
  }

  const metainfo = readFileSync(join(tree, METAINFO), 'utf8');
  assert.match(metainfo, /<launchable type="desktop-id">stonefold-lite\.desktop<\/launchable>/);
  assert.match(metainfo, /<content_rating type="oars-1\.1">/);

  for (const program of PROGRAMS) assert.match(gunzipped(`usr/share/man/man6/${program}.6.gz`), new RegExp(`^${program} \\\\-`, 'm'));
  assert.match(readFileSync(join(tree, `usr/share/doc/${NAME}/copyright`), 'utf8'), /^Files: vendor\/three\.min\.js$/m);
  assert.match(gunzipped(`usr/share/doc/${NAME}/changelog.gz`), new RegExp(`^${NAME} \\(`));
});

test('one version everywhere: package, changelog, metainfo release, man pages', () => {
  const version = field('Version');
  assert.match(gunzipped(`usr/share/doc/${NAME}/changelog.gz`), new RegExp(`^${NAME} \\(${version}\\)`));
  assert.match(readFileSync(join(tree, METAINFO), 'utf8'), new RegExp(`<release version="${version}"`));
  for (const program of PROGRAMS) assert.match(gunzipped(`usr/share/man/man6/${program}.6.gz`), new RegExp(`"Stonefold Lite ${version}"`));
});

// Debian's package holding a library the program loads, found by its soname
// in the multiarch folder.
function packageOf(soname, multiarch) {
  const owner = execFileSync('dpkg-query', ['-S', `*/${multiarch}/${soname}`], { encoding: 'utf8' });
  return owner.split(':')[0];
}

test('Depends: the package of every library the programs load, and the GStreamer plugin packages', () => {
  const depends = new Set(field('Depends').split(',').flatMap(d => d.split('|')).map(d => d.trim().split(/\s/)[0]));
  const multiarch = execFileSync('dpkg-architecture', ['-qDEB_HOST_MULTIARCH'], { encoding: 'utf8' }).trim();
  for (const program of PROGRAMS) {
    const dynamic = execFileSync('readelf', ['-d', join(tree, 'usr/games', program)], { encoding: 'utf8' });
    for (const [, soname] of dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)) {
      const owner = packageOf(soname, multiarch);
      assert.ok(depends.has(owner), `${program} loads ${soname} from ${owner}, which Depends lacks`);
    }
  }
  for (const plugins of PLUGIN_PACKAGES) assert.ok(depends.has(plugins), `Depends lacks ${plugins}`);
  assert.deepEqual([...depends].filter(d => d.endsWith('-dev')), []);
});
