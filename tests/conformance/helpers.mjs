// Shared set-up of the conformance tests: the deployment file of the running stack, the
// official Firebase SDK from tools/node, and apps pointed at the stack's emulators.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const packages = process.env.VELMORA_NODE_PACKAGES;
if (!packages || !process.env.VELMORA_DEPLOYMENT)
  throw new Error('run through conformance_driver: VELMORA_DEPLOYMENT and VELMORA_NODE_PACKAGES are needed');
const require = createRequire(path.join(packages, 'package.json'));

export const firebaseApp = require('firebase/app');
export const database = require('firebase/database');
export const auth = require('firebase/auth');
export const functions = require('firebase/functions');

export const deployment = JSON.parse(readFileSync(process.env.VELMORA_DEPLOYMENT, 'utf8'));

function hostAndPort(address) {
  const colon = address.lastIndexOf(':');
  return [address.slice(0, colon), Number(address.slice(colon + 1))];
}

let appCount = 0;

// A separate Firebase app (its own realtime connection and signed-in user).
export function newClient() {
  const app = firebaseApp.initializeApp(deployment.backend, `conformance-${process.pid}-${++appCount}`);
  const db = database.getDatabase(app);
  database.connectDatabaseEmulator(db, ...hostAndPort(deployment.emulators.database));
  const signIn = auth.getAuth(app);
  auth.connectAuthEmulator(signIn, `http://${deployment.emulators.auth}`, { disableWarnings: true });
  const fns = functions.getFunctions(app);
  functions.connectFunctionsEmulator(fns, ...hostAndPort(deployment.emulators.functions));
  // Signing out first stops the SDK's proactive token refresh, whose timer deleteApp
  // leaves behind (it would keep the test process alive for an hour).
  const close = async () => {
    await auth.signOut(signIn).catch(() => {});
    await firebaseApp.deleteApp(app);
  };
  return { app, db, auth: signIn, functions: fns, close };
}

// A request to velmora-backend's admin API.
export async function admin(method, what, body) {
  const response = await fetch(`http://${deployment.stack.admin}/admin/${what}`, {
    method,
    headers: { Authorization: `Bearer ${deployment.stack.adminToken}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} /admin/${what}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// The claims of a JWT (no signature check).
export function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
}

// Resolves with the first value of `ref` for which `accept` holds (onValue).
export function valueMatching(ref, accept, limitMs = 15000) {
  return new Promise((resolve, reject) => {
    let unsubscribe = () => {};
    const timer = setTimeout(() => {
      unsubscribe();
      reject(new Error(`no matching value at ${ref.toString()} within ${limitMs} ms`));
    }, limitMs);
    unsubscribe = database.onValue(ref, (snapshot) => {
      if (accept(snapshot.val())) {
        clearTimeout(timer);
        unsubscribe();
        resolve(snapshot.val());
      }
    }, (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}
