// A real OpenID Connect identity server (npm oidc-provider) on 127.0.0.1 for the sign-in
// tests: one confidential client for the backend's callback, PKCE required, and test
// accounts with and without a verified e-mail.
import { randomBytes } from 'node:crypto';
import Provider from 'oidc-provider';
import { freePort } from './harness.js';

export const ACCOUNTS = {
  'anna': { email: 'anna.muster@example.ch', email_verified: true, name: 'Anna Muster',
    preferred_username: 'Anna.Muster' },
  'berta': { email: 'Berta@Example.ch', email_verified: false, name: 'Berta Beispiel',
    preferred_username: 'berta' },
};

export async function startIdentityServer({ redirectUri, clientId = 'zelmo-auftrag' }) {
  const port = await freePort();
  const issuer = `http://127.0.0.1:${port}`;
  // A fresh secret per run: nothing of it is built into the backend.
  const clientSecret = randomBytes(24).toString('hex');
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: [redirectUri],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
    }],
    pkce: { required: () => true },
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'preferred_username', 'given_name'],
    },
    cookies: { keys: [randomBytes(16).toString('hex')] },
    async findAccount(ctx, id) {
      const account = ACCOUNTS[id];
      if (!account) return undefined;
      return { accountId: id, async claims() { return { sub: `sub-${id}`, ...account }; } };
    },
  });
  provider.proxy = false;
  const server = await new Promise((resolve) => {
    const s = provider.listen(port, '127.0.0.1', () => resolve(s));
  });
  return {
    issuer,
    clientId,
    clientSecret,
    async stop() { await new Promise((r) => server.close(r)); },
  };
}
