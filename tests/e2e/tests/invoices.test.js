import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const KEY = 'invoice browser test key';
const seedScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'lib',
  'seed_quote.py');

async function noHorizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

test('an invoice from a quote takes a payment and shows its status', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: KEY });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    // The first page creates the local user the quote belongs to.
    await page.goto(`${backend.base}/invoices`);
    assert.match(await page.textContent('h1'), /Rechnungen/);
    const quoteId = execFileSync('/usr/bin/python3', [
      seedScript, path.join(backend.dataDir, 'data', 'zelmo.db'), KEY, 'desktop',
    ]).toString().trim();

    // The quote page's button makes the invoice.
    await page.goto(`${backend.base}/quotes/${quoteId}`);
    await Promise.all([
      page.waitForURL(/\/invoices\/\d+$/),
      page.click('button:has-text("Rechnung erstellen")'),
    ]);
    const created = page.url();
    const status = page.locator('[data-testid=invoice-status]');
    assert.equal(await status.textContent(), 'Entwurf');
    assert.equal(await page.textContent('[data-testid=invoice-payable]'), 'CHF 108.10');

    await page.fill('#payment-amount', '50,10');
    await page.fill('#payment-note', 'Anzahlung');
    await Promise.all([page.waitForURL(created), page.click('text=Zahlung erfassen')]);
    assert.equal(await status.textContent(), 'Teilbezahlt');
    assert.equal(await page.textContent('[data-testid=invoice-outstanding]'), 'CHF 58.00');
    assert.equal(await page.locator('text=Anzahlung').count(), 1);

    for (const [width, name] of [[1280, 'invoice-detail'], [390, 'invoice-detail-mobile']]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(created);
      assert.ok(await noHorizontalOverflow(page), `invoice page overflows at ${width} px`);
      await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });

    // Paying the rest settles it; the list shows the stored status.
    await page.fill('#payment-amount', '58.00');
    await Promise.all([page.waitForURL(created), page.click('text=Zahlung erfassen')]);
    assert.equal(await status.textContent(), 'Bezahlt');
    assert.equal(await page.locator('#payment-amount').count(), 0);

    for (const [width, name] of [[1280, 'invoices'], [390, 'invoices-mobile']]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${backend.base}/invoices`);
      assert.equal(await page.locator('tbody tr').count(), 1);
      assert.match(await page.textContent('tbody tr'), /Bezahlt/);
      assert.ok(await noHorizontalOverflow(page), `invoice list overflows at ${width} px`);
      await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true });
    }
  } finally {
    await browser.close();
    await backend.stop();
  }
});
