import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup } from '../lib/pages.js';

// The page is no wider than the window: nothing sticks out to the right.
async function assertNoHorizontalOverflow(page, what) {
  const widths = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert.ok(widths.scroll <= widths.client, `${what}: ${widths.scroll} > ${widths.client}`);
}

async function atBothWidths(page, name, url) {
  for (const [width, height, suffix] of [[1280, 800, ''], [390, 844, '-390']]) {
    await page.setViewportSize({ width, height });
    await page.goto(url);
    await assertNoHorizontalOverflow(page, `${name} at ${width} px`);
    await page.screenshot({ path: path.join(artifactsDir, `${name}${suffix}.png`), fullPage: true });
  }
}

test('a customer is created, edited and found; presets are made and changed', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const base = backend.base;
    await completeSetup(page, base);

    await page.goto(`${base}/customers`);
    await page.fill('#new-customer', 'Schreinerei Holzwurm GmbH');
    await page.fill('#new-customer-address', 'Werkstrasse 12\n8400 Winterthur');
    await page.fill('#new-customer-contact', 'Regula Brunner');
    await page.fill('#new-customer-email', 'r.brunner@holzwurm.ch');
    await page.fill('#new-customer-phone', '+41 52 123 45 67');
    await Promise.all([page.waitForURL(`${base}/customers`), page.click('text=Kunde speichern')]);
    const link = page.locator('table.customer-list a', { hasText: 'Schreinerei Holzwurm GmbH' });
    assert.equal(await link.count(), 1);
    await atBothWidths(page, 'customers', `${base}/customers`);

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/customers`);
    await Promise.all([page.waitForURL(/\/customers\/\d+$/), link.click()]);
    const detailUrl = page.url();
    assert.equal(await page.inputValue('#customer-contact'), 'Regula Brunner');
    await page.fill('#customer-name', 'Schreinerei Holzwurm AG');
    await page.fill('#customer-notes', 'Lieferungen nur vormittags');
    await Promise.all([page.waitForURL(detailUrl), page.click('text=Änderungen speichern')]);
    assert.equal(await page.textContent('h1'), 'Schreinerei Holzwurm AG');
    assert.equal(await page.inputValue('#customer-notes'), 'Lieferungen nur vormittags');
    await atBothWidths(page, 'customer-detail', detailUrl);

    await page.goto(`${base}/search?q=${encodeURIComponent('HOLZWURM.CH')}`);
    assert.equal(await page.locator('a', { hasText: 'Schreinerei Holzwurm AG' }).count(), 1);
    await atBothWidths(page, 'search', `${base}/search?q=holzwurm`);

    // A bad name is refused with the German message.
    const refused = await page.request.post(detailUrl, {
      form: { customer: '   ' },
      headers: { Origin: base },
    });
    assert.equal(refused.status(), 400);
    assert.equal(await refused.text(), 'Kundenname fehlt.');

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/document-presets`);
    await page.fill('#new-preset-name', 'Montage Winterthur');
    await page.fill('#new-payment-terms', '20 Tage netto');
    await page.fill('#new-tax-rate', '7,7');
    await Promise.all([page.waitForURL(`${base}/document-presets`), page.click('text=Vorlage anlegen')]);
    const preset = page.locator('li.preset', { hasText: 'Montage Winterthur' });
    assert.equal(await preset.count(), 1);
    await preset.locator('summary').click();
    assert.equal(await preset.locator('input[name=tax_rate]').inputValue(), '7.7');
    await preset.locator('input[name=delivery_terms]').fill('Lieferung frei Haus');
    await Promise.all([
      page.waitForURL(`${base}/document-presets`),
      preset.locator('text=Vorlage speichern').click(),
    ]);
    await page.locator('li.preset summary').first().click();
    assert.equal(
      await page.locator('li.preset input[name=delivery_terms]').first().inputValue(),
      'Lieferung frei Haus',
    );
    await atBothWidths(page, 'document-presets', `${base}/document-presets`);
    await page.locator('li.preset summary').first().click();
    await page.screenshot({ path: path.join(artifactsDir, 'document-presets-open-390.png'), fullPage: true });
    await assertNoHorizontalOverflow(page, 'an open preset at 390 px');
  } finally {
    await browser.close();
    await backend.stop();
  }
});
