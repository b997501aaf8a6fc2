import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createCipheriv, createHmac, randomBytes } from 'node:crypto';
import { readdirSync } from 'node:fs';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { postForm } from '../lib/pages.js';

// The catalogue pages are not part of this test: the article is written straight into the
// desktop database, enciphered as the backend does it (a Fernet token under the data key;
// key and tokens in padded URL-safe Base64).
const dataKey = randomBytes(32);
const urlSafe = (bytes) => bytes.toString('base64').replaceAll('+', '-').replaceAll('/', '_');
const dataKeyText = urlSafe(dataKey);

function fernetToken(text) {
  const iv = randomBytes(16);
  const cipher = createCipheriv('aes-128-cbc', dataKey.subarray(16), iv);
  const body = Buffer.concat([cipher.update(Buffer.from(text, 'utf8')), cipher.final()]);
  const head = Buffer.alloc(9);
  head[0] = 0x80;
  head.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000)), 1);
  const signed = Buffer.concat([head, iv, body]);
  const mac = createHmac('sha256', dataKey.subarray(0, 16)).update(signed).digest();
  return urlSafe(Buffer.concat([signed, mac]));
}

function findDatabase(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findDatabase(full);
      if (found) return found;
    } else if (entry.name === 'zelmo.db') {
      return full;
    }
  }
  return null;
}

function sql(database, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, statement], {
    encoding: 'utf8',
  }).trim();
}

// An article of the local user priced 12.50 from one piece on; its id.
function addArticle(database, name, unitPrice) {
  const owner = sql(database, 'SELECT id FROM zavovez_users ORDER BY id LIMIT 1');
  const tiers = JSON.stringify([{ min_quantity: 1.0, unit_price: unitPrice }]);
  const quoted = (text) => `'${text}'`;
  return sql(
    database,
    'INSERT INTO zavovez_calculation_products (owner_id, name_encrypted, unit_label_encrypted, ' +
      'price_source_encrypted, tier_prices_encrypted, base_quantity_encrypted, name_index, ' +
      `is_active, created_at) VALUES (${owner}, ${quoted(fernetToken(name))}, ${quoted(fernetToken('Stück'))}, ` +
      `${quoted(fernetToken('tier'))}, ${quoted(fernetToken(tiers))}, ` +
      `${quoted(fernetToken('1.0'))}, ${quoted(name.toLowerCase())}, 1, ` +
      '(SELECT created_at FROM zavovez_users ORDER BY id LIMIT 1)) RETURNING id',
  );
}

test('a posted calculation becomes a quote whose quantities can be changed', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: dataKeyText });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/quotes`);
    assert.match(await page.textContent('main, body'), /Noch keine Offerten/);

    const articleId = addArticle(findDatabase(backend.dataDir), 'Türschild', 12.5);
    assert.match(articleId, /^\d+$/);

    // The calculation as the calculate page posts it, with a customer not known yet.
    await page.goto(`${backend.base}/quotes`);
    await postForm(page, '/quotes', {
      customer: 'Muster Holzbau AG',
      customer_email: 'info@muster-holzbau.ch',
      title: 'Beschriftung Eingang',
      [`product_quantity_${articleId}`]: '4',
    });
    const detailPath = new URL(page.url()).pathname;
    assert.match(detailPath, /^\/quotes\/\d+$/);
    assert.match(await page.textContent('h1'), /^Offerte OFF-\d{4}-0001$/);
    assert.equal((await page.textContent('[data-quote-total]')).trim(), 'CHF 50.00');
    assert.equal(await page.inputValue('input[name=item_quantity_0]'), '4');
    await page.screenshot({ path: path.join(artifactsDir, 'quote-detail.png'), fullPage: true });

    // A new quantity for the position: the page shows the new total.
    await page.fill('input[name=item_quantity_0]', '10');
    await Promise.all([page.waitForNavigation(), page.click('text=Auflagen neu berechnen')]);
    assert.match(page.url(), /#pdf-preview$/);
    assert.equal((await page.textContent('[data-quote-total]')).trim(), 'CHF 125.00');
    assert.equal(await page.inputValue('input[name=item_quantity_0]'), '10');
    await page.screenshot({ path: path.join(artifactsDir, 'quote-repriced.png'), fullPage: true });

    // The list knows the quote and its customer; narrow screens keep to their width.
    await page.goto(`${backend.base}/quotes?q=muster`);
    assert.equal(await page.locator('table.quote-list tbody tr').count(), 1);
    assert.match(await page.textContent('table.quote-list'), /CHF 125\.00/);
    await page.screenshot({ path: path.join(artifactsDir, 'quotes.png'), fullPage: true });
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      for (const target of ['/quotes', detailPath]) {
        await page.goto(`${backend.base}${target}`);
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
        );
        assert.ok(overflow <= 0, `${target} at ${width} px overflows by ${overflow} px`);
      }
    }
    await page.goto(`${backend.base}${detailPath}`);
    await page.screenshot({ path: path.join(artifactsDir, 'quote-detail-390.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
