import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const DATA_KEY = 'e2e typed numbers data key';

// One hourly parameter at CHF 80 and one article, written straight into the database.
const SEED = String.raw`
import base64, hashlib, json, sqlite3, sys
from cryptography.fernet import Fernet
db, key_text = sys.argv[1], sys.argv[2]
f = Fernet(base64.urlsafe_b64encode(hashlib.sha256(key_text.encode()).digest()))
enc = lambda text: f.encrypt(text.encode()).decode()
num = lambda value: json.dumps(float(value))
now = '2026-01-05 08:00:00'
c = sqlite3.connect(db)
c.execute("INSERT INTO zavovez_users (id, username, password_hash, full_name_encrypted, email_encrypted, auth_provider, role, is_active, created_at) VALUES (1, 'desktop', 'x', ?, ?, 'desktop', 'admin', 1, ?)", (enc(''), enc(''), now))
c.execute("""INSERT INTO zavovez_calculation_parameters (id, owner_id, name_encrypted, type_encrypted, category_encrypted,
    name_index, category_index, type_index, search_index, search_index_version, unit_label_encrypted, value_label_encrypted,
    curve_method_encrypted, calculation_mode_encrypted, decimal_places_encrypted, calculation_unit_encrypted,
    count_partial_unit_encrypted, formula_type_encrypted, formula_config_encrypted, subparameters_encrypted,
    parameter_role, information_value_encrypted, color, is_active, created_at)
    VALUES (1, 1, ?, ?, ?, NULL, NULL, NULL, NULL, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'calculation', ?, '#176b4d', 1, ?)""",
    (enc('Satzarbeit'), enc('Arbeitszeit'), enc('Druck'), enc('Std.'), enc('Preis'), enc('linear'), enc('unit_price'), enc('2'),
     enc(num(1)), enc('true'), enc('direct'), enc('{}'), enc('[]'), enc(''), now))
c.execute("INSERT INTO zavovez_curve_points (parameter_id, x_encrypted, y_encrypted, note_encrypted, created_at) VALUES (1, ?, ?, ?, ?)",
          (enc(num(1)), enc(num(80)), enc(''), now))
c.execute("""INSERT INTO zavovez_calculation_products (id, owner_id, name_encrypted, item_number_encrypted, description_encrypted,
    unit_label_encrypted, price_source_encrypted, tier_prices_encrypted, base_quantity_encrypted, is_active, created_at)
    VALUES (1, 1, ?, ?, ?, ?, ?, ?, ?, 1, ?)""",
    (enc('Mappe'), enc('M-1'), enc(''), enc('Stück'), enc('tier'), enc('[]'), enc(num(1)), now))
c.commit()
`;

async function expectText(page, selector, text) {
  await page.waitForFunction(
    ([sel, expected]) => document.querySelector(sel)?.textContent.trim() === expected,
    [selector, text],
    { timeout: 5000 },
  ).catch(async () => {
    const actual = await page.locator(selector).first().textContent().catch(() => '(none)');
    assert.fail(`${selector}: expected "${text}", found "${actual}"`);
  });
}

// Types as a user does: focus, clear, then key by key.
async function typeInto(page, selector, text) {
  const field = page.locator(selector).first();
  await field.click();
  await field.press('Control+A');
  await field.press('Backspace');
  await page.keyboard.type(text);
}

for (const locale of ['de-CH', 'en-US']) {
  test(`typed amounts and quantities read as a Swiss user means them (${locale})`, async () => {
    const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: DATA_KEY });
    const browser = await launchBrowser({ locale });
    try {
      execFileSync('/usr/bin/python3', ['-c', SEED, path.join(backend.dataDir, 'data', 'zelmo.db'), DATA_KEY]);
      const page = await browser.context.newPage();

      // The calculate page at 1,5 hours prices 1.5 hours; Enter updates, never posts.
      await page.goto(`${backend.base}/calculate`);
      await typeInto(page, 'input[name=quantity_1]', '1,5');
      await expectText(page, '[data-parameter-total="1"]', 'CHF 120.00');
      await typeInto(page, 'input[name=quantity_1]', '2,5');
      await page.keyboard.press('Enter');
      await expectText(page, '#calc-total strong', 'CHF 200.00');
      assert.equal(new URL(page.url()).pathname, '/calculate');
      await typeInto(page, 'input[name=product_quantity_1]', "1'000");
      await page.screenshot({ path: path.join(artifactsDir, `typed-calculate-${locale}.png`), fullPage: true });

      // A refused quote answers with the message; back, the typed fields are still there
      // and priced again.
      await typeInto(page, 'input[name=customer]', 'Muster AG');
      await typeInto(page, 'input[name=product_quantity_1]', 'viele');
      await page.click('button:has-text("Offerte erstellen")');
      await page.waitForSelector('.notice.error');
      assert.match(await page.textContent('.notice.error'), /Die Menge für «Mappe» ist keine Zahl\./);
      await page.click('[data-history-back]');
      await page.waitForURL(/\/calculate$/);
      assert.equal(await page.inputValue('input[name=quantity_1]'), '2,5');
      assert.equal(await page.inputValue('input[name=product_quantity_1]'), 'viele');
      await typeInto(page, 'input[name=product_quantity_1]', '');
      await expectText(page, '#calc-total strong', 'CHF 200.00');
      // The customer field holds no more than the server takes.
      assert.equal(await page.getAttribute('input[name=customer]', 'maxlength'), '240');

      // A curve point typed 0,45 is stored as 0.45.
      await page.goto(`${backend.base}/settings/parameters/1`);
      await typeInto(page, '#add-x', "1'000");
      await typeInto(page, '#add-y', '0,45');
      await page.click('button:has-text("Punkt hinzufügen")');
      await page.waitForLoadState('load');
      const ys = await page.locator('input[name=y_value][form^=point-]').evaluateAll((inputs) => inputs.map((i) => i.value));
      const xs = await page.locator('input[name=x_value][form^=point-]').evaluateAll((inputs) => inputs.map((i) => i.value));
      assert.deepEqual(xs, ['1', '1000']);
      assert.deepEqual(ys, ['80', '0.45']);

      // Tier prices 1 at 0,80 and 1'000 at 0,50, and a link factor of 0,45.
      await page.goto(`${backend.base}/settings/products/1`);
      await typeInto(page, 'input[name=tier_min_quantity_1]', '1');
      await typeInto(page, 'input[name=tier_unit_price_1]', '0,80');
      await typeInto(page, 'input[name=tier_min_quantity_2]', "1'000");
      await typeInto(page, 'input[name=tier_unit_price_2]', '0,50');
      await page.locator('form[action$="/tier-prices"] button[type=submit]').click();
      await page.waitForLoadState('load');
      assert.equal(await page.inputValue('input[name=tier_min_quantity_2]'), '1000');
      assert.equal(await page.inputValue('input[name=tier_unit_price_1]'), '0.8');
      assert.equal(await page.inputValue('input[name=tier_unit_price_2]'), '0.5');
      assert.equal(await page.locator('input[type=number]:not([name=decimal_places])').count(), 0);
    } finally {
      await browser.close();
      await backend.stop();
    }
  });
}
