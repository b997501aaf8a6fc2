import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

async function overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

async function addPoint(page, base, parameterPath, x, y) {
  await page.fill('#add-x', String(x));
  await page.fill('#add-y', String(y));
  await Promise.all([
    page.waitForURL(`${base}${parameterPath}`),
    page.click('form.add-point button[type=submit]'),
  ]);
}

test('a parameter with three points shows its curve, on a wide and a phone screen', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/settings`);
    // The four calculation aids are there from the first visit.
    assert.equal(await page.locator('table.parameter-list tbody tr').count(), 4);
    await page.fill('#new-name', 'Sperrholzplatte');
    await page.fill('#new-category', 'Holz');
    await page.fill('#new-unit', 'm²');
    await Promise.all([
      page.waitForURL(/\/settings\/parameters\/\d+$/),
      page.click('form[action="/settings/parameters"] button[type=submit]'),
    ]);
    const parameterPath = new URL(page.url()).pathname;
    assert.equal(await page.locator('path.curve-chart__curve').count(), 0);

    await addPoint(page, backend.base, parameterPath, 1, 40);
    await addPoint(page, backend.base, parameterPath, 10, 250);
    await addPoint(page, backend.base, parameterPath, 50, 900);
    await page.fill('#preview-x', '25');
    await Promise.all([
      page.waitForURL(`${backend.base}${parameterPath}?preview_x=25`),
      page.click('form.preview-form button[type=submit]'),
    ]);

    assert.equal(await page.locator('table.points tbody tr').count(), 3);
    assert.equal(await page.locator('.curve-chart__points circle').count(), 3);
    assert.equal(await page.locator('.curve-chart__preview circle').count(), 1);
    const d = await page.getAttribute('path.curve-chart__curve', 'd');
    assert.ok(d && d.startsWith('M') && d.split('L').length > 100, `curve path: ${d}`);
    // The curve is drawn: it has a visible size inside the chart.
    const box = await page.locator('path.curve-chart__curve').boundingBox();
    assert.ok(box.width > 300 && box.height > 100, JSON.stringify(box));
    // Linear between (10, 250) and (50, 900) at 25: 493.75.
    assert.match(await page.textContent('.preview-result'), /Kurvenwert 493\.75/);
    await page.screenshot({ path: path.join(artifactsDir, 'parameter-curve.png'), fullPage: true });

    const pages = [parameterPath + '?preview_x=25', '/settings', '/settings/subparameters', '/descriptions'];
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      for (const target of pages) {
        await page.goto(`${backend.base}${target}`);
        assert.ok((await overflow(page)) <= 0, `${target} overflows at ${width} px`);
      }
    }
    await page.goto(`${backend.base}${parameterPath}?preview_x=25`);
    const chart = await page.locator('svg.curve-chart').boundingBox();
    assert.ok(chart.width <= 390 && chart.width > 250, JSON.stringify(chart));
    await page.screenshot({ path: path.join(artifactsDir, 'parameter-curve-phone.png'), fullPage: true });
    await page.goto(`${backend.base}/settings`);
    await page.screenshot({ path: path.join(artifactsDir, 'settings-phone.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
