import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup, postForm } from '../lib/pages.js';
import { solidPng } from '../lib/png.js';

async function noHorizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

// A plain red PNG, so the logo can be found on the rendered page.
const redPng = (width, height) => solidPng(width, height, [220, 0, 0]);

// The PDF of page 1 rendered small as PPM; the left edge of its red pixels in mm.
function redLeftEdgeMm(pdfBytes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'zelmo-pdf-e2e-'));
  try {
    writeFileSync(path.join(dir, 'doc.pdf'), pdfBytes);
    execFileSync('pdftoppm', ['-r', '36', '-f', '1', '-singlefile', path.join(dir, 'doc.pdf'), path.join(dir, 'page')]);
    const ppm = readFileSync(path.join(dir, 'page.ppm'));
    const header = ppm.toString('latin1', 0, 40).split(/\s+/);
    const [width, height] = [Number(header[1]), Number(header[2])];
    const offset = ppm.indexOf(0x0a, ppm.indexOf(0x0a, ppm.indexOf(0x0a) + 1) + 1) + 1;
    let left = Infinity;
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const i = offset + (y * width + x) * 3;
        if (ppm[i] > 180 && ppm[i + 1] < 60 && ppm[i + 2] < 60) left = Math.min(left, x);
      }
    }
    return (left / width) * 210;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function pdfText(pdfBytes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'zelmo-pdf-e2e-'));
  try {
    writeFileSync(path.join(dir, 'doc.pdf'), pdfBytes);
    return execFileSync('pdftotext', ['-layout', path.join(dir, 'doc.pdf'), '-'], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the logo block moved on the settings page moves the logo in the quote PDF', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await completeSetup(page, backend.base);

    // An article and a quote of 500 pieces of it.
    await page.goto(`${backend.base}/products`);
    await postForm(page, '/settings/products', { name: 'Flyer A5', unit_label: 'Stück' });
    const articleId = new URL(page.url()).pathname.split('/').pop();
    assert.match(articleId, /^\d+$/);
    await postForm(page, '/quotes', {
      customer: 'Bäckerei Sonnenschein',
      title: 'Flyer',
      [`product_quantity_${articleId}`]: '500',
    });
    const quotePath = new URL(page.url()).pathname;
    assert.match(quotePath, /^\/quotes\/\d+$/);

    // The logo, uploaded on the settings page.
    await page.goto(`${backend.base}/settings/pdf?document_type=quote`);
    const logoFile = path.join(mkdtempSync(path.join(tmpdir(), 'zelmo-logo-')), 'logo.png');
    writeFileSync(logoFile, redPng(120, 40));
    await page.setInputFiles('#logo_file', logoFile);
    await Promise.all([
      page.waitForURL(`${backend.base}/settings/pdf?document_type=quote`),
      page.click('form#pdf-settings-form button[type=submit]'),
    ]);
    const before = redLeftEdgeMm(await (await page.request.get(`${backend.base}${quotePath}/pdf`)).body());
    // The built-in layout places the logo where logo_position says: top right.
    assert.ok(before > 105, `logo at ${before} mm before the move`);

    // Drag the logo block to the right on the drawn page and save.
    const logoX = page.locator('tr[data-block="logo"] input[data-field="x"]');
    const block = page.locator('.layout-block[data-block="logo"]');
    await page.locator('#layout-page').scrollIntoViewIfNeeded();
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

    const after = redLeftEdgeMm(await (await page.request.get(`${backend.base}${quotePath}/pdf`)).body());
    assert.ok(Math.abs(after - stored) < 3, `logo at ${after} mm, layout says ${stored} mm`);

    // The quantity unit of the position, set in the quote's PDF panel, is printed.
    await page.goto(`${backend.base}${quotePath}`);
    const unit = page.locator('#pdf-components input[name^="pdf_quantity_unit_"]').first();
    await unit.fill('Ex.');
    await Promise.all([page.waitForNavigation(), page.click('#pdf-components button[type=submit]')]);
    assert.match(page.url(), /#pdf-components$/);
    assert.equal(await page.locator('#pdf-components input[name^="pdf_quantity_unit_"]').first().inputValue(), 'Ex.');
    await page.screenshot({ path: path.join(artifactsDir, 'quote-pdf-panel.png'), fullPage: true });
    const text = pdfText(await (await page.request.get(`${backend.base}${quotePath}/pdf`)).body());
    assert.match(text, /500 Ex\./);

    await page.setViewportSize({ width: 390, height: 844 });
    for (const target of ['/settings/pdf?document_type=invoice', quotePath]) {
      await page.goto(`${backend.base}${target}`);
      assert.ok(await noHorizontalOverflow(page), `${target} is wider than a phone`);
    }
    await page.goto(`${backend.base}/settings/pdf?document_type=invoice`);
    await page.screenshot({ path: path.join(artifactsDir, 'pdf-settings-phone.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
