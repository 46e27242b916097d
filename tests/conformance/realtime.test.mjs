import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { newClient, database, auth, admin, valueMatching } from './helpers.mjs';

const clients = [];
function client() {
  const c = newClient();
  clients.push(c);
  return c;
}
beforeEach(() => admin('POST', 'reset', {}));
after(() => Promise.all(clients.map((c) => c.close())));

const { ref, set, get, runTransaction, serverTimestamp } = database;

test('set, get and onValue see the same value, across clients', async () => {
  const writer = client();
  const reader = client();
  const value = { text: 'Şube', number: 42, flag: true, nested: { list: [1, 2, 3] } };
  await set(ref(writer.db, 'presence/conformance-value'), value);
  assert.deepEqual((await get(ref(writer.db, 'presence/conformance-value'))).val(), value);
  assert.deepEqual(await valueMatching(ref(reader.db, 'presence/conformance-value'), (v) => v !== null), value);
  // The server keeps lists as maps keyed "0", "1", …, as Firebase does; the SDK turns them back.
  const stored = await admin('GET', 'rtdb?path=/presence/conformance-value');
  assert.deepEqual(stored.nested.list, { 0: 1, 1: 2, 2: 3 });
  assert.equal(stored.text, value.text);
  // A value written through the admin API reaches a listener, and null removes it.
  await admin('PUT', 'rtdb?path=/presence/conformance-value/text', 'Yeni');
  assert.equal((await valueMatching(ref(reader.db, 'presence/conformance-value'), (v) => v?.text === 'Yeni')).number, 42);
  await set(ref(writer.db, 'presence/conformance-value'), null);
  assert.equal(await valueMatching(ref(reader.db, 'presence/conformance-value'), (v) => v === null), null);
});

test('two clients racing for one free record: exactly one commits, the other sees the winner', async () => {
  const devices = ['device-a', 'device-b'].map((id) => ({ id, c: client() }));
  await Promise.all(devices.map((d) => auth.signInAnonymously(d.c.auth)));
  const claim = (deviceId) => (current) => {
    if (current === null || current.connected !== true || current.deviceId === deviceId)
      return { connected: true, deviceId, deviceName: '', since: serverTimestamp() };
    return undefined; // abort: someone else holds it
  };
  const results = await Promise.all(devices.map((d) => runTransaction(ref(d.c.db, 'presence/race'), claim(d.id))));
  const committed = results.filter((r) => r.committed);
  assert.equal(committed.length, 1, 'exactly one transaction commits');
  const winner = committed[0].snapshot.val().deviceId;
  for (const r of results) assert.equal(r.snapshot.val().deviceId, winner);
  assert.equal((await admin('GET', 'rtdb?path=/presence/race')).deviceId, winner);
});

test('a client killed with SIGKILL: its on-disconnect removal runs', async () => {
  const watcher = client();
  const child = spawn(process.execPath, [fileURLToPath(new URL('./claimer.mjs', import.meta.url)), 'killed'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: process.env,
  });
  try {
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (chunk) => chunk.toString().includes('claimed') && resolve());
      child.on('exit', (code) => reject(new Error(`claimer exited early (${code})`)));
    });
    const held = await valueMatching(ref(watcher.db, 'presence/killed'), (v) => v !== null);
    assert.equal(held.deviceId, 'killed-device');
    assert.equal(typeof held.since, 'number');
  } finally {
    child.kill('SIGKILL');
  }
  assert.equal(await valueMatching(ref(watcher.db, 'presence/killed'), (v) => v === null), null);
});

test('a write outside the open paths is refused with PERMISSION_DENIED', async () => {
  const c = client();
  await assert.rejects(set(ref(c.db, 'elsewhere/value'), 1), /PERMISSION_DENIED/);
  await assert.rejects(get(ref(c.db, 'elsewhere/value')), /PERMISSION_DENIED|permission/i);
});

test('serverTimestamp becomes the server time in milliseconds', async () => {
  const c = client();
  const before = Date.now();
  await set(ref(c.db, 'presence/conformance-stamp'), { since: serverTimestamp() });
  const stored = await admin('GET', 'rtdb?path=/presence/conformance-stamp/since');
  assert.equal(Number.isInteger(stored), true);
  // Same machine, same clock: the stamp lies around the write.
  assert.ok(Math.abs(stored - before) < 60000, `stamp ${stored} is far from ${before}`);
  const other = client();
  assert.equal((await get(ref(other.db, 'presence/conformance-stamp/since'))).val(), stored);
});
