// Start-up figures of the desktop program under a virtual display: time from
// exec to the first answered HTTP request and to the window being mapped, and
// the resident memory of the program's own process once the page has loaded.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/startup.mjs [runs]
import { readFileSync } from 'node:fs';
import * as h from '../tests/desktop/harness.mjs';

const runs = Number(process.argv[2] ?? 5);
const x = await h.startDisplay();

function residentMiB(pid) {
  const kb = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  return kb / 1024;
}

async function firstAnswer(host) {
  return h.waitFor(
    async () => {
      const port = (await h.listeningPorts(host.proc.pid)).find((p) => p !== host.inspectorPort);
      return port && (await fetch(`http://127.0.0.1:${port}/`)).ok;
    },
    'the first answer',
    20000,
    2,
  );
}

const rows = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true });
  const answered = firstAnswer(host).then(() => performance.now() - t0);
  const mapped = h.findWindow(x, h.TITLE, 30000).then(() => performance.now() - t0);
  const [httpMs, windowMs] = await Promise.all([answered, mapped]);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.sleep(2000);  // let the first frames run
  rows.push({ httpMs, windowMs, rssMiB: residentMiB(host.proc.pid) });
  page.close();
  await h.closeWindow(x);
  await host.exited;
}
await x.stop();

const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
const col = (k) => rows.map((r) => r[k]);
console.log(`start-up over ${runs} runs (median / worst)`);
console.log(`  exec -> first HTTP answer: ${median(col('httpMs')).toFixed(1)} / ${Math.max(...col('httpMs')).toFixed(1)} ms`);
console.log(`  exec -> window mapped:     ${median(col('windowMs')).toFixed(1)} / ${Math.max(...col('windowMs')).toFixed(1)} ms`);
console.log(`  resident memory after load: ${median(col('rssMiB')).toFixed(1)} / ${Math.max(...col('rssMiB')).toFixed(1)} MiB (program process only)`);
