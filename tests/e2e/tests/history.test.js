// The history page: entries written by catalogue imports, a restore and its reverse entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

function catalogue(price) {
  return JSON.stringify({
    format: 'zelmo_zavovez_catalog',
    categories: [{ name: 'Holz', subcategories: ['Platte'] }],
    parameters: [{ name: 'Brett Eiche', category: 'Holz', type: 'Platte', points: [{ x: 1, y: price, note: '' }] }],
    products: [{ name: 'Regal «Bern»', parameter_links: [{ parameter_name: 'Brett Eiche' }] }],
  });
}

// Posts a file from inside the page, as the settings page's import form does.
async function importFile(page, text) {
  return page.evaluate(async (body) => {
    const form = new FormData();
    form.append('import_file', new Blob([body], { type: 'application/json' }), 'katalog.json');
    const res = await fetch('/settings/import', { method: 'POST', body: form, redirect: 'manual' });
    return res.type === 'opaqueredirect' ? 303 : res.status;
  }, text);
}

async function exportedPrices(page) {
  return page.evaluate(async () => {
    const file = await (await fetch('/settings/export')).json();
    return file.parameters.map((p) => p.points.map((point) => point.y));
  });
}

async function noHorizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}

test('an entry is restored from the history page and the restore can be undone', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/settings/history`);
    assert.equal(await page.textContent('h1'), 'Verlauf');
    assert.ok(await page.getByText('Noch keine Einträge im Verlauf.').isVisible());

    assert.equal(await importFile(page, catalogue(10)), 303);
    assert.equal(await importFile(page, catalogue(12.5)), 303);
    assert.deepEqual(await exportedPrices(page), [[12.5]]);

    await page.goto(`${backend.base}/settings/history`);
    const rows = page.locator('.history-table tbody tr');
    assert.equal(await rows.count(), 2);
    assert.match(await rows.nth(0).textContent(), /Vor Katalog-Import/);
    assert.match(await rows.nth(0).textContent(), /Import/);
    await page.screenshot({ path: path.join(artifactsDir, 'history-1280.png'), fullPage: true });
    assert.ok(await noHorizontalOverflow(page));

    // The newer entry holds the catalogue with the price 10.
    await Promise.all([
      page.waitForURL(`${backend.base}/settings/history?restored_area=catalog`),
      rows.nth(0).locator('button', { hasText: 'Diesen Stand wiederherstellen' }).click(),
    ]);
    assert.match(await page.textContent('p.notice[role=status]'), /Wiederhergestellt: Katalog\./);
    assert.deepEqual(await exportedPrices(page), [[10]]);
    assert.equal(await rows.count(), 3);
    assert.match(await rows.nth(0).textContent(), /Vor Katalog zurücksetzen auf \d\d\.\d\d\.\d{4} \d\d:\d\d/);
    assert.match(await rows.nth(0).textContent(), /Wiederherstellung/);
    await page.screenshot({ path: path.join(artifactsDir, 'history-restored-1280.png'), fullPage: true });

    // Restoring the reverse entry brings back what the restore replaced.
    await Promise.all([
      page.waitForURL(`${backend.base}/settings/history?restored_area=catalog`),
      rows.nth(0).locator('button', { hasText: 'Diesen Stand wiederherstellen' }).click(),
    ]);
    assert.deepEqual(await exportedPrices(page), [[12.5]]);

    await page.fill('#history-q', 'wiederherstellung');
    await Promise.all([page.waitForURL(/q=wiederherstellung/), page.press('#history-q', 'Enter')]);
    assert.equal(await rows.count(), 2);

    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${backend.base}/settings/history?restored_area=catalog`);
    await page.screenshot({ path: path.join(artifactsDir, 'history-390.png'), fullPage: true });
    assert.ok(await noHorizontalOverflow(page), 'the page is wider than the phone screen');
  } finally {
    await browser.close();
    await backend.stop();
  }
});
