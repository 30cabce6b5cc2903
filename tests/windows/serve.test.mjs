// stonefold-serve.exe under Wine answers every request of a table exactly as
// the Linux serve tool does: the same status, headers (but the date) and
// body, through raw connections that nothing normalises.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { startWine, stopWine } from './wine.mjs';
import { waitFor } from '../desktop/harness.mjs';

const SERVE_PROGRAM = process.env.SERVE_PROGRAM ?? 'build/stonefold-serve';

// Starts a serve tool and resolves to its port, from the address it prints.
async function portOf(started) {
  const line = await waitFor(() => started.stdout().match(/^http:\/\/127\.0\.0\.1:(\d+)\//m), 'the address line', 60000);
  return Number(line[1]);
}

function linuxServe() {
  const proc = spawn(SERVE_PROGRAM, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  proc.stdout.on('data', (d) => (stdout += d));
  return { proc, stdout: () => stdout };
}

// The whole answer to request on a fresh connection, read to its close.
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(20000, () => socket.destroy(new Error('no answer within 20 s')));
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => resolve(Buffer.concat(chunks)));
    socket.on('error', reject);
    socket.write(request);
  });
}

// Status line, headers without Date (in order), and body; a multipart
// answer's boundary, random in each answer, reads BOUNDARY.
function parts(answer) {
  let text = answer.toString('latin1');
  const boundary = text.match(/boundary=([0-9a-f]+)/)?.[1];
  if (boundary) text = text.replaceAll(boundary, 'BOUNDARY');
  const end = text.indexOf('\r\n\r\n');
  const [status, ...headers] = text.slice(0, end).split('\r\n');
  return { status, headers: headers.filter((h) => !/^date:/i.test(h)), body: Buffer.from(text.slice(end + 4), 'latin1') };
}

const get = (target, headers = '') => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${headers}Connection: close\r\n\r\n`;
const REQUESTS = [
  get('/'),
  get('/index.html'),
  get('/index.html?a=1'),
  get('/textures/stone.png'),
  get('/textures'),
  get('/textures/'),
  get('/textures/stone.png/'),
  get('/Index.html'),
  get('/a/../textures/stone.png'),
  get('//textures//stone.png'),
  get('/vendor/three@0.149.0/three.min.js'),
  get('/textures/stone.png', 'Range: bytes=10-19\r\n'),
  get('/textures/stone.png', 'Range: bytes=0-1,5-6\r\n'),
  get('/textures/stone.png', 'Range: bytes=999999-\r\n'),
  get('/%2e%2e/secret'),
  get('/textures/%73tone.png'),
  'HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n',
  'POST /textures/stone.png HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello',
  'OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n',
  'GET / HTTP/1.1\r\nConnection: close\r\n\r\n',
  'GET / HTTP/1.0\r\n\r\n',
  'BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n',
  'GET /x HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n',
  'nonsense\r\n\r\n',
];

after(stopWine);

test('stonefold-serve.exe answers as the Linux serve tool does', async () => {
  const linux = linuxServe();
  after(() => linux.proc.kill());
  const windows = startWine(['stonefold-serve.exe']);
  const [linuxPort, windowsPort] = await Promise.all([portOf(linux), portOf(windows)]);
  for (const request of REQUESTS) {
    const name = JSON.stringify(request.split('\r\n')[0]);
    const expected = parts(await exchange(linuxPort, request));
    const actual = parts(await exchange(windowsPort, request));
    assert.equal(actual.status, expected.status, name);
    assert.deepEqual(actual.headers, expected.headers, name);
    assert.ok(actual.body.equals(expected.body), `${name}: bodies differ (${actual.body.length} and ${expected.body.length} bytes)`);
  }
});
