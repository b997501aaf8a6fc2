// The document lists at the desktop and the phone width, in both browser languages: a user
// makes invoices of four statuses from a quote, then finds them in the invoice list, where
// number, customer and both amounts are in view at 390 px and each status has a badge of
// its own with its word in it; the quote list keeps its total in view too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const KEY = 'list pages browser test key';
const seedScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'lib',
  'seed_quote.py');
const WIDTHS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

// Makes one invoice from the quote on its page and returns the invoice page's address.
async function invoiceFromQuote(page, base, quoteId) {
  await page.goto(`${base}/quotes/${quoteId}`);
  await Promise.all([
    page.waitForURL(/\/invoices\/\d+$/),
    page.getByRole('button', { name: 'Rechnung erstellen' }).click(),
  ]);
  return page.url();
}

async function pay(page, url, amount) {
  await page.getByLabel('Betrag').fill(amount);
  await Promise.all([page.waitForURL(url), page.getByRole('button', { name: 'Zahlung erfassen' }).click()]);
}

// Makes the four invoices; returns their statuses by invoice number.
async function makeInvoices(page, base, quoteId) {
  const statuses = new Map();
  const number = async () => (await page.textContent('h1')).match(/RE-\d{4}-\d{4}/)[0];

  await invoiceFromQuote(page, base, quoteId);
  statuses.set(await number(), 'Entwurf');

  let url = await invoiceFromQuote(page, base, quoteId);
  await pay(page, url, '50,10');
  statuses.set(await number(), 'Teilbezahlt');

  url = await invoiceFromQuote(page, base, quoteId);
  await pay(page, url, '108.10');
  statuses.set(await number(), 'Bezahlt');

  // Sent and never paid, due long ago.
  url = await invoiceFromQuote(page, base, quoteId);
  await page.selectOption('#invoice-status-select', 'Offen');
  await Promise.all([page.waitForURL(url), page.getByRole('button', { name: 'Übernehmen' }).click()]);
  await page.fill('#due-date', '2020-01-31');
  await Promise.all([
    page.waitForURL(url),
    page.locator('form[action$="/due-date"]').getByRole('button', { name: 'Speichern' }).click(),
  ]);
  assert.equal(await page.textContent('[data-testid=invoice-status]'), 'Überfällig');
  statuses.set(await number(), 'Überfällig');
  return statuses;
}

// True when the element's box lies inside the window horizontally and is not hidden.
async function inView(locator, width) {
  const box = await locator.boundingBox();
  return box !== null && box.width > 0 && box.x >= 0 && box.x + box.width <= width;
}

async function noHorizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

for (const locale of ['de-CH', 'en-US']) {
  test(`invoice and quote lists at both widths (${locale})`, async () => {
    const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: KEY });
    const browser = await launchBrowser({ locale });
    try {
      const page = await browser.context.newPage();
      await page.goto(`${backend.base}/invoices`);
      const quoteId = execFileSync('/usr/bin/python3', [
        seedScript, path.join(backend.dataDir, 'data', 'zelmo.db'), KEY, 'desktop',
      ]).toString().trim();
      const statuses = await makeInvoices(page, backend.base, quoteId);

      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        // The user goes to the list through the navigation and searches by customer.
        await page.goto(`${backend.base}/dashboard`);
        await Promise.all([
          page.waitForURL(/\/invoices$/),
          page.getByRole('navigation', { name: 'Hauptnavigation' })
            .getByRole('link', { name: 'Rechnungen' }).click(),
        ]);
        await page.getByRole('searchbox').fill('muster');
        await Promise.all([page.waitForURL(/\/invoices\?q=muster/), page.getByRole('button', { name: 'Suchen' }).click()]);

        const rows = page.locator('table.document-list tbody tr');
        assert.equal(await rows.count(), 4, `four invoices at ${size.width} px`);
        const backgrounds = new Set();
        for (let i = 0; i < 4; i += 1) {
          const row = rows.nth(i);
          const cells = row.locator('td');
          const numberText = (await cells.nth(0).locator('a').textContent()).trim();
          const expected = statuses.get(numberText);
          assert.ok(expected, `unknown invoice ${numberText}`);
          const badge = cells.nth(2).locator('.badge');
          assert.equal((await badge.textContent()).trim(), expected);
          backgrounds.add(await badge.evaluate((el) => {
            const style = getComputedStyle(el);
            return `${style.backgroundColor} ${style.color} ${style.borderStyle}`;
          }));
          // Number, customer and the two amounts a user pays by, in view.
          for (const [index, what] of [[0, 'number'], [1, 'customer'], [4, 'payable'], [5, 'outstanding']]) {
            assert.ok(await inView(cells.nth(index), size.width),
              `${what} of ${numberText} out of view at ${size.width} px`);
          }
          assert.match(await cells.nth(4).innerText(), /CHF 108\.10/);
        }
        assert.equal(backgrounds.size, 4, `each status its own badge at ${size.width} px`);
        assert.ok(await noHorizontalOverflow(page), `invoice list overflows at ${size.width} px`);
        await page.screenshot({
          path: path.join(artifactsDir, `pages-invoices-${size.width}-${locale}.png`), fullPage: true,
        });

        // The quote list keeps the total in view.
        await page.goto(`${backend.base}/quotes`);
        const quoteCells = page.locator('table.quote-list tbody tr').first().locator('td');
        for (const [index, what] of [[0, 'number'], [1, 'customer'], [4, 'total']]) {
          assert.ok(await inView(quoteCells.nth(index), size.width),
            `quote ${what} out of view at ${size.width} px`);
        }
        assert.match(await quoteCells.nth(4).innerText(), /CHF 100\.00/);
        assert.ok(await noHorizontalOverflow(page), `quote list overflows at ${size.width} px`);
      }
    } finally {
      await browser.close();
      await backend.stop();
    }
  });
}
