// `make run`'s launcher (scripts/run.sh) with no display: it starts its own
// virtual display, shows the game, and never hangs on a game that stops
// early, whose window never appears or whose page is never drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import * as h from './harness.mjs';

const LAUNCHER = join(h.SOURCE_DIR, 'scripts/run.sh');

// Runs the launcher on program without DISPLAY or WAYLAND_DISPLAY; resolves to
// its status, its combined output and the seconds it took.
function launch(program, env = {}) {
  const fullEnv = { ...process.env, XDG_CONFIG_HOME: h.tempDir(), ...env };
  delete fullEnv.DISPLAY;
  delete fullEnv.WAYLAND_DISPLAY;
  const started = Date.now();
  const proc = spawn('bash', [LAUNCHER, program], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  return new Promise((resolve) =>
    proc.once('close', (code) => resolve({ code, output, seconds: (Date.now() - started) / 1000 })),
  );
}

// A stand-in program made of a shell script; it notes its process id first.
function fakeProgram(body) {
  const dir = h.tempDir();
  const program = join(dir, 'fake-game');
  writeFileSync(program, `#!/bin/sh\necho $$ > "${dir}/pid"\n${body}\n`);
  chmodSync(program, 0o755);
  return { program, pid: () => Number(readFileSync(join(dir, 'pid'), 'utf8')) };
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('the game stopping with its fatal line: the launcher repeats the line and the status, and fails', async () => {
  const notADir = join(h.tempDir(), 'file');
  writeFileSync(notADir, '');
  const run = await launch(h.HOST_PROGRAM, { XDG_CONFIG_HOME: notADir });
  assert.notEqual(run.code, 0, run.output);
  assert.match(run.output, /stopped early with status 1\. Its window never appeared\./);
  assert.match(run.output, /Its last messages:\n {2}\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} .*file/, run.output);
  assert.ok(run.seconds < 30, `took ${run.seconds} s`);
});

for (const [what, body, status] of [
  ['ends at once with status 0', 'exit 0', 0],
  ['ends at once with status 3 and a message', 'echo "no luck today" >&2; exit 3', 3],
]) {
  test(`a program that ${what}: the launcher reports it and fails`, async () => {
    const run = await launch(fakeProgram(body).program);
    assert.notEqual(run.code, 0, run.output);
    assert.match(run.output, new RegExp(`stopped early with status ${status}\\.`));
    if (status === 3) assert.match(run.output, /no luck today/);
    assert.ok(run.seconds < 30, `took ${run.seconds} s`);
  });
}

test('a window that never appears: the launcher gives up after its wait, stops the program and fails', async () => {
  const fake = fakeProgram('echo "starting slowly" >&2; exec sleep 600');
  const run = await launch(fake.program, { WINDOW_WAIT: '3' });
  assert.notEqual(run.code, 0, run.output);
  assert.match(run.output, /window did not appear within 3 s/);
  assert.match(run.output, /starting slowly/);
  assert.ok(run.seconds < 20, `took ${run.seconds} s`);
  await h.waitFor(() => !alive(fake.pid()), 'the program to be stopped', 5000);
});

// A window of the game's title that shows one plain colour, as a page that
// never draws would leave it.
test('a page that is never drawn: the launcher gives up after its wait, shows the last messages, stops the program and fails', async () => {
  const fake = fakeProgram(`echo "drawing nothing" >&2; exec display -title '${h.TITLE}' -size 1280x720 xc:white`);
  const run = await launch(fake.program, { DRAW_WAIT: '3' });
  assert.notEqual(run.code, 0, run.output);
  assert.match(run.output, /page was not drawn within 3 s/);
  assert.match(run.output, /Its last messages:\n {2}drawing nothing/);
  assert.ok(run.seconds < 30, `took ${run.seconds} s`);
  await h.waitFor(() => !alive(fake.pid()), 'the program to be stopped', 5000);
});

test('the real game: window shown, page drawn, screenshot saved, closed with status 0', async () => {
  // A copy of the program, so that the screenshot lands beside the copy, and
  // the screenshot tool the launcher finds beside the program.
  const program = join(h.tempDir(), 'stonefold-lite');
  copyFileSync(h.HOST_PROGRAM, program);
  copyFileSync(join(dirname(h.HOST_PROGRAM), 'screenshot'), join(dirname(program), 'screenshot'));
  chmodSync(join(dirname(program), 'screenshot'), 0o755);
  chmodSync(program, 0o755);
  const run = await launch(program);
  assert.equal(run.code, 0, run.output);
  assert.match(run.output, /virtual display :\d+/);
  assert.match(run.output, /The game closed with status 0\./);
  assert.doesNotMatch(run.output, /not drawn/);
  assert.ok(existsSync(join(program, '..', 'screenshot.png')));
});
