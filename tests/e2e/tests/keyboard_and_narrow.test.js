// The main pages by keyboard alone, at the desktop width and on a phone of 320 px, in both
// browser languages: the first Tab lands on the skip link, shown inside the window, which
// leads to the page's main content; Tab then reaches every control of the page, its folded
// parts open, and each one shows a focus mark of at least 2 px whose colour stands 3:1
// against what surrounds it (computed from the focused element's own styles); and no page
// is wider than its window. The calculate page searched so that it hides an article with a
// quantity shows the total its form stores.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup } from '../lib/pages.js';

const KEY = 'keyboard browser test key';
const seedScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'lib',
  'seed_quote.py');
const WIDTHS = [
  { width: 1280, height: 800 },
  { width: 320, height: 640 },
];
// More Tab stops than any page here has; a walk that does not end within them fails.
const MAX_TAB_STOPS = 1500;

// Runs in the page: the focus mark of the focused element, or why it has none. The mark is
// its outline (at least 2 px, not "none"); the colour it is seen against is the element's
// own background when the outline lies inside it (a negative offset), else the first
// background that is not transparent among its ancestors (white at the top).
function focusMarkOfActiveElement() {
  const parse = (text) => {
    const match = text.match(/rgba?\(([^)]+)\)/);
    if (!match) return null;
    const parts = match[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  };
  const luminance = ({ r, g, b }) => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const backgroundOf = (start) => {
    for (let node = start; node && node.nodeType === 1; node = node.parentElement) {
      const colour = parse(getComputedStyle(node).backgroundColor);
      if (colour && colour.a > 0) return colour;
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  };
  const element = document.activeElement;
  if (!element || element === document.body) return { onBody: true };
  const style = getComputedStyle(element);
  const width = parseFloat(style.outlineWidth) || 0;
  const colour = parse(style.outlineColor);
  const inside = (parseFloat(style.outlineOffset) || 0) < 0;
  const behind = backgroundOf(inside ? element : element.parentElement);
  let contrast = 0;
  if (style.outlineStyle !== 'none' && colour && colour.a > 0) {
    const [light, dark] = [luminance(colour), luminance(behind)].sort((a, b) => b - a);
    contrast = (light + 0.05) / (dark + 0.05);
  }
  const label = `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}` +
    `${element.getAttribute('name') ? `[name=${element.getAttribute('name')}]` : ''}` +
    ` "${(element.innerText || element.value || element.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
  return { label, width, style: style.outlineStyle, contrast, stop: element.dataset.tabStop };
}

// Runs in the page: every control a user can reach by Tab (shown, not disabled, not taken
// out of the Tab order) gets a number of its own; their count.
function numberControls() {
  const selector = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';
  let count = 0;
  for (const element of document.querySelectorAll(selector)) {
    if (element.disabled || element.tabIndex < 0 || element.closest('[inert]')) continue;
    const style = getComputedStyle(element);
    if (style.visibility === 'hidden' || element.getClientRects().length === 0) continue;
    const closedDetails = element.closest('details:not([open])');
    if (closedDetails && element !== closedDetails.querySelector('summary')) continue;
    // A group of radio buttons is one Tab stop (its chosen one, else its first); the
    // arrow keys move within it.
    if (element.type === 'radio' && element.name) {
      const scope = element.form || document;
      const group = [...scope.querySelectorAll('input[type="radio"]')]
        .filter((other) => other.name === element.name && !other.disabled);
      const stop = group.find((other) => other.checked) || group[0];
      if (element !== stop) continue;
    }
    element.dataset.tabStop = String(count++);
  }
  return count;
}

// Runs in the page: every folded part open, so its controls are walked and measured too.
function openFoldedParts() {
  for (const part of document.querySelectorAll('details')) part.open = true;
}

async function unreachedControls(page, reached) {
  return page.evaluate((seen) => [...document.querySelectorAll('[data-tab-stop]')]
    .filter((element) => !seen.includes(element.dataset.tabStop))
    .map((element) => `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}` +
      ` "${(element.innerText || element.value || '').trim().slice(0, 40)}"`), reached);
}

// The page by keyboard alone, as loaded from `address`: skip link first, then every
// control with its mark, until Tab leaves the page; fails with every control that has none
// or is never reached. Loaded again, the skip link leads to the main content.
async function walkByKeyboard(page, address, what) {
  await page.goto(address);
  await page.evaluate(openFoldedParts);
  const controls = await page.evaluate(numberControls);
  await page.keyboard.press('Tab');
  const skip = await page.evaluate(() => ({
    text: document.activeElement?.textContent.trim(),
    href: document.activeElement?.getAttribute('href'),
  }));
  assert.deepEqual(skip, { text: 'Zum Inhalt springen', href: '#inhalt' }, `${what}: first Tab stop`);
  // With the focus the skip link stands whole on screen.
  const skipBox = await page.evaluate(() => {
    const box = document.activeElement.getBoundingClientRect();
    return { left: box.left, top: box.top, right: box.right, bottom: box.bottom,
      width: window.innerWidth, height: window.innerHeight };
  });
  assert.ok(skipBox.left >= 0 && skipBox.top >= 0 && skipBox.right <= skipBox.width &&
    skipBox.bottom <= skipBox.height && skipBox.right > skipBox.left,
  `${what}: the focused skip link lies outside the window (${JSON.stringify(skipBox)})`);
  const problems = [];
  const reached = new Set();
  let stops = 0;
  for (;;) {
    const mark = await page.evaluate(focusMarkOfActiveElement);
    if (mark.onBody) break;
    if (mark.stop !== undefined) reached.add(mark.stop);
    if (mark.style === 'none' || mark.width < 2 || mark.contrast < 3) {
      problems.push(`${mark.label}: ${mark.style} ${mark.width} px, ${mark.contrast.toFixed(2)}:1`);
    }
    stops += 1;
    assert.ok(stops <= MAX_TAB_STOPS, `${what}: Tab never leaves the page`);
    await page.keyboard.press('Tab');
  }
  const unreached = await unreachedControls(page, [...reached]);
  assert.deepEqual(problems, [], `${what}: controls without a visible focus mark`);
  assert.deepEqual(unreached, [], `${what}: controls Tab never reaches (${reached.size} of ${controls})`);

  // The skip link leads to the main region, and Tab goes on from there.
  await page.goto(address);
  await page.evaluate(numberControls);
  const firstInMain = await page.evaluate(
    () => document.getElementById('inhalt')?.querySelector('[data-tab-stop]')?.dataset.tabStop ?? null);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'inhalt',
    `${what}: the skip link leads to the main content`);
  if (firstInMain !== null) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.tabStop), firstInMain,
      `${what}: Tab after the skip link lands on the main content's first control`);
  }
}

