// Joins the page's source files into the one document that is served: each
// run of consecutive lines `<script ATTRS src="NAME.js"></script>` naming
// files beside the document becomes one inline `<script ATTRS>` holding those
// files in order, in strict mode. Runs share their top-level names, as the
// files were written to, and a run with other attributes (a worker's source,
// kept as text) is a script of its own.
//
// usage: node join_page.mjs SOURCE.html OUT.html
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const SOURCE_TAG = /^<script((?: [a-z-]+="[^"]*")*) src="([\w.-]+\.js)"><\/script>$/;

// A file's text inside a script element: it must not end that element early.
function scriptText(file) {
  const text = readFileSync(file, 'utf8');
  if (/<\/script/i.test(text)) throw new Error(`${file} holds "</script", which would end its script element`);
  return text.endsWith('\n') ? text : text + '\n';
}

function joinPage(source) {
  const folder = dirname(source);
  const out = [];
  let run = null;   // the attributes of the script element being filled
  for (const line of readFileSync(source, 'utf8').split('\n')) {
    const tag = SOURCE_TAG.exec(line);
    if (run !== null && (!tag || tag[1] !== run)) {
      out.push('</script>');
      run = null;
    }
    if (!tag) {
      out.push(line);
      continue;
    }
    if (run === null) out.push(`<script${tag[1]}>`, "'use strict';");
    else out.push('');
    run = tag[1];
    out.push(`// ${tag[2]}`, scriptText(join(folder, tag[2])).slice(0, -1));
  }
  if (run !== null) out.push('</script>');
  return out.join('\n');
}

const [source, target] = process.argv.slice(2);
if (!source || !target) {
  console.error('usage: node join_page.mjs SOURCE.html OUT.html');
  process.exit(2);
}
try {
  const page = joinPage(source);
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, page);
} catch (e) {
  console.error(`join_page: ${e.message}`);
  process.exit(1);
}
