// The API description of the web edition and its two pages, served from our own files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import SwaggerParser from '@apidevtools/swagger-parser';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const dbDir = mkdtempSync(path.join(tmpdir(), 'zelmo-api-'));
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

test('outside production the description validates as OpenAPI 3 and both pages load', async () => {
  const backend = await startBackend(webEnv());
  const browser = await launchBrowser();
  try {
    const res = await fetch(`${backend.base}/openapi.json`);
    assert.equal(res.status, 200);
    const description = await res.json();
    assert.match(description.openapi, /^3\./);
    await SwaggerParser.validate(structuredClone(description));
    assert.equal(description.info.title, 'Zelmo Zavovez');
    const login = description.paths['/login'];
    assert.deepEqual(login.get.parameters,
      [{ name: 'next', in: 'query', required: false, schema: { type: 'string', default: '/dashboard' } }]);
    const form = login.post.requestBody.content['application/x-www-form-urlencoded'].schema;
    assert.deepEqual(Object.keys(form.properties), ['username', 'password', 'next']);
    assert.deepEqual(form.required, ['username', 'password']);
    assert.ok(description.paths['/settings/backups/{filename}'].get.parameters
      .some((p) => p.name === 'filename' && p.in === 'path' && p.required));
    assert.deepEqual(Object.keys(description.paths['/account/session.json']), ['options', 'get']);

    for (const [route, ready] of [['/docs', '.swagger-ui .opblock'], ['/redoc', '[role=navigation], .menu-content']]) {
      const page = await browser.context.newPage();
      const failed = [];
      const outside = [];
      // The page's policy stops the bundles' outside links in the browser ("csp"); nothing
      // else may fail, and no request may leave for another site.
      page.on('requestfailed', (r) => {
        if (r.failure()?.errorText !== 'csp') failed.push(`${r.url()} ${r.failure()?.errorText}`);
      });
      page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.url()} ${r.status()}`); });
      await page.route((url) => url.origin !== backend.base, (r) => { outside.push(r.request().url()); r.abort(); });
      await page.goto(`${backend.base}${route}`);
      await page.waitForSelector(ready, { timeout: 20000 });
      await page.waitForLoadState('networkidle');
      assert.ok(await page.getByText('/account/session.json').first().isVisible(), route);
      await page.screenshot({ path: path.join(artifactsDir, `api${route.replace('/', '-')}.png`) });
      assert.deepEqual(failed, [], route);
      assert.deepEqual(outside, [], route);
      await page.close();
    }
  } finally {
    await browser.close();
    await backend.stop();
  }
});

test('in production and in the desktop edition the three paths do not exist', async () => {
  for (const env of [webEnv({ ENV: 'production', ALLOW_BOOTSTRAP_ADMIN: 'false' }), { ZELMO_MODE: 'desktop' }]) {
    const backend = await startBackend(env);
    try {
      for (const route of ['/openapi.json', '/docs', '/redoc']) {
        const res = await fetch(`${backend.base}${route}`);
        assert.equal(res.status, 404, `${env.ZELMO_MODE} ${env.ENV ?? ''} ${route}`);
      }
    } finally {
      await backend.stop();
    }
  }
});
