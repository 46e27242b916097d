import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { newClient, auth, functions, admin, deployment } from './helpers.mjs';

const clients = [];
function client() {
  const c = newClient();
  clients.push(c);
  return c;
}
beforeEach(() => admin('POST', 'reset', {}));
after(() => Promise.all(clients.map((c) => c.close())));

async function signedIn() {
  const c = client();
  await auth.signInAnonymously(c.auth);
  return c;
}

async function callError(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the call succeeded');
}

test('getSignedSongUrl gives an address of the media endpoint that serves the file', async () => {
  const c = await signedIn();
  const { data } = await functions.httpsCallable(c.functions, 'getSignedSongUrl')({ songId: 'conformance-song' });
  assert.equal(typeof data.url, 'string');
  assert.ok(data.url.startsWith(`http://${deployment.emulators.functions}/`), data.url);
  const whole = await fetch(data.url);
  assert.equal(whole.status, 200);
  assert.match(whole.headers.get('content-type'), /^audio\/ogg/);
  const body = Buffer.from(await whole.arrayBuffer());
  assert.equal(body.subarray(0, 4).toString('latin1'), 'OggS');
  const part = await fetch(data.url, { headers: { Range: 'bytes=4-9' } });
  assert.equal(part.status, 206);
  assert.deepEqual(Buffer.from(await part.arrayBuffer()), body.subarray(4, 10));
});

test('an unknown item is not-found', async () => {
  const c = await signedIn();
  const song = await callError(functions.httpsCallable(c.functions, 'getSignedSongUrl')({ songId: 'no-such-song' }));
  assert.equal(song.code, 'functions/not-found');
  const announcement = await callError(functions.httpsCallable(c.functions, 'getSignedAnnouncementUrl')(
    { userId: 'nobody', announcementId: 'nothing' }));
  assert.equal(announcement.code, 'functions/not-found');
});

test('a call without a signed-in user is unauthenticated', async () => {
  const c = client();
  const error = await callError(functions.httpsCallable(c.functions, 'getSignedSongUrl')({ songId: 'conformance-song' }));
  assert.equal(error.code, 'functions/unauthenticated');
});
