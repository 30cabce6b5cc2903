// Builds the one document that is served from the page's sources: each
// `<script ATTRS src="NAME.js"></script>` line naming a module beside the
// document becomes an inline script holding NAME.js bundled with every module
// it imports. The page's own script (type="module") runs as a classic script
// in its place, as the document's last script, once the libraries loaded by
// the tags above it are there (three.js and PeerJS as the globals THREE and
// Peer). A script of another type (a worker's source, kept as text) keeps its
// attributes.
//
// usage: node build_page.mjs SOURCE.html OUT.html
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { buildSync } from 'esbuild';

const SOURCE_TAG = /^<script((?: [a-z-]+="[^"]*")*) src="([\w.-]+\.js)"><\/script>$/;
const MODULE_TYPE = / type="module"/;

// The module and all it imports as one script, in strict mode.
function bundle(entry) {
  const { outputFiles } = buildSync({
    entryPoints: [entry], bundle: true, write: false, format: 'iife', target: 'es2022',
    charset: 'utf8', legalComments: 'none', logLevel: 'error',
  });
  const text = "'use strict';\n" + outputFiles[0].text;
  if (/<\/script/i.test(text)) throw new Error(`${entry} holds "</script", which would end its script element`);
  return text;
}

function buildPage(source) {
  const folder = dirname(source);
  return readFileSync(source, 'utf8').split('\n').map(line => {
    const tag = SOURCE_TAG.exec(line);
    if (!tag) return line;
    return `<script${tag[1].replace(MODULE_TYPE, '')}>\n${bundle(join(folder, tag[2]))}</script>`;
  }).join('\n');
}

const [source, target] = process.argv.slice(2);
if (!source || !target) {
  console.error('usage: node build_page.mjs SOURCE.html OUT.html');
  process.exit(2);
}
try {
  const page = buildPage(source);
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, page);
} catch (e) {
  console.error(`build_page: ${e.message}`);
  process.exit(1);
}
