// A new desktop user from the first-run setup to the paid invoice, through the pages alone:
// after the first address every step is a click on a link or a button, as a user works.
// Then a crawl from the dashboard over every link and GET form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { solidPng } from '../lib/png.js';

let backend;
let browser;

before(async () => {
  backend = await startBackend({ ZELMO_MODE: 'desktop' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
});

// A small blue PNG for the logo upload.
const logoPng = () => solidPng(60, 24, [29, 92, 140]);

// Clicks and waits for the page it leads to: its load, since a form may post back to the
// address it stands on.
async function clickTo(page, locator, url) {
  await Promise.all([page.waitForEvent('load'), page.locator(locator).first().click()]);
  await page.waitForURL(url);
}

async function noOverflow(page, name) {
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
  assert.ok(overflow <= 0, `${name} is ${overflow} px wider than the window`);
}

// Every element of the selector lies inside the window's width: nothing to scroll to.
async function inView(page, selector, name) {
  const width = page.viewportSize().width;
  const boxes = await page.locator(selector).evaluateAll((elements) =>
    elements.map((element) => {
      const box = element.getBoundingClientRect();
      return { text: element.textContent.trim(), left: box.left, right: box.right };
    }),
  );
  assert.ok(boxes.length > 0, `${name}: nothing matches ${selector}`);
  for (const box of boxes) {
    assert.ok(box.left >= 0 && box.right <= width,
      `${name}: "${box.text}" spans ${box.left} to ${box.right} px in a ${width} px window`);
  }
}

async function shot(page, name, width) {
  await noOverflow(page, `${name} at ${width} px`);
  await page.screenshot({ path: path.join(artifactsDir, `path-${name}-${width}.png`), fullPage: true });
}

async function style(page, selector, property) {
  return page.locator(selector).first().evaluate(
    (element, name) => getComputedStyle(element).getPropertyValue(name),
    property,
  );
}

async function expectText(page, selector, text) {
  await page
    .waitForFunction(
      ([sel, expected]) => document.querySelector(sel)?.textContent.trim() === expected,
      [selector, text],
      { timeout: 10000 },
    )
    .catch(async () => {
      const actual = await page.locator(selector).first().textContent().catch(() => '(none)');
      assert.fail(`${selector}: expected "${text}", found "${actual}"`);
    });
}

// The whole path at one window width; `first` also runs the setup and the settings.
async function walkThePath(width, first) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: width > 500 ? 800 : 844 });
  page.on('dialog', (dialog) => dialog.dismiss());
  const base = backend.base;
  const wide = width > 500;
  const suffix = wide ? '' : ' (Telefon)';
  try {
    await page.goto(`${base}/dashboard`);
    if (first) {
      assert.equal(new URL(page.url()).pathname, '/setup');
      await page.fill('#company_name', 'Muster Holzbau AG');
      await page.fill('#street', 'Werkstrasse 5');
      await page.fill('#postal_code', '8000');
      await page.fill('#city', 'Zürich');
      await clickTo(page, 'button[type=submit]', `${base}/dashboard`);
    }
    await shot(page, 'dashboard', width);

    // The main navigation leads into the settings, the settings menu to the PDF settings.
    await clickTo(page, '.main-nav a[href="/settings"]', `${base}/settings`);
    await clickTo(page, '.settings-nav a[href="/settings/pdf"]', `${base}/settings/pdf`);
    if (first) {
      await page.fill('#f-bank_iban', 'CH93 0076 2011 6238 5295 7');
      await page.setInputFiles('#logo_file', { name: 'logo.png', mimeType: 'image/png', buffer: logoPng() });
      await clickTo(page, 'form#pdf-settings-form button[type=submit]', /\/settings\/pdf/);
      assert.equal(await page.inputValue('#f-bank_iban'), 'CH93 0076 2011 6238 5295 7');
      assert.equal(await page.locator('img.logo-preview').count(), 1);
    }
    await shot(page, 'pdf-settings', width);

    // A parameter priced per hour, and an article with a tier price.
    await clickTo(page, '.settings-nav a[href="/settings"]', `${base}/settings`);
    if (wide) {
      // The colour choice shows round swatches, not bare radio buttons.
      assert.equal(await style(page, '.color-choice .swatch', 'border-radius'), '50%');
      assert.notEqual(await style(page, '.color-choice .swatch', 'width'), '0px');
      const radio = await page.locator('.color-choice input').first().boundingBox();
      assert.ok(radio.width < 30, `the colour's radio button is ${radio.width} px wide`);
    }
    await page.fill('#new-name', `Satzarbeit${suffix}`);
    await page.selectOption('#new-type', 'Arbeitszeit');
    await page.fill('#new-unit', 'Stunden');
    await page.fill('#new-first-x', '1');
    await page.fill('#new-first-y', '80');
    await clickTo(page, 'form[action="/settings/parameters"] button[type=submit]', /\/settings\/parameters\/\d+$/);
    const parameterId = new URL(page.url()).pathname.split('/').pop();
    await shot(page, 'parameter', width);

    await clickTo(page, '.settings-nav a[href="/products"]', `${base}/products`);
    await page.fill('#new_name', `Visitenkarten${suffix}`);
    await page.fill('#new_item_number', wide ? 'VK-100' : 'VK-390');
    await clickTo(page, 'text=Artikel erstellen', /\/settings\/products\/\d+$/);
    const articleUrl = page.url();
    const articleId = new URL(articleUrl).pathname.split('/').pop();
    await page.fill('input[name=tier_min_quantity_1]', '1');
    await page.fill('input[name=tier_unit_price_1]', '0.80');
    await clickTo(page, 'text=Mengenstaffeln speichern', articleUrl);
    await shot(page, 'article', width);

    // The calculate page prices both live.
    await clickTo(page, '.main-nav a[href="/calculate"]', `${base}/calculate`);
    await page.fill(`input[name=quantity_${parameterId}]`, '2');
    await expectText(page, `[data-parameter-total="${parameterId}"]`, 'CHF 160.00');
    await page.fill(`input[name=product_quantity_${articleId}]`, '100');
    await expectText(page, `[data-product-total="${articleId}"]`, 'CHF 80.00');
    await expectText(page, '#calc-total strong', 'CHF 240.00');
    if (wide) {
      // What the stylesheet gives above phone width: card frames, coloured parameter
      // cards, the summary as rows of name and amount.
      assert.equal(await style(page, 'section.card', 'border-top-width'), '1px');
      assert.equal(await style(page, 'section.card', 'border-top-style'), 'solid');
      assert.equal(await style(page, '.calc-parameter', 'border-left-width'), '4px');
      assert.equal(await style(page, '.calc-lines li', 'display'), 'flex');
      assert.equal(await style(page, '.calc-lines li', 'justify-content'), 'space-between');
      assert.equal(await style(page, '.calc-sums', 'display'), 'grid');
      const line = page.locator('.calc-lines li').first();
      const [name, amount] = await Promise.all([
        line.locator(':scope > *').first().boundingBox(),
        line.locator(':scope > *').last().boundingBox(),
      ]);
      assert.ok(amount.x - (name.x + name.width) > 20, `summary row runs together: ${JSON.stringify([name, amount])}`);
    }
    await page.fill('#calculate-form input[name=customer]', `Druckerei Beispiel${suffix}`);
    await shot(page, 'calculate', width);
    await clickTo(page, '#calculate-form button[type=submit]:has-text("Offerte erstellen")', /\/quotes\/\d+$/);
    const quoteUrl = page.url();

    // Quote → work order → back to the quote → delivery note → invoice.
    assert.match(await page.textContent('.quote-facts'), /Total exkl\. MWST\s*CHF 240\.00/);
    if (wide) {
      assert.equal(await style(page, '.visually-hidden', 'position'), 'absolute');
      assert.equal(await style(page, '.visually-hidden', 'width'), '1px');
    }
    await inView(page, '.items-table th, .items-table td', 'the positions');
    await shot(page, 'quote', width);
    await clickTo(page, 'button:has-text("Zavovez erstellen")', /\/work-orders\/\d+$/);
    await inView(page, '.items-table th, .items-table td', 'the positions');
    await shot(page, 'work-order', width);
    await clickTo(page, `a[href="${new URL(quoteUrl).pathname}"]`, quoteUrl);
    assert.equal(await page.locator('button:has-text("Zavovez erstellen")').count(), 0);
    assert.match(await page.textContent('.quote-follow-up'), /Zavovez AUF-\d{4}-\d{4} öffnen/);
    await clickTo(page, 'button:has-text("Lieferschein erstellen")', /\/delivery-notes\/\d+$/);
    await inView(page, '.items-table th, .items-table td', 'the positions');
    await shot(page, 'delivery-note', width);
    await clickTo(page, 'button:has-text("Rechnung erstellen")', /\/invoices\/\d+$/);
    const invoiceUrl = page.url();
    const status = page.locator('[data-testid=invoice-status]');
    assert.equal(await status.textContent(), 'Entwurf');
    assert.equal(await page.textContent('[data-testid=invoice-payable]'), 'CHF 259.44');
    // No remaining-amount invoice before a payment: its route would refuse it.
    assert.equal(await page.locator('button:has-text("Restbetragsrechnung erstellen")').count(), 0);

    // Two payments, then the rest on a new invoice.
    await page.fill('#payment-amount', '100');
    await page.fill('#payment-note', 'Anzahlung');
    await clickTo(page, 'button:has-text("Zahlung erfassen")', invoiceUrl);
    assert.equal(await status.textContent(), 'Teilbezahlt');
    await page.fill('#payment-amount', '50,00');
    await clickTo(page, 'button:has-text("Zahlung erfassen")', invoiceUrl);
    assert.equal(await page.textContent('[data-testid=invoice-paid]'), 'CHF 150.00');
    assert.equal(await page.textContent('[data-testid=invoice-outstanding]'), 'CHF 109.44');
    assert.equal(await page.locator('table tbody tr:has-text("Anzahlung")').count(), 1);
    await inView(page, '.payments-table td, .payments-table button', 'the payments');
    await inView(page, '.items-table th, .items-table td', 'the positions');
    await shot(page, 'invoice-paid-in-part', width);

    // A delete asks first; dismissed, the payment stays.
    await page.locator('form[action$="/payments/1/delete"] button').click();
    await page.waitForTimeout(300);
    assert.equal(page.url(), invoiceUrl);
    assert.equal(await page.textContent('[data-testid=invoice-paid]'), 'CHF 150.00');

    await clickTo(page, 'button:has-text("Restbetragsrechnung erstellen")', /\/invoices\/\d+$/);
    assert.notEqual(page.url(), invoiceUrl);
    assert.equal(await page.textContent('[data-testid=invoice-payable]'), 'CHF 109.44');
    await shot(page, 'remaining-invoice', width);

    // The PDF opens from its button.
    const [response] = await Promise.all([
      browser.context.waitForEvent('response', (r) => r.url().endsWith('/pdf')),
      page.locator('a:has-text("PDF anzeigen")').click(),
    ]);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'application/pdf');
    await clickTo(page, 'a:has-text("RE-")', invoiceUrl);
    assert.equal(await status.textContent(), 'Restbetrag übertragen');
  } finally {
    await page.close();
  }
}

