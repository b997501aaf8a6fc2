// The peers of the new-account notice on 127.0.0.1: a certificate authority of the test,
// an SMTP server with STARTTLS and AUTH (npm smtp-server) and an HTTPS endpoint that
// records the forms posted to it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

// A fresh CA and a server certificate for 127.0.0.1 signed by it (openssl from Debian).
export function makeTestCa() {
  const dir = mkdtempSync(path.join(tmpdir(), 'zelmo-ca-'));
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Zelmo Test CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem'));
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', f('server.key'), '-out', f('server.csr'));
  writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', f('ext.cnf'), '-out', f('server.pem'));
  return {
    caFile: f('ca.pem'),
    key: readFileSync(f('server.key')),
    cert: readFileSync(f('server.pem')),
    remove() { rmSync(dir, { recursive: true, force: true }); },
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

export async function startSmtpServer({ key, cert, user, password }) {
  const messages = [];
  const logins = [];
  const server = new SMTPServer({
    key, cert, // offers STARTTLS
    authMethods: ['PLAIN', 'LOGIN'],
    allowInsecureAuth: false, // AUTH only after STARTTLS
    logger: false,
    onAuth(auth, session, callback) {
      logins.push({ username: auth.username, secure: session.secure });
      if (auth.username === user && auth.password === password) return callback(null, { user });
      return callback(new Error('Invalid username or password'));
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        messages.push({
          from: session.envelope.mailFrom.address,
          to: session.envelope.rcptTo.map((r) => r.address),
          secure: session.secure,
          raw: Buffer.concat(chunks).toString('utf8'),
        });
        callback();
      });
    },
  });
  // A client that refuses our certificate ends its connection: recorded, not thrown.
  const errors = [];
  server.on('error', (error) => errors.push(error.code || error.message));
  const port = await listen(server.server);
  return { port, messages, logins, errors, async stop() { await new Promise((r) => server.close(r)); } };
}

export async function startHttpsEndpoint({ key, cert }) {
  const posts = [];
  const server = createServer({ key, cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      posts.push({ method: req.method, url: req.url, headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8') });
      res.writeHead(302, { location: 'https://127.0.0.1:1/elsewhere' });
      res.end();
    });
  });
  const port = await listen(server);
  return {
    url: `https://127.0.0.1:${port}/hooks/account`,
    posts,
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}

// Header values of a raw message with RFC 2047 words decoded (folded lines joined).
export function parseMessage(raw) {
  const [head, ...rest] = raw.split('\r\n\r\n');
  const headers = {};
  for (const line of head.replace(/\r\n /g, ' ').split('\r\n')) {
    const colon = line.indexOf(':');
    const value = line.slice(colon + 1).trim()
      .replace(/=\?utf-8\?b\?([A-Za-z0-9+/=]*)\?=\s*/gi, (_, b64) => Buffer.from(b64, 'base64').toString('utf8'));
    headers[line.slice(0, colon).toLowerCase()] = value.trim();
  }
  return { headers, body: rest.join('\r\n\r\n') };
}
