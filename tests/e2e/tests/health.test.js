import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, launchBrowser } from '../lib/harness.js';

test('the browser reaches the health route of the real backend', async () => {
  const backend = await startBackend();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const response = await page.goto(`${backend.base}/health`);
    assert.equal(response.status(), 200);
    assert.deepEqual(JSON.parse(await page.textContent('body')), {
      status: 'ok',
      service: 'zelmo_zavovez',
    });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
