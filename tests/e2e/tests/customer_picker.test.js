import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup } from '../lib/pages.js';

// 80 customers by import: the bakery first, so it is the oldest and not among the 50
// newest the page carries; only the server's suggestions can offer it.
function customerFile() {
  const customers = [{
    name: 'Bäckerei Sonnenschein GmbH',
    address: 'Dorfstrasse 3\n3600 Thun',
    contact: 'Urs Sonnenschein',
    email: 'urs@sonnenschein.ch',
    phone: '033 222 11 00',
  }];
  for (let i = 1; i < 80; i += 1) customers.push({ name: `Kunde ${i}`, email: `k${i}@x.ch` });
  return JSON.stringify({ format: 'zelmo_zavovez_customers', version: 1, customers });
}

test('a customer is chosen by typing part of its name on the calculate page', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const base = backend.base;
    await completeSetup(page, base);
    const imported = await page.request.post(`${base}/customers/import`, {
      headers: { Origin: base },
      multipart: { import_file: { name: 'kunden.json', mimeType: 'application/json', buffer: Buffer.from(customerFile()) } },
      maxRedirects: 0,
    });
    assert.equal(imported.status(), 303);

    for (const [width, height, suffix] of [[1280, 800, ''], [390, 844, '-390']]) {
      await page.setViewportSize({ width, height });
      await page.goto(`${base}/calculate`);
      assert.equal(await page.locator('#customer-picker-recent option').count(), 50);
      const field = page.locator('#calc-customer');
      const form = page.locator('#calculate-form');
      // One of the newest: the page knows its name, the pick asks for its other fields.
      await field.click();
      await field.pressSequentially('kunde 79');
      await page.locator('#customer-picker-suggestions li', { hasText: /^Kunde 79/ }).first().click();
      await page.waitForFunction(() => document.querySelector('#calculate-form [name=customer_email]').value === 'k79@x.ch');
      assert.match(await form.locator('[name=customer_id]').inputValue(), /^\d+$/);
      await field.fill('');
      assert.equal(await form.locator('[name=customer_id]').inputValue(), '', 'another name drops the link');

      await field.pressSequentially('sonnen');
      const suggestion = page.locator('#customer-picker-suggestions li', { hasText: 'Bäckerei Sonnenschein GmbH' });
      await suggestion.waitFor();
      assert.ok(await page.locator('#customer-picker-suggestions').isVisible());
      const box = await page.locator('#customer-picker-suggestions').boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width, `suggestions outside the window at ${width} px`);
      await page.screenshot({ path: path.join(artifactsDir, `customer-picker${suffix}.png`), fullPage: false });
      await suggestion.click();

      assert.equal(await field.inputValue(), 'Bäckerei Sonnenschein GmbH');
      assert.ok(await page.locator('#customer-picker-suggestions').isHidden());
      assert.equal(await form.locator('[name=customer_address]').inputValue(), 'Dorfstrasse 3\n3600 Thun');
      assert.equal(await form.locator('[name=customer_email]').inputValue(), 'urs@sonnenschein.ch');
      const customerId = await form.locator('[name=customer_id]').inputValue();
      assert.match(customerId, /^\d+$/);

      await Promise.all([
        page.waitForURL(/\/quotes\/\d+$/),
        page.click('#calculate-form button[type=submit]:has-text("Offerte erstellen")'),
      ]);
      assert.match(await page.textContent('.lead'), /Bäckerei Sonnenschein GmbH/);
      // The quote is linked to the chosen customer, not to a new one of the same name.
      assert.equal(await page.locator('.quote-details [name=customer_id]').inputValue(), customerId);
      await page.goto(`${base}/customers/${customerId}`);
      assert.equal(await page.locator('.customer-documents a[href^="/quotes/"]').count(), suffix ? 2 : 1);
    }
    const list = await page.request.get(`${base}/customers?q=Sonnenschein`);
    assert.equal((await list.text()).match(/Bäckerei Sonnenschein GmbH/g).length, 1, 'no second customer');
  } finally {
    await browser.close();
    await backend.stop();
  }
});
