// Sign-in of the web edition: the password form, and the authorization code flow through
// a real identity server, once in chromium and once with plain HTTP requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir, freePort } from '../lib/harness.js';
import { startIdentityServer } from '../lib/oidc_peer.js';
import { makeTestCa, parseMessage, startHttpsEndpoint, startSmtpServer } from '../lib/mail_peers.js';

// The web edition's database lives in a folder of its own, removed when the process ends.
const dbDir = mkdtempSync(path.join(tmpdir(), 'zelmo-signin-'));
process.on('exit', () => rmSync(dbDir, { recursive: true, force: true }));

function webEnv(extra = {}) {
  return {
    ZELMO_MODE: 'web',
    DATABASE_URL: `sqlite:///${path.join(dbDir, `${randomBytes(6).toString('hex')}.db`)}`,
    SECRET_KEY: randomBytes(24).toString('hex'),
    DATA_ENCRYPTION_KEY: randomBytes(24).toString('hex'),
    ...extra,
  };
}

// The backend on a port chosen first, so that the identity server knows its callback.
async function startWithIdentityServer(extraEnv = {}) {
  const port = await freePort();
  const redirectUri = `http://127.0.0.1:${port}/auth/callback`;
  const idp = await startIdentityServer({ redirectUri });
  const backend = await startBackend(webEnv({
    KEYCLOAK_ISSUER: idp.issuer,
    KEYCLOAK_CLIENT_ID: idp.clientId,
    KEYCLOAK_CLIENT_SECRET: idp.clientSecret,
    KEYCLOAK_REDIRECT_URI: redirectUri,
    ...extraEnv,
  }), { port });
  return { idp, backend, async stop() { await backend.stop(); await idp.stop(); } };
}