test('a new user reaches the paid invoice through the pages at 1280 px', async () => {
  await walkThePath(1280, true);
});

test('the same path works at phone width (390 px)', async () => {
  await walkThePath(390, false);
});

test('document, customer and settings pages stay inside the window at 390 and 1024 px', async () => {
  const page = await browser.context.newPage();
  // What the path above made: the first of each document and customer.
  const pages = [
    ['/quotes/1', '.items-table th, .items-table td'],
    ['/work-orders/1', '.items-table th, .items-table td'],
    ['/delivery-notes/1', '.items-table th, .items-table td'],
    ['/invoices/1', '.items-table th, .items-table td, .payments-table td, .payments-table button'],
    ['/customers/1', '.customer-documents th, .customer-documents td'],
    ['/quotes'], ['/work-orders'], ['/delivery-notes'], ['/invoices'], ['/customers'],
    ['/settings'], ['/products'], ['/categories'], ['/descriptions'], ['/settings/subparameters'],
    ['/settings/pdf'], ['/document-presets'], ['/settings/history'], ['/settings/backups'],
    ['/settings/about'],
  ];
  try {
    for (const width of [390, 1024]) {
      await page.setViewportSize({ width, height: width > 500 ? 720 : 844 });
      for (const [target, cells] of pages) {
        const response = await page.goto(`${backend.base}${target}`);
        assert.equal(response.status(), 200, target);
        await noOverflow(page, `${target} at ${width} px`);
        if (cells) await inView(page, cells, `${target} at ${width} px`);
      }
      await page.goto(`${backend.base}/customers/1`);
      await page.screenshot({ path: path.join(artifactsDir, `pages-customer-${width}.png`), fullPage: true });
    }
  } finally {
    await page.close();
  }
});

