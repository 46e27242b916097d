// The official Node Firestore client (@google-cloud/firestore) as a listener for
// bench_firestore: it listens to bench_node/doc and to the 30 documents benchq_node/q0…q29
// (a documentId IN query) on the emulator named by FIRESTORE_EMULATOR_HOST, and prints a
// line for every snapshot: "doc N" (the document's n) or "query N" (the largest n in the
// result). bench_firestore does the writing and the timing, the same way for both clients.
// VELMORA_FIRESTORE_TOKEN is the credential to present: "owner" (the client's own default
// on an emulator) or an ID token.
//   FIRESTORE_EMULATOR_HOST=127.0.0.1:PORT VELMORA_NODE_MODULES=… VELMORA_FIRESTORE_TOKEN=… \
//     node firestore_latency.cjs
'use strict';
const path = require('path');
const { Firestore, FieldPath } = require(path.join(process.env.VELMORA_NODE_MODULES, '@google-cloud/firestore'));

const token = process.env.VELMORA_FIRESTORE_TOKEN || 'owner';
const db = new Firestore({ projectId: 'demo-velmora', customHeaders: { Authorization: `Bearer ${token}` } });
const out = (line) => process.stdout.write(line + '\n');

db.doc('bench_node/doc').onSnapshot(
  (snap) => out(`doc ${snap.exists ? snap.get('n') : -1}`),
  (error) => { console.error(error); process.exit(1); });

const refs = Array.from({ length: 30 }, (_, k) => db.collection('benchq_node').doc(`q${k}`));
db.collection('benchq_node').where(FieldPath.documentId(), 'in', refs).onSnapshot(
  (snap) => out(`query ${Math.max(-1, ...snap.docs.map((d) => d.get('n')))}`),
  (error) => { console.error(error); process.exit(1); });

// Ends when bench_firestore closes our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
