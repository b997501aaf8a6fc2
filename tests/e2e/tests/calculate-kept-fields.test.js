import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup } from '../lib/pages.js';

// What a user typed on the calculate page stays: after a refused quote and "Zurück", and
// while the parameter list is searched, filtered and paged. The catalogue is made through
// the backend's own forms: 101 parameters (two list pages) and one customer.

async function post(page, base, action, form) {
  const answer = await page.request.post(`${base}${action}`, { headers: { Origin: base }, form, maxRedirects: 0 });
  assert.equal(answer.status(), 303, `${action}: ${await answer.text()}`);
  return answer.headers().location;
}

async function makeCatalogue(page, base) {
  await post(page, base, '/settings/parameters', {
    name: 'Satzarbeit', parameter_type: 'Arbeitszeit', category: 'Druck', unit_label: 'Std.',
    calculation_mode: 'unit_price', first_x: '1', first_y: '80',
  });
  for (let i = 1; i <= 100; i += 1) {
    await post(page, base, '/settings/parameters', {
      name: `Zusatz ${String(i).padStart(3, '0')}`, parameter_type: 'Material', category: 'Lager',
      first_x: '1', first_y: '1',
    });
  }
  await post(page, base, '/customers', {
    customer: 'Bäckerei Sonnenschein GmbH', customer_address: 'Dorfstrasse 3\n3600 Thun',
    customer_contact: 'Urs Sonnenschein', customer_email: 'urs@sonnenschein.ch', customer_phone: '033 222 11 00',
  });
}

// Types as a user does: focus, clear, then key by key.
async function typeInto(locator, text) {
  await locator.click();
  await locator.press('Control+A');
  await locator.press('Backspace');
  await locator.pressSequentially(text);
}

const QUOTE_FIELDS = {
  customer_address: 'Seeweg 12\n8000 Zürich',
  customer_contact: 'Anna Muster',
  customer_email: 'anna@muster.ch',
  customer_phone: '044 123 45 67',
  title: 'Flyer Sommeraktion',
  subject: 'Druck und Satz',
};

async function typeQuoteFields(form) {
  for (const [name, value] of Object.entries(QUOTE_FIELDS)) await typeInto(form.locator(`[name=${name}]`), value);
}

async function expectQuoteFields(form, customer, where) {
  assert.equal(await form.locator('[name=customer]').inputValue(), customer, `customer ${where}`);
  for (const [name, value] of Object.entries(QUOTE_FIELDS)) {
    assert.equal(await form.locator(`[name=${name}]`).inputValue(), value, `${name} ${where}`);
  }
}

function satzQuantity(form) {
  return form.locator('.calc-parameter', { hasText: 'Satzarbeit' }).locator('[name^=quantity_]');
}