test('from the dashboard every link and GET form answers and every settings page is reached', async () => {
  const base = backend.base;
  const page = await browser.context.newPage();
  const seen = new Set();
  const failures = [];
  const queue = ['/dashboard'];
  // Links that act instead of showing a page: the about page's folder openers.
  const acts = (pathname) => pathname.startsWith('/settings/about/open/');
  try {
    while (queue.length > 0 && seen.size < 400) {
      const target = queue.shift();
      if (seen.has(target)) continue;
      seen.add(target);
      const response = await page.request.get(`${base}${target}`);
      if (response.status() !== 200) {
        failures.push(`${target}: ${response.status()}`);
        continue;
      }
      if (!(response.headers()['content-type'] || '').startsWith('text/html')) continue;
      const found = await page.evaluate((html) => {
        const document = new DOMParser().parseFromString(html, 'text/html');
        const out = [];
        for (const a of document.querySelectorAll('a[href]')) out.push(a.getAttribute('href'));
        for (const form of document.querySelectorAll('form')) {
          if ((form.getAttribute('method') || 'get').toLowerCase() !== 'get') continue;
          const params = new URLSearchParams();
          for (const field of form.elements) {
            if (!field.name || field.disabled) continue;
            if ((field.type === 'checkbox' || field.type === 'radio') && !field.checked) continue;
            params.append(field.name, field.value);
          }
          const query = params.toString();
          out.push((form.getAttribute('action') || '') + (query ? `?${query}` : ''));
        }
        return out;
      }, await response.text());
      for (const href of found) {
        const url = new URL(href, `${base}${target}`);
        if (url.origin !== base || acts(url.pathname)) continue;
        const next = url.pathname + url.search;
        if (!seen.has(next)) queue.push(next);
      }
    }
    assert.deepEqual(failures, []);
    const reached = [...seen].map((p) => p.split('?')[0]);
    for (const settingsPage of [
      '/settings', '/products', '/categories', '/descriptions', '/settings/subparameters',
      '/settings/pdf', '/document-presets', '/settings/history', '/settings/backups', '/settings/about',
    ]) {
      assert.ok(reached.includes(settingsPage), `${settingsPage} is not reached from the dashboard`);
    }
    assert.ok(seen.size > 60, `only ${seen.size} pages reached`);
  } finally {
    await page.close();
  }
});
