import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

async function completeSetup(page, base) {
  await page.goto(`${base}/setup`);
  await page.fill('#company_name', 'Muster Druck AG');
  await Promise.all([page.waitForURL(`${base}/dashboard`), page.click('button[type=submit]')]);
}

async function noHorizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

test('the logo block moves on the layout editor and the position is stored', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await completeSetup(page, backend.base);
    await page.goto(`${backend.base}/settings/pdf?document_type=quote`);
    const logoX = page.locator('tr[data-block="logo"] input[data-field="x"]');
    assert.equal(Number(await logoX.inputValue()), 18);

    // Drag the logo block to the right on the drawn page.
    const block = page.locator('.layout-block[data-block="logo"]');
    const box = await block.boundingBox();
    const pageBox = await page.locator('#layout-page').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 5 + pageBox.width * 0.5, box.y + 5, { steps: 8 });
    await page.mouse.up();
    const moved = Number(await logoX.inputValue());
    assert.ok(moved > 100 && moved <= 176, `logo x after the drag: ${moved}`);
    await page.screenshot({ path: path.join(artifactsDir, 'pdf-settings-layout.png'), fullPage: true });

    await Promise.all([
      page.waitForURL(`${backend.base}/settings/pdf?document_type=quote`),
      page.click('form#pdf-settings-form button[type=submit]'),
    ]);
    const stored = Number(await page.locator('tr[data-block="logo"] input[data-field="x"]').inputValue());
    assert.ok(Math.abs(stored - moved) < 0.11, `stored ${stored}, moved ${moved}`);
    assert.ok(await noHorizontalOverflow(page));

    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${backend.base}/settings/pdf?document_type=invoice`);
    assert.ok(await noHorizontalOverflow(page), 'the page is wider than a phone');
    await page.screenshot({ path: path.join(artifactsDir, 'pdf-settings-phone.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
