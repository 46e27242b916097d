// The broadcast watch's chain of listeners built with the Firebase JavaScript SDK
// (firebase/firestore, its default memory cache), as bench_gateway's anchor: a branch
// listener, the plan listener, the day's playlist listeners, and for every combination of
// playlist snapshots the catalogue queries (the day's distinct song ids, 30 to a
// documentId "in" query) and the account's announcement listener, closed and opened again
// on every playlist snapshot as the gateway's switch does. Signed in anonymously at the
// local stack, as the gateway is.
//
// bench_gateway does the writing and the timing. Commands on standard input, one a line:
//   watch    tear the chain down and build it again
//   close    tear the chain down
// Output, one line per update once every listener of the chain has reported:
//   update {"tracks": <tracks of the day>, "lastTitle": <last track of playlist 3>, "song5": <its length>}
// With VELMORA_WATCH_AT_ONCE=<tracks of the whole day> it signs in and watches at once,
// prints `first <ms>` (from before the sign-in to the first update with that many tracks)
// and exits: the anchor of a fresh process's first list.
//   VELMORA_DEPLOYMENT=… VELMORA_NODE_PACKAGES=… VELMORA_USER_ID=u1 VELMORA_BRANCH_ID=B-1 node gateway_chain.mjs
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(path.join(process.env.VELMORA_NODE_PACKAGES, 'package.json'));
const { initializeApp } = require('firebase/app');
const { getAuth, connectAuthEmulator, signInAnonymously } = require('firebase/auth');
const fs = require('firebase/firestore');

const deployment = JSON.parse(readFileSync(process.env.VELMORA_DEPLOYMENT, 'utf8'));
const userId = process.env.VELMORA_USER_ID;
const branchId = process.env.VELMORA_BRANCH_ID;

const app = initializeApp(deployment.backend, 'bench');
const auth = getAuth(app);
connectAuthEmulator(auth, `http://${deployment.emulators.auth}`, { disableWarnings: true });
const db = fs.getFirestore(app);
const [host, port] = deployment.emulators.firestore.split(':');
fs.connectFirestoreEmulator(db, host, Number(port));

const out = (line) => process.stdout.write(line + '\n');
if (process.env.VELMORA_FIRESTORE_DEBUG) {
  // The SDK's frames on standard error, stamped with the process's clock.
  const t0 = performance.now();
  console.log = (...args) => process.stderr.write(`${((performance.now() - t0) / 1000).toFixed(3)} js ${args.join(' ')}\n`);
  fs.setLogLevel('debug');
}
const atOnce = Number(process.env.VELMORA_WATCH_AT_ONCE || 0);
let signInStarted = 0;
const fail = (error) => { console.error(error); process.exit(1); };

// A stage: listeners that a newer value of the stage above closes.
class Stage {
  constructor() { this.closers = []; }
  add(unsubscribe) { this.closers.push(unsubscribe); }
  close() { for (const c of this.closers.splice(0)) c(); }
}

// Calls `done(values)` once every one of `count` inputs has a value, and again on every
// value after that (combine latest).
function combineLatest(count, done) {
  const values = new Array(count);
  const have = new Array(count).fill(false);
  let missing = count;
  return (index, value) => {
    if (!have[index]) { have[index] = true; --missing; }
    values[index] = value;
    if (missing === 0) done(values.slice());
  };
}

function chunks(ids, size) {
  const result = [];
  for (let i = 0; i < ids.length; i += size) result.push(ids.slice(i, i + size));
  return result;
}

const stages = [new Stage(), new Stage(), new Stage(), new Stage()];

function closeFrom(level) {
  for (let i = stages.length - 1; i >= level; --i) stages[i].close();
}

function watchCatalogue(segments) {
  const songIds = [];
  const announcementIds = [];
  for (const segment of segments)
    for (const item of segment.tracks) {
      const set = item.type === 'announcement' ? announcementIds : songIds;
      if (!set.includes(item.id)) set.push(item.id);
    }
  const songChunks = chunks(songIds, 30);
  const inputs = songChunks.length + 1;
  const combine = combineLatest(inputs, (tables) => {
    const songs = Object.assign({}, ...tables.slice(0, songChunks.length));
    const announcements = tables[songChunks.length];
    const resolved = segments.map((segment) =>
      segment.tracks.filter((item) => (item.type === 'announcement' ? announcements : songs)[item.id] !== undefined)
        .map((item) => {
          const length = (item.type === 'announcement' ? announcements : songs)[item.id];
          return length === null ? item : { ...item, duration: length };
        }));
    const third = resolved[3] || [];
    const tracks = resolved.reduce((n, tracks) => n + tracks.length, 0);
    if (atOnce > 0) {
      if (tracks >= atOnce) {
        out(`first ${(performance.now() - signInStarted).toFixed(3)}`);
        process.exit(0);
      }
      return;
    }
    out('update ' + JSON.stringify({
      tracks: resolved.reduce((n, tracks) => n + tracks.length, 0),
      lastTitle: third.length ? third[third.length - 1].title : null,
      song5: resolved[0] && resolved[0][5] ? resolved[0][5].duration : null,
    }));
  });
  songChunks.forEach((ids, index) => {
    const query = fs.query(fs.collection(db, 'songs'), fs.where(fs.documentId(), 'in', ids));
    stages[3].add(fs.onSnapshot(query, (snap) => {
      const table = {};
      for (const doc of snap.docs) {
        const data = doc.data();
        const active = (data.isactive ?? data.isActive) !== false;
        if (active) table[doc.id] = typeof data.duration === 'number' && data.duration >= 1 ? Math.trunc(data.duration) : null;
      }
      combine(index, table);
    }, fail));
  });
  stages[3].add(fs.onSnapshot(fs.collection(db, 'users', userId, 'announcements'), (snap) => {
    const table = {};
    for (const doc of snap.docs)
      if (doc.data().isActive !== false) table[doc.id] = null;
    combine(songChunks.length, table);
  }, fail));
}

function watchPlaylists(scheduled) {
  const combine = combineLatest(scheduled.length, (playlists) => {
    closeFrom(3);
    const segments = scheduled.map((sched, i) => ({
      start: sched.startTimeMs,
      tracks: playlists[i] ? (playlists[i].entries || []).map((entry) => entry.item) : [],
    })).sort((a, b) => a.start - b.start);
    watchCatalogue(segments);
  });
  scheduled.forEach((sched, index) => {
    const ref = fs.doc(db, 'users', userId, 'playlists', sched.playlist.playlistId);
    stages[2].add(fs.onSnapshot(ref, (snap) => combine(index, snap.exists() ? snap.data() : null), fail));
  });
}

function watchPlan(planId) {
  stages[1].add(fs.onSnapshot(fs.doc(db, 'users', userId, 'plans', planId), (snap) => {
    closeFrom(2);
    watchPlaylists(snap.exists() ? snap.data().allDaysPlaylists || [] : []);
  }, fail));
}

function watch() {
  closeFrom(0);
  stages[0].add(fs.onSnapshot(fs.doc(db, 'users', userId, 'branches', branchId), (snap) => {
    closeFrom(1);
    watchPlan(snap.data().planId);
  }, fail));
}

signInStarted = performance.now();
await signInAnonymously(auth).catch(fail);
if (atOnce > 0) {
  watch();
} else {
  out('ready');
}
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() === 'watch') watch();
  else if (line.trim() === 'close') closeFrom(0);
});
input.on('close', () => { if (atOnce === 0) process.exit(0); });