async function assertNoSidewaysScrolling(page, what) {
  await page.evaluate(openFoldedParts);
  const widths = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    window: window.innerWidth,
  }));
  assert.ok(widths.scroll <= widths.window, `${what}: ${widths.scroll} px wide in ${widths.window} px`);
}

for (const locale of ['de-CH', 'en-US']) {
  test(`main pages by keyboard alone at 1280 and 320 px (${locale})`, async () => {
    const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: KEY });
    const browser = await launchBrowser({ locale });
    try {
      const page = await browser.context.newPage();
      const base = backend.base;
      await completeSetup(page, base);
      // The calculate page makes the ready-made parameters the dashboard lists.
      await page.goto(`${base}/calculate`);
      await page.goto(`${base}/customers`);
      await page.fill('#new-customer', 'Schreinerei Holzwurm GmbH');
      await page.fill('#new-customer-address', 'Werkstrasse 12\n8400 Winterthur');
      await Promise.all([page.waitForURL(`${base}/customers`), page.click('text=Kunde speichern')]);
      const customerUrl = await page.locator('table.customer-list a', { hasText: 'Holzwurm' })
        .getAttribute('href');
      const quoteId = execFileSync('/usr/bin/python3', [
        seedScript, path.join(backend.dataDir, 'data', 'zelmo.db'), KEY, 'desktop',
      ]).toString().trim();
      await page.goto(`${base}/quotes/${quoteId}`);
      await Promise.all([
        page.waitForURL(/\/invoices\/\d+$/),
        page.getByRole('button', { name: 'Rechnung erstellen' }).click(),
      ]);
      const invoiceUrl = page.url();

      const pages = [
        ['dashboard', '/dashboard'],
        ['calculate', '/calculate'],
        ['parameters', '/settings'],
        ['pdf-settings', '/settings/pdf'],
        ['customers', '/customers'],
        ['customer', customerUrl],
        ['quotes', '/quotes'],
        ['quote', `/quotes/${quoteId}`],
        ['invoices', '/invoices'],
        ['invoice', new URL(invoiceUrl).pathname],
        ['products', '/products'],
        ['categories', '/categories'],
        ['history', '/settings/history'],
        ['about', '/settings/about'],
      ];
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        for (const [name, address] of pages) {
          const what = `${name} at ${size.width} px`;
          await walkByKeyboard(page, `${base}${address}`, what);
          await page.goto(`${base}${address}`);
          await assertNoSidewaysScrolling(page, what);
          if (locale === 'de-CH') {
            await page.screenshot({
              path: path.join(artifactsDir, `keyboard-${name}-${size.width}.png`), fullPage: true,
            });
          }
        }
      }
    } finally {
      await browser.close();
      await backend.stop();
    }
  });
}