test('a user signs in with the password form and a wrong password is refused', async () => {
  const password = randomBytes(12).toString('hex');
  const backend = await startBackend(webEnv({ BOOTSTRAP_ADMIN_PASSWORD: password }));
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/account/return`);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.screenshot({ path: path.join(artifactsDir, 'login.png'), fullPage: true });

    await page.fill('#username', 'admin');
    await page.fill('#password', 'falsch');
    await page.click('button[type=submit]');
    assert.equal(await page.textContent('[role=alert]'), 'Login stimmt nicht.');
    await page.screenshot({ path: path.join(artifactsDir, 'login-refused.png'), fullPage: true });

    await page.goto(`${backend.base}/login?next=%2Faccount%2Fsession.json`);
    await page.fill('#username', 'admin');
    await page.fill('#password', password);
    await Promise.all([page.waitForURL(`${backend.base}/account/session.json`), page.click('button[type=submit]')]);
    const session = JSON.parse(await page.textContent('body'));
    assert.equal(session.authenticated, true);
    assert.equal(session.username, 'admin');
  } finally {
    await browser.close();
    await backend.stop();
  }
});

// The device token is a cookie of its own: a sign-out ends the session but leaves the
// token, so the owner's browser still passes a stranger's flood of wrong passwords.
test('a browser signed out explicitly still signs in during a flood, a new browser is refused', async () => {
  const password = randomBytes(12).toString('hex');
  const backend = await startBackend(webEnv({
    BOOTSTRAP_ADMIN_PASSWORD: password,
    LOGIN_NAME_ATTEMPT_LIMIT: '3',
    LOGIN_WAIT_SECONDS: '600',
    LOGIN_ADDRESS_ATTEMPT_LIMIT: '100000',
  }));
  const owner = await launchBrowser();
  const stranger = await launchBrowser();
  // Signs in through the form; the path the browser ends on and the page's alert.
  async function signIn(context) {
    const page = await context.newPage();
    await page.goto(`${backend.base}/login?next=%2Faccount%2Fsession.json`);
    await page.fill('#username', 'admin');
    await page.fill('#password', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const where = new URL(page.url()).pathname;
    const alert = where === '/login' ? await page.textContent('[role=alert]') : '';
    const body = where === '/login' ? '' : await page.textContent('body');
    await page.close();
    return { where, alert, body };
  }
  const cookieNames = async (context) => (await context.cookies(backend.base)).map((c) => c.name).sort();
  try {
    const first = await signIn(owner.context);
    assert.equal(first.where, '/account/session.json');
    assert.equal(JSON.parse(first.body).authenticated, true);
    assert.deepEqual(await cookieNames(owner.context), ['zavovez_device', 'zavovez_session']);

    // Both ways of signing out: the chain's own page (which clears the site's cache and
    // storage) and the menu's sign-out.
    for (const way of ['/local-logout', '/logout']) {
      if (way !== '/local-logout') assert.equal((await signIn(owner.context)).where, '/account/session.json');
      const page = await owner.context.newPage();
      await page.goto(`${backend.base}${way}`);
      assert.deepEqual(await cookieNames(owner.context), ['zavovez_device'], way);
      await page.goto(`${backend.base}/account/session.json`);
      assert.equal(JSON.parse(await page.textContent('body')).authenticated, false, way);
      await page.close();
    }

    // A stranger's flood of wrong passwords for the name.
    const statuses = [];
    for (let i = 0; i < 10; i += 1) {
      const res = await fetch(`${backend.base}/login`, {
        method: 'POST',
        redirect: 'manual',
        headers: { Origin: backend.base, 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ username: 'admin', password: `falsch-${i}`, next: '/dashboard' }),
      });
      statuses.push(res.status);
    }
    assert.deepEqual(statuses, [400, 400, 400, 429, 429, 429, 429, 429, 429, 429]);

    const newcomer = await signIn(stranger.context);
    assert.equal(newcomer.where, '/login');
    assert.match(newcomer.alert, /Zu viele/);
    const known = await signIn(owner.context);
    assert.equal(known.where, '/account/session.json');
    assert.equal(JSON.parse(known.body).username, 'admin');
  } finally {
    await owner.close();
    await stranger.close();
    await backend.stop();
  }
});

test('a user signs in through the identity server in chromium and comes back signed in', async () => {
  const peers = await startWithIdentityServer();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    // The provider's development pages ask for a web font; nothing may leave this machine.
    await page.route((url) => !url.hostname.startsWith('127.0.0.1'), (route) => route.abort());
    await page.goto(`${peers.backend.base}/login?next=%2Faccount%2Fsession.json`);
    assert.equal(new URL(page.url()).origin, peers.idp.issuer);
    await page.fill('input[name=login]', 'anna');
    await page.fill('input[name=password]', 'beliebig');
    await page.click('button[type=submit]');
    await page.waitForSelector('input[name=prompt][value=consent]', { state: 'attached' });
    await Promise.all([
      page.waitForURL(`${peers.backend.base}/account/session.json`),
      page.click('button[type=submit]'),
    ]);
    const session = JSON.parse(await page.textContent('body'));
    assert.equal(session.authenticated, true);
    assert.equal(session.username, 'anna.muster');
    assert.equal(session.full_name, 'Anna Muster');
    assert.equal(session.email, 'anna.muster@example.ch');
    assert.equal(session.auth_provider, 'keycloak');
  } finally {
    await browser.close();
    await peers.stop();
  }
});

// A cookie jar per origin, enough for these two servers.
class Client {
  constructor() { this.jars = new Map(); }
  async request(url, { method = 'GET', form } = {}) {
    const { origin } = new URL(url);
    const jar = this.jars.get(origin) ?? new Map();
    this.jars.set(origin, jar);
    const headers = { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') };
    let body;
    if (form) {
      body = new URLSearchParams(form).toString();
      headers['content-type'] = 'application/x-www-form-urlencoded';
      headers.origin = origin;
    }
    const res = await fetch(url, { method, headers, body, redirect: 'manual' });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
    return res;
  }
}

// Walks the provider's sign-in and consent pages until it sends the browser back to `until`.
async function signInAtProvider(client, startUrl, login, until) {
  let url = startUrl;
  for (let step = 0; step < 20; step += 1) {
    if (url.startsWith(until)) return url;
    const res = await client.request(url);
    if (res.status >= 300 && res.status < 400) {
      url = new URL(res.headers.get('location'), url).toString();
      continue;
    }
    const html = await res.text();
    const action = new URL(html.match(/<form[^>]*action="([^"]+)"/)[1], url).toString();
    const prompt = html.match(/name="prompt" value="(\w+)"/)[1];
    const form = prompt === 'login' ? { prompt, login, password: 'beliebig' } : { prompt };
    const posted = await client.request(action, { method: 'POST', form });
    assert.ok(posted.status >= 300 && posted.status < 400, `${prompt}: ${posted.status}`);
    url = new URL(posted.headers.get('location'), action).toString();
  }
  throw new Error('the provider did not send the browser back');
}

test('the code flow with plain requests: state, PKCE, a new account, and an answer counts once', async () => {
  const peers = await startWithIdentityServer();
  try {
    const client = new Client();
    const start = await client.request(`${peers.backend.base}/auth/login?next=%2Fquotes`);
    assert.equal(start.status, 302);
    assert.equal(start.headers.get('x-robots-tag'), 'noindex, follow');
    const authorize = new URL(start.headers.get('location'));
    assert.equal(authorize.origin, peers.idp.issuer);
    assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authorize.searchParams.get('scope'), 'openid email profile');
    assert.match(authorize.searchParams.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
    assert.ok(authorize.searchParams.get('state'));
    assert.ok(authorize.searchParams.get('nonce'));

    const callback = await signInAtProvider(client, authorize.toString(), 'berta',
      `${peers.backend.base}/auth/callback`);
    const done = await client.request(callback);
    assert.equal(done.status, 303);
    assert.equal(done.headers.get('location'), '/quotes');
    const session = await (await client.request(`${peers.backend.base}/account/session.json`)).json();
    assert.equal(session.username, 'berta');
    assert.equal(session.email, 'berta@example.ch');

    // The same answer again: its state left the session when it was used.
    const replay = await client.request(callback);
    assert.equal(replay.status, 400);
    assert.match(await replay.text(),
      /Die Anmeldung ist abgelaufen oder wurde mehrfach gestartet\. Bitte starte die Anmeldung neu\./);

    // A state this session never saved, from a fresh client.
    const stranger = new Client();
    const forged = await stranger.request(`${peers.backend.base}/auth/callback?code=x&state=y`);
    assert.equal(forged.status, 400);
    assert.match(await forged.text(), /Die Anmeldung ist abgelaufen/);

    // The registration redirect goes to the realm's registration address with the same checks.
    const register = await client.request(`${peers.backend.base}/register?next=%2Fquotes`);
    assert.equal(register.status, 302);
    const registration = new URL(register.headers.get('location'));
    assert.equal(registration.pathname, '/protocol/openid-connect/registrations');
    assert.equal(registration.searchParams.get('ui_locales'), 'de');
    assert.equal(registration.searchParams.get('code_challenge_method'), 'S256');
  } finally {
    await peers.stop();
  }
});

// A new account through the identity server, with plain requests; gives its session JSON.
async function signInNewAccount(peers, login) {
  const client = new Client();
  const start = await client.request(`${peers.backend.base}/auth/login?next=%2F`);
  const callback = await signInAtProvider(client, start.headers.get('location'), login,
    `${peers.backend.base}/auth/callback`);
  const done = await client.request(callback);
  assert.equal(done.status, 303);
  assert.equal(done.headers.get('location'), '/dashboard'); // a saved "/" ends at the dashboard
  return (await client.request(`${peers.backend.base}/account/session.json`)).json();
}

async function withNoticePeers(run) {
  const ca = makeTestCa();
  const smtpPassword = randomBytes(12).toString('hex');
  const smtp = await startSmtpServer({ key: ca.key, cert: ca.cert, user: 'zelmo', password: smtpPassword });
  const hook = await startHttpsEndpoint({ key: ca.key, cert: ca.cert });
  const mailEnv = {
    EMAIL_HOST: '127.0.0.1',
    EMAIL_PORT: String(smtp.port),
    EMAIL_HOST_USER: 'zelmo',
    EMAIL_HOST_PASSWORD: smtpPassword,
    DEFAULT_FROM_EMAIL: 'Zelmo Zavovez <noreply@zelmo.example>',
    CUSTOMER_NOTIFICATION_EMAIL: 'office@zelmo.example',
    CUSTOMER_NOTIFICATION_WEBHOOK: hook.url,
    ALLOWED_NOTIFICATION_WEBHOOK_HOSTS: '127.0.0.1',
    APP_BASE_URL: 'https://zavovez.example/',
    ZELMO_EXTRA_CA_FILE: ca.caFile,
  };
  try {
    await run({ smtp, hook, mailEnv });
  } finally {
    await smtp.stop();
    await hook.stop();
    ca.remove();
  }
}

test('a new account is announced by mail over STARTTLS, and nothing goes to the fallback', async () => {
  await withNoticePeers(async ({ smtp, hook, mailEnv }) => {
    const peers = await startWithIdentityServer(mailEnv);
    try {
      const session = await signInNewAccount(peers, 'anna');
      assert.equal(session.username, 'anna.muster');
      assert.equal(smtp.messages.length, 1);
      const [mail] = smtp.messages;
      assert.equal(mail.secure, true);
      assert.deepEqual(smtp.logins, [{ username: 'zelmo', secure: true }]);
      assert.equal(mail.from, 'noreply@zelmo.example');
      assert.deepEqual(mail.to, ['office@zelmo.example']);
      const { headers, body } = parseMessage(mail.raw);
      assert.equal(headers.subject, 'Neuer Account in Zelmo Zavovez: Anna Muster');
      assert.equal(headers.from, 'Zelmo Zavovez <noreply@zelmo.example>');
      assert.equal(headers.to, 'office@zelmo.example');
      const boundary = headers['content-type'].match(/^multipart\/alternative; boundary="([^"]+)"$/)[1];
      const part = body.split(`--${boundary}`)[1];
      assert.match(part, /Content-Type: text\/html; charset="utf-8"\r\nContent-Transfer-Encoding: base64/);
      const html = Buffer.from(part.split('\r\n\r\n')[1], 'base64').toString('utf8');
      assert.match(html, /^<h2>Neuer Account in Zelmo Zavovez<\/h2><p>Name: Anna Muster<\/p><p>Benutzername: anna.muster<\/p>/);
      assert.match(html, /<p>E-Mail: anna.muster@example.ch<\/p><p>Auth-Anbieter: keycloak<\/p><p>Erstellt über: Registrierung<\/p>/);
      assert.match(html, /<p>Zeitpunkt: \d\d\.\d\d\.\d{4} \d\d:\d\d<\/p><p>Link: https:\/\/zavovez.example\/<\/p>$/);
      assert.equal(hook.posts.length, 0);

      // The same identity again: no new account, no second notice.
      await signInNewAccount(peers, 'anna');
      assert.equal(smtp.messages.length, 1);
    } finally {
      await peers.stop();
    }
  });
});

test('a refused mail login leads to the fallback post; a host not allowed gets nothing', async () => {
  await withNoticePeers(async ({ smtp, hook, mailEnv }) => {
    const refused = { ...mailEnv, EMAIL_HOST_PASSWORD: 'wrong-password' };
    let peers = await startWithIdentityServer(refused);
    try {
      const session = await signInNewAccount(peers, 'berta');
      assert.equal(session.username, 'berta');
      assert.equal(smtp.messages.length, 0);
      assert.equal(smtp.logins.length, 1);
      assert.equal(hook.posts.length, 1);
      const [post] = hook.posts;
      assert.equal(post.method, 'POST');
      assert.equal(post.url, '/hooks/account');
      assert.equal(post.headers['user-agent'], 'ZelmoZavovez/1.0');
      const fields = [...new URLSearchParams(post.body)];
      assert.deepEqual(fields.map(([k]) => k), ['source', 'page', 'email', 'message', 'next']);
      const form = Object.fromEntries(fields);
      assert.equal(form.source, 'Zelmo Zavovez - Neuer Account');
      assert.equal(form.page, 'https://zavovez.example');
      assert.equal(form.next, 'https://zavovez.example');
      assert.equal(form.email, 'berta@example.ch');
      assert.match(form.message, /^Neuer Account in Zelmo Zavovez: Berta Beispiel\n\nName: Berta Beispiel\nBenutzername: berta\n/);
    } finally {
      await peers.stop();
    }

    // The endpoint's host is not in the allowed list: the sign-in works, nothing is posted.
    peers = await startWithIdentityServer({ ...refused, ALLOWED_NOTIFICATION_WEBHOOK_HOSTS: 'hooks.zelmo.example' });
    try {
      assert.equal((await signInNewAccount(peers, 'anna')).authenticated, true);
      assert.equal(hook.posts.length, 1);
    } finally {
      await peers.stop();
    }
  });
});

test('certificates are checked: without the test authority neither mail nor post is delivered', async () => {
  await withNoticePeers(async ({ smtp, hook, mailEnv }) => {
    const { ZELMO_EXTRA_CA_FILE, ...untrusted } = mailEnv;
    const peers = await startWithIdentityServer(untrusted);
    try {
      assert.equal((await signInNewAccount(peers, 'anna')).authenticated, true);
      assert.equal(smtp.messages.length, 0);
      assert.equal(smtp.logins.length, 0); // the password never went out
      assert.ok(smtp.errors.length > 0); // our side broke off the TLS handshake
      assert.equal(hook.posts.length, 0);
    } finally {
      await peers.stop();
    }
  });
});
