import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const WIDTHS = [1280, 390];

// Screenshots the page at both widths and checks that nothing is wider than the window.
async function checkWidths(page, name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
    );
    assert.ok(overflow <= 0, `${name} at ${width}px is ${overflow}px too wide`);
    await page.screenshot({ path: path.join(artifactsDir, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('an article gets two tier prices on its page', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const base = backend.base;
    await page.goto(`${base}/products`);
    await page.fill('#new_name', 'Visitenkarten');
    await page.fill('#new_item_number', 'VK-100');
    await Promise.all([
      page.waitForURL(/\/settings\/products\/\d+$/),
      page.click('text=Artikel erstellen'),
    ]);
    const articleUrl = page.url();
    assert.equal(await page.textContent('h1'), 'Visitenkarten');

    await page.fill('input[name=tier_min_quantity_1]', '1');
    await page.fill('input[name=tier_unit_price_1]', '0.80');
    await page.fill('input[name=tier_min_quantity_2]', '500');
    await page.fill('input[name=tier_unit_price_2]', '0.35');
    await Promise.all([
      page.waitForNavigation({ url: articleUrl }),
      page.click('text=Mengenstaffeln speichern'),
    ]);
    assert.equal(await page.inputValue('input[name=tier_min_quantity_1]'), '1');
    assert.equal(await page.inputValue('input[name=tier_unit_price_1]'), '0.8');
    assert.equal(await page.inputValue('input[name=tier_min_quantity_2]'), '500');
    assert.equal(await page.inputValue('input[name=tier_unit_price_2]'), '0.35');
    assert.equal(await page.inputValue('input[name=tier_min_quantity_3]'), '');
    assert.match(await page.textContent('.price-preview'), /0\.80/);
    await checkWidths(page, 'article-detail');

    await page.goto(`${base}/products?q=vk-1`);
    assert.equal(await page.locator('table.article-table tbody tr').count(), 1);
    assert.match(await page.textContent('table.article-table'), /Visitenkarten/);
    await checkWidths(page, 'products');
  } finally {
    await browser.close();
    await backend.stop();
  }
});

test('a category is created, renamed and deleted on the categories page', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    page.on('dialog', (dialog) => dialog.accept());
    const base = backend.base;
    await page.goto(`${base}/categories`);
    await page.fill('#new_category_name', 'Druck');
    await Promise.all([
      page.waitForURL(/category_status=category_created/),
      page.click('text=Kategorie erstellen'),
    ]);
    assert.equal(await page.textContent('p.notice[role=status]'), 'Die Kategorie wurde erstellt.');
    const group = (name) => page.locator('section.category-group', { has: page.locator("h2", { hasText: new RegExp(`^\\s*${name}\\s*$`) }) });
    assert.equal(await group('Druck').count(), 1);
    await checkWidths(page, 'categories');

    await group('Druck').locator('input[name=new_category]').fill('Drucksachen');
    await Promise.all([
      page.waitForURL(/category_status=category_renamed&category=Drucksachen/),
      group('Druck').locator('button:has-text("Umbenennen")').first().click(),
    ]);
    assert.equal(await page.textContent('p.notice[role=status]'), 'Die Kategorie wurde umbenannt.');
    assert.equal(await group('Drucksachen').count(), 1);

    await Promise.all([
      page.waitForURL(`${base}/categories`),
      group('Drucksachen').locator('button:has-text("Kategorie löschen")').click(),
    ]);
    assert.equal(await group('Drucksachen').count(), 0);
    assert.equal(await group('Allgemein').count(), 1);
    await checkWidths(page, 'categories-after-delete');
  } finally {
    await browser.close();
    await backend.stop();
  }
});
