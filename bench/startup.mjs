// Start-up figures of the desktop program under a virtual display: time from
// exec to the first answered HTTP request, to the window being mapped and to
// the start area meshed behind the menu (its 27 chunks made and none left
// to build: read through the inspector, polled every few milliseconds), and
// the resident memory of the program's own process once the page has loaded.
//
//   HOST_PROGRAM=build/stonefold-lite node bench/startup.mjs [runs]
//   BASELINE_PROGRAM=old/stonefold-lite ...   (measured in the same run, runs alternating)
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
      return port && (await fetch(`http://127.0.0.1:${port}/`)).status > 0;   // any answer, whatever the program makes of "/"
    },
    'the first answer',
    20000,
    2,
  );
}

async function startOnce(program) {
  const t0 = performance.now();
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: h.tempDir() }, debug: true, program });
  const answered = firstAnswer(host).then(() => performance.now() - t0);
  const mapped = h.findWindow(x, h.TITLE, 30000).then(() => performance.now() - t0);
  const [httpMs, windowMs] = await Promise.all([answered, mapped]);
  const page = await h.connectInspector(host.inspectorPort);
  await page.waitForPage();
  await h.waitFor(() => page.evaluate('typeof world === "object" && world.size >= 27 && toBuild.size === 0'), 'the start area meshed', 60000, 5);
  const meshedMs = performance.now() - t0;
  await h.sleep(2000);  // let the first frames run
  const row = { httpMs, windowMs, meshedMs, rssMiB: residentMiB(host.proc.pid) };
  page.close();
  await h.closeWindow(x);
  await host.exited;
  return row;
}

const programs = [[h.HOST_PROGRAM, 'this program']];
if (process.env.BASELINE_PROGRAM) programs.unshift([process.env.BASELINE_PROGRAM, 'baseline']);
const rows = new Map(programs.map(([program]) => [program, []]));
for (let i = 0; i < runs; i++) for (const [program] of programs) rows.get(program).push(await startOnce(program));
await x.stop();

const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
for (const [program, name] of programs) {
  const col = (k) => rows.get(program).map((r) => r[k]);
  const line = (k, unit = 'ms') => `${median(col(k)).toFixed(1)} / ${Math.max(...col(k)).toFixed(1)} ${unit}`;
  console.log(`${name} (${program}), start-up over ${runs} runs (median / worst)`);
  console.log(`  exec -> first HTTP answer:   ${line('httpMs')}`);
  console.log(`  exec -> window mapped:       ${line('windowMs')}`);
  console.log(`  exec -> start area meshed:   ${line('meshedMs')}`);
  console.log(`  resident memory after load:  ${line('rssMiB', 'MiB')} (program process only)`);
}
