// Checks the reference server's realtime side with pusher-js: channel authorisation
// through a custom handler that calls /api/broadcasting/auth with a bearer token, the
// presence member list, and the editing events caused by another user's lock over REST.
// Settings come from the environment; exits 0 when every step was seen, 1 otherwise.
'use strict';

const Pusher = require('pusher-js');

const env = (name) => {
  const value = process.env[name];
  if (!value) {
    console.error(`falta la variable ${name}`);
    process.exit(2);
  }
  return value;
};

const baseUrl = env('ONDREL_BASE_URL');
const wsHost = env('ONDREL_WS_HOST');
const wsPort = Number(env('ONDREL_WS_PORT'));
const appKey = env('ONDREL_APP_KEY');
const token = env('ONDREL_TOKEN');
const userId = env('ONDREL_USER_ID');
const otherToken = env('ONDREL_OTHER_TOKEN');
const otherName = env('ONDREL_OTHER_NAME');
const fileId = env('ONDREL_FILE_ID');
const fileUuid = env('ONDREL_FILE_UUID');
const channelName = `presence-file.${fileUuid}`;

const timer = setTimeout(() => fail('tiempo agotado'), Number(process.env.ONDREL_TIMEOUT_MS || 20000));
let pusher;

function fail(message) {
  console.error(`FALLO: ${message}`);
  clearTimeout(timer);
  if (pusher) pusher.disconnect();
  process.exit(1);
}

function step(message) {
  console.log(`ok: ${message}`);
}

async function rest(method, path, bearer) {
  const response = await fetch(`${baseUrl}/api/v1${path}`, {
    method,
    headers: { Accept: 'application/json', Authorization: `Bearer ${bearer}` },
  });
  const body = await response.json();
  if (response.status !== 200) fail(`${method} ${path} respondió ${response.status}: ${JSON.stringify(body)}`);
  return body;
}

pusher = new Pusher(appKey, {
  cluster: 'local',
  wsHost,
  wsPort,
  forceTLS: false,
  enabledTransports: ['ws'],
  disableStats: true,
  channelAuthorization: {
    customHandler: ({ socketId, channelName: name }, callback) => {
      fetch(`${baseUrl}/api/broadcasting/auth`, {
        method: 'POST',
        headers: {
          Accept: 'application/json',
          Authorization: `Bearer ${token}`,
          'Content-Type': 'application/x-www-form-urlencoded',
        },
        body: new URLSearchParams({ socket_id: socketId, channel_name: name }).toString(),
      })
        .then(async (response) => {
          const body = await response.json();
          if (response.status !== 200) throw new Error(`autorización ${response.status}: ${JSON.stringify(body)}`);
          step(`canal autorizado (${name})`);
          callback(null, body);
        })
        .catch((error) => callback(error, null));
    },
  },
});

pusher.connection.bind('connected', () => step(`conectado, socket ${pusher.connection.socket_id}`));
pusher.connection.bind('error', (error) => fail(`error de conexión: ${JSON.stringify(error)}`));

const channel = pusher.subscribe(channelName);
channel.bind('pusher:subscription_error', (error) => fail(`suscripción rechazada: ${JSON.stringify(error)}`));
channel.bind('pusher:subscription_succeeded', (members) => {
  if (String(members.me && members.me.id) !== userId) fail(`members.me es ${JSON.stringify(members.me)}`);
  if (!members.get(userId)) fail(`el usuario ${userId} no está entre los miembros`);
  let listed = false;
  members.each((member) => {
    if (String(member.id) === userId) listed = true;
  });
  if (!listed) fail('members.each no incluye al propio usuario');
  step(`suscrito a ${channelName} con ${members.count} miembro(s), incluido el propio usuario`);
  rest('POST', `/files/${fileId}/lock`, otherToken).then(() => step('el otro usuario tomó el bloqueo'));
});
channel.bind('FileEditingStarted', (data) => {
  if (!data || !data.user || data.user.name !== otherName) fail(`FileEditingStarted inesperado: ${JSON.stringify(data)}`);
  step(`FileEditingStarted de ${data.user.name}`);
  rest('DELETE', `/files/${fileId}/lock`, otherToken).then(() => step('el otro usuario liberó el bloqueo'));
});
channel.bind('FileEditingStopped', (data) => {
  if (!data || !data.user || data.user.name !== otherName) fail(`FileEditingStopped inesperado: ${JSON.stringify(data)}`);
  step(`FileEditingStopped de ${data.user.name}`);
  clearTimeout(timer);
  pusher.disconnect();
  console.log('TODO CORRECTO');
  process.exit(0);
});
