import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { newClient, auth, admin, claimsOf, deployment } from './helpers.mjs';

const clients = [];
function client() {
  const c = newClient();
  clients.push(c);
  return c;
}
beforeEach(() => admin('POST', 'reset', {}));
after(() => Promise.all(clients.map((c) => c.close())));

const songUrl = `http://${deployment.emulators.firestore}/v1/projects/${deployment.backend.projectId}` +
  '/databases/(default)/documents/songs/conformance-song';

test('anonymous sign-in gives a user whose ID token the Firestore emulator accepts', async () => {
  const c = client();
  const credential = await auth.signInAnonymously(c.auth);
  assert.equal(credential.user.isAnonymous, true);
  assert.ok(credential.user.uid.length > 0);
  const token = await credential.user.getIdToken();
  assert.equal(claimsOf(token).sub, credential.user.uid);
  // The song catalogue is readable only when signed in.
  assert.equal((await fetch(songUrl)).status, 403);
  assert.equal((await fetch(songUrl, { headers: { Authorization: `Bearer ${token}` } })).status, 200);
});

test('token refresh keeps the user and issues a new token', async () => {
  const c = client();
  const { user } = await auth.signInAnonymously(c.auth);
  const first = await user.getIdToken();
  const refreshes = (await admin('GET', 'stats')).refreshes;
  const forced = await user.getIdToken(true);
  assert.equal(claimsOf(forced).sub, user.uid);
  assert.ok(claimsOf(forced).exp >= claimsOf(first).exp);
  assert.equal((await admin('GET', 'stats')).refreshes, refreshes + 1);
});

test('a token about to expire is refreshed by getIdToken itself', async () => {
  await admin('POST', 'token-lifetime', { seconds: 20 });
  const c = client();
  const { user } = await auth.signInAnonymously(c.auth);
  const first = await user.getIdToken();
  assert.ok(claimsOf(first).exp - claimsOf(first).iat <= 20);
  const refreshes = (await admin('GET', 'stats')).refreshes;
  const next = await user.getIdToken();
  assert.equal(claimsOf(next).sub, user.uid);
  assert.ok((await admin('GET', 'stats')).refreshes > refreshes);
});
