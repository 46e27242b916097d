// A device in its own process: signs in, claims presence/<branch> with removal on
// disconnect armed, prints "claimed", then waits to be killed.
import { newClient, database, auth } from './helpers.mjs';

const branch = process.argv[2];
const client = newClient();
await auth.signInAnonymously(client.auth);
const ref = database.ref(client.db, `presence/${branch}`);
await database.onDisconnect(ref).remove();
await database.set(ref, { connected: true, deviceId: 'killed-device', deviceName: '', since: database.serverTimestamp() });
process.stdout.write('claimed\n');
setInterval(() => {}, 1000);