for (const locale of ['de-CH', 'en-US']) {
  test(`"Zurück" from a refused quote brings back every field, the customer too (${locale})`, async () => {
    const backend = await startBackend({ ZELMO_MODE: 'desktop' });
    const browser = await launchBrowser({ locale });
    try {
      const page = await browser.context.newPage();
      const { base } = backend;
      await completeSetup(page, base);
      await makeCatalogue(page, base);

      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.goto(`${base}/calculate?q=Satzarbeit`);
        const form = page.locator('#calculate-form');
        await typeInto(satzQuantity(form), 'fünf');

        // A customer picked from the suggestions: name, link and fields.
        const customer = form.locator('#calc-customer');
        await customer.click();
        await customer.pressSequentially('sonnen');
        await page.locator('#customer-picker-suggestions li', { hasText: 'Bäckerei Sonnenschein GmbH' }).click();
        await page.waitForFunction(() => document.querySelector('#calculate-form [name=customer_email]').value !== '');
        const customerId = await form.locator('[name=customer_id]').inputValue();
        assert.match(customerId, /^\d+$/);
        await typeQuoteFields(form);

        await Promise.all([page.waitForURL(`${base}/quotes`), form.locator('button[type=submit]').click()]);
        assert.match(await page.locator('[role=alert]').textContent(), /Die Menge für «Satzarbeit» ist keine Zahl\./);
        await Promise.all([page.waitForURL(/\/calculate\?/), page.getByRole('link', { name: 'Zurück' }).click()]);

        await expectQuoteFields(form, 'Bäckerei Sonnenschein GmbH', `back at ${width} px`);
        assert.equal(await form.locator('[name=customer_id]').inputValue(), customerId, `picked customer back at ${width} px`);
        assert.equal(await satzQuantity(form).inputValue(), 'fünf');
        await page.screenshot({ path: path.join(artifactsDir, `calculate-back-${locale}-${width}.png`) });

        // Mended, the quote is made for the picked customer with what was typed.
        await typeInto(satzQuantity(form), '5');
        await Promise.all([page.waitForURL(/\/quotes\/\d+$/), form.locator('button[type=submit]').click()]);
        assert.match(await page.textContent('.lead'), /Bäckerei Sonnenschein GmbH/);
        assert.equal(await page.locator('.quote-details [name=customer_id]').inputValue(), customerId);
      }
    } finally {
      await browser.close();
      await backend.stop();
    }
  });

  test(`search, filters and paging keep the quote's fields (${locale})`, async () => {
    const backend = await startBackend({ ZELMO_MODE: 'desktop' });
    const browser = await launchBrowser({ locale });
    try {
      const page = await browser.context.newPage();
      const { base } = backend;
      await completeSetup(page, base);
      await makeCatalogue(page, base);

      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.goto(`${base}/calculate?q=Satzarbeit`);
        const form = page.locator('#calculate-form');
        await typeInto(satzQuantity(form), '2,5');
        await typeInto(form.locator('#calc-customer'), 'Neukunde Sonnenberg AG');
        await typeQuoteFields(form);

        // Search: type and press Enter.
        const search = page.locator('#calc-filter [name=q]');
        await typeInto(search, 'Zusatz 05');
        await Promise.all([page.waitForURL(/q=Zusatz/), search.press('Enter')]);
        await expectQuoteFields(form, 'Neukunde Sonnenberg AG', `after the search at ${width} px`);
        assert.equal(await satzQuantity(form).inputValue(), '2.5', 'the quantity stays first in the list');

        // Filter: clear the search, choose a category, click "Filtern".
        await search.fill('');
        await page.locator('#calc-filter [name=category]').selectOption('Lager');
        await Promise.all([page.waitForURL(/category=Lager/), page.getByRole('button', { name: 'Filtern' }).click()]);
        await expectQuoteFields(form, 'Neukunde Sonnenberg AG', `after the filter at ${width} px`);

        // Paging: the second page of the list.
        await page.locator('#calc-filter [name=category]').selectOption('');
        await Promise.all([
          page.waitForURL((url) => url.pathname === '/calculate' && !url.searchParams.has('category')),
          page.getByRole('button', { name: 'Filtern' }).click(),
        ]);
        const next = form.locator('.pagination a[rel=next]');
        await next.scrollIntoViewIfNeeded();
        await Promise.all([page.waitForURL(/page=2/), next.click()]);
        await expectQuoteFields(form, 'Neukunde Sonnenberg AG', `on page 2 at ${width} px`);
        assert.equal(await satzQuantity(form).inputValue(), '2.5');
        await page.screenshot({ path: path.join(artifactsDir, `calculate-paged-${locale}-${width}.png`) });

        await Promise.all([page.waitForURL(/\/quotes\/\d+$/), form.locator('button[type=submit]').click()]);
        assert.match(await page.textContent('.lead'), /Neukunde Sonnenberg AG/);
        assert.match(await page.textContent('.lead'), /Flyer Sommeraktion/);
      }
    } finally {
      await browser.close();
      await backend.stop();
    }
  });
}
