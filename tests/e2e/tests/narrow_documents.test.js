// The document pages (quote, work order, delivery note, invoice), the PDF settings, the
// parameter page and the calculate page with every folded part open: at 320 px none is
// wider than the window, and every control Tab reaches is shown whole inside the window
// and inside each box around it that scrolls or clips; from 320 to 1280 px no two labels
// run into each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup, postForm } from '../lib/pages.js';

const KEY = 'narrow documents browser test key';
const seedScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'lib',
  'seed_quote.py');
// More Tab stops than any page here has.
const MAX_TAB_STOPS = 600;

// Runs in the page: opens every folded part; how many there are.
function openFoldedParts() {
  const parts = document.querySelectorAll('details');
  for (const part of parts) part.open = true;
  return parts.length;
}

function describe(element) {
  return `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}` +
    `${element.getAttribute('name') ? `[name=${element.getAttribute('name')}]` : ''}` +
    ` "${(element.innerText || element.value || element.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
}

// Runs in the page: where the focused element sticks out of the window or of a box
// around it that scrolls or clips its content (its inner area, without scroll bars).
function focusedElementOutside(describeSource) {
  const describeElement = new Function(`return (${describeSource})`)();
  const element = document.activeElement;
  if (!element || element === document.body) return { onBody: true };
  const box = element.getBoundingClientRect();
  const label = describeElement(element);
  const faults = [];
  const within = (outer, what) => {
    const shown = Math.max(0, Math.min(box.right, outer.right) - Math.max(box.left, outer.left)) *
      Math.max(0, Math.min(box.bottom, outer.bottom) - Math.max(box.top, outer.top));
    const area = Math.max(1, box.width * box.height);
    if (box.left < outer.left - 0.5 || box.right > outer.right + 0.5 ||
        box.top < outer.top - 0.5 || box.bottom > outer.bottom + 0.5) {
      faults.push(`${label}: ${Math.round((100 * shown) / area)} % shown in ${what}`);
    }
  };
  within({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }, 'the window');
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (!/auto|scroll|hidden|clip/.test(`${style.overflowX} ${style.overflowY}`)) continue;
    const outer = node.getBoundingClientRect();
    const left = outer.left + node.clientLeft;
    const top = outer.top + node.clientTop;
    within({ left, top, right: left + node.clientWidth, bottom: top + node.clientHeight },
      `its box ${describeElement(node).slice(0, 40)}`);
  }
  return { label, faults };
}

// Runs in the page: pairs of labels (label, legend, summary, th, dt) whose texts overlap,
// measured on the texts' own line boxes, so a text running out of its label counts.
function overlappingLabels() {
  // Text only screen readers see (a 1 px box that clips it) is no label on screen.
  const clipped = (start, label) => {
    for (let node = start; node && node !== label.parentElement; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.clipPath !== 'none' || (style.overflow === 'hidden' && node.clientWidth <= 1)) return true;
    }
    return false;
  };
  const rectsOf = (element) => {
    const rects = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT, {
      acceptNode: (node) => (node.parentElement.closest('select, textarea, button, datalist, option') ||
        !node.textContent.trim() || clipped(node.parentElement, element)
        ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) if (rect.width > 0 && rect.height > 0) rects.push(rect);
    }
    return rects;
  };
  const labels = [...document.querySelectorAll('label, legend, summary, th, dt')]
    .filter((element) => element.getClientRects().length > 0)
    .map((element) => ({ element, rects: rectsOf(element) }));
  const found = [];
  for (let i = 0; i < labels.length; i += 1) {
    for (let j = i + 1; j < labels.length; j += 1) {
      const [a, b] = [labels[i], labels[j]];
      if (a.element.contains(b.element) || b.element.contains(a.element)) continue;
      const meet = a.rects.some((r) => b.rects.some((s) =>
        Math.min(r.right, s.right) - Math.max(r.left, s.left) > 1 &&
        Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top) > 1));
      if (meet) found.push(`"${a.element.textContent.trim().slice(0, 30)}" / "${b.element.textContent.trim().slice(0, 30)}"`);
    }
  }
  return found;
}

// Every control of the page by Tab, from the top: the faults of each focused one.
async function walkShownWhole(page, what) {
  const problems = [];
  let stops = 0;
  await page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  for (;;) {
    await page.keyboard.press('Tab');
    const result = await page.evaluate(focusedElementOutside, describe.toString());
    if (result.onBody) break;
    problems.push(...result.faults);
    stops += 1;
    assert.ok(stops <= MAX_TAB_STOPS, `${what}: Tab never leaves the page`);
  }
  assert.ok(stops > 5, `${what}: only ${stops} Tab stops`);
  return problems.map((problem) => `${what}: ${problem}`);
}

test('document pages, PDF settings and parameter page reflow with their folded parts open', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: KEY });
  const browser = await launchBrowser({ locale: 'de-CH' });
  try {
    const page = await browser.context.newPage();
    const base = backend.base;
    await completeSetup(page, base);
    // The calculate page makes the ready-made parameters, among them the sheet yield with
    // its formats (the sub-parameters).
    await page.goto(`${base}/calculate`);
    await page.goto(`${base}/settings`);
    const parameterUrl = await page.locator('a', { hasText: 'Nutzenberechnung' }).first().getAttribute('href');
    await page.goto(`${base}${parameterUrl}`);
    await page.fill('#add-x', '1000');
    await page.fill('#add-y', '45.50');
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("Punkt hinzufügen")')]);
    await page.fill('#add-x', '5000');
    await page.fill('#add-y', '120');
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("Punkt hinzufügen")')]);

    const quoteId = execFileSync('/usr/bin/python3', [
      seedScript, path.join(backend.dataDir, 'data', 'zelmo.db'), KEY, 'desktop', 'components',
    ]).toString().trim();
    const documents = [['quote', `/quotes/${quoteId}`]];
    for (const [name, action] of [['work-order', 'work-order'], ['delivery-note', 'delivery'],
      ['invoice', 'invoice']]) {
      await page.goto(`${base}/quotes/${quoteId}`);
      await postForm(page, `/quotes/${quoteId}/${action}`, {});
      documents.push([name, new URL(page.url()).pathname]);
    }
    const pages = [
      ...documents,
      ['pdf-settings', '/settings/pdf'],
      ['parameter', parameterUrl],
      ['calculate', '/calculate'],
    ];

    // Every fault of every page, so one run shows them all.
    const faults = [];
    await page.setViewportSize({ width: 320, height: 640 });
    for (const [name, address] of pages) {
      const what = `${name} at 320 px`;
      await page.goto(`${base}${address}`);
      const parts = await page.evaluate(openFoldedParts);
      if (documents.some(([document]) => document === name)) {
        assert.ok(parts > 0, `${what}: the page shows no folded parts ("Bestandteile")`);
      }
      const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, window: window.innerWidth,
      }));
      if (widths.scroll > widths.window) faults.push(`${what}: ${widths.scroll} px wide in ${widths.window} px`);
      faults.push(...await walkShownWhole(page, what));
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifactsDir, `narrow-${name}-320.png`), fullPage: true });
    }

    const sizes = [];
    for (let width = 320; width <= 1280; width += 64) sizes.push(width);
    sizes.push(1024, 1100, 1101);
    for (const width of sizes) {
      await page.setViewportSize({ width, height: 800 });
      for (const [name, address] of pages) {
        await page.goto(`${base}${address}`);
        await page.evaluate(openFoldedParts);
        for (const pair of await page.evaluate(overlappingLabels)) {
          faults.push(`${name} at ${width} px: labels run into each other: ${pair}`);
        }
        if (width === 1024) {
          await page.screenshot({ path: path.join(artifactsDir, `narrow-${name}-1024.png`), fullPage: true });
        }
      }
    }
    assert.deepEqual(faults, [], 'pages that do not reflow');
  } finally {
    await browser.close();
    await backend.stop();
  }
});