// A search that hides an article with a typed quantity: the page as served, before its
// script runs, shows the total that saving its form stores, and says the article is in it.
test('the searched calculate page shows the total its form stores', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: KEY });
  const browser = await launchBrowser({ locale: 'de-CH' });
  try {
    const page = await browser.context.newPage();
    const base = backend.base;
    await completeSetup(page, base);
    await page.goto(`${base}/products`);
    await page.fill('#new_name', 'Faltschachtel');
    await Promise.all([
      page.waitForURL(/\/settings\/products\/\d+$/),
      page.click('text=Artikel erstellen'),
    ]);
    const articleId = page.url().match(/(\d+)$/)[1];
    await page.fill('input[name=tier_min_quantity_1]', '10');
    await page.fill('input[name=tier_unit_price_1]', '64.83');
    await Promise.all([
      page.waitForNavigation(),
      page.click('text=Mengenstaffeln speichern'),
    ]);
    const query = `q=zzz&product_quantity_${articleId}=10`;

    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      // As served: the script that re-prices the page is kept from running.
      await page.route('**/static/js/calculate.js', (route) => route.abort());
      await page.goto(`${base}/calculate?${query}`);
      assert.equal((await page.textContent('#calc-total-head')).trim(), 'CHF 648.30');
      assert.equal((await page.textContent('#calc-total')).trim(), 'CHF 648.30');
      assert.match(await page.textContent('#calc-hidden-articles'), /1 ausgeblendeter Artikel/);
      await page.unroute('**/static/js/calculate.js');
      await page.goto(`${base}/calculate?${query}`);
      await page.waitForFunction(() => document.querySelector('#calc-total-head')?.textContent.includes('648.30'));
      await assertNoSidewaysScrolling(page, `searched calculate page at ${size.width} px`);
      await page.screenshot({
        path: path.join(artifactsDir, `keyboard-calculate-hidden-${size.width}.png`), fullPage: true,
      });
    }
    await page.fill('#calc-customer', 'Muster Verpackungen AG');
    await Promise.all([
      page.waitForURL(/\/quotes\/\d+$/),
      page.getByRole('button', { name: 'Offerte erstellen' }).click(),
    ]);
    assert.match(await page.textContent('.quote-total'), /CHF 648\.30/);
  } finally {
    await browser.close();
    await backend.stop();
  }
});
