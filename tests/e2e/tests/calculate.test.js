import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

const DATA_KEY = 'e2e calculate data key';

// The catalogue is written straight into the new database (the catalogue pages are
// elsewhere): the desktop user, three parameters with their points and one article with
// two tier prices, every enciphered column as a Fernet token of the data key.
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
def parameter(pid, name, ptype, mode, points):
    c.execute("""INSERT INTO zavovez_calculation_parameters (id, owner_id, name_encrypted, type_encrypted, category_encrypted,
        name_index, category_index, type_index, search_index, search_index_version, unit_label_encrypted, value_label_encrypted,
        curve_method_encrypted, calculation_mode_encrypted, decimal_places_encrypted, calculation_unit_encrypted,
        count_partial_unit_encrypted, formula_type_encrypted, formula_config_encrypted, subparameters_encrypted,
        parameter_role, information_value_encrypted, color, is_active, created_at)
        VALUES (?, 1, ?, ?, ?, NULL, NULL, NULL, NULL, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'calculation', ?, '#176b4d', 1, ?)""",
        (pid, enc(name), enc(ptype), enc('Druck'), enc('Stück'), enc('Preis'), enc('linear'), enc(mode), enc('2'),
         enc(num(1)), enc('true'), enc('direct'), enc('{}'), enc('[]'), enc(''), now))
    for x, y in points:
        c.execute("INSERT INTO zavovez_curve_points (parameter_id, x_encrypted, y_encrypted, note_encrypted, created_at) VALUES (?, ?, ?, ?, ?)",
                  (pid, enc(num(x)), enc(num(y)), enc(''), now))
parameter(1, 'Digitaldruck', 'Material', 'total_price', [(10, 100), (20, 150), (40, 200)])
parameter(2, 'Satzarbeit', 'Arbeitszeit', 'unit_price', [(1, 80)])
parameter(3, 'Falzen', 'Verarbeitung', 'unit_price', [(1, 2)])
tiers = json.dumps([{"min_quantity": 1.0, "unit_price": 2.0}, {"min_quantity": 100.0, "unit_price": 1.5}], separators=(',', ':'))
c.execute("""INSERT INTO zavovez_calculation_products (id, owner_id, name_encrypted, item_number_encrypted, description_encrypted,
    unit_label_encrypted, price_source_encrypted, tier_prices_encrypted, base_quantity_encrypted, is_active, created_at)
    VALUES (1, 1, ?, ?, ?, ?, ?, ?, ?, 1, ?)""",
    (enc('Präsentationsmappe'), enc('M-100'), enc(''), enc('Stück'), enc('tier'), enc(tiers), enc(num(1)), now))
c.commit()
`;

function seedCatalogue(dataDir) {
  execFileSync('/usr/bin/python3', ['-c', SEED, path.join(dataDir, 'data', 'zelmo.db'), DATA_KEY]);
}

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

test('the calculate page prices parameters, an article, a group and a discount live', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop', DATA_ENCRYPTION_KEY: DATA_KEY });
  const browser = await launchBrowser();
  try {
    seedCatalogue(backend.dataDir);
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/calculate`);
    await page.evaluate(() => { window.__sameDocument = true; });
    // The three seeded parameters, beside the four ready-made calculation aids the page
    // creates on its first visit.
    for (const id of [1, 2, 3]) assert.equal(await page.locator(`[data-parameter-id="${id}"]`).count(), 1);
    assert.equal(await page.locator('[data-parameter-id]').count(), 7);
    await page.screenshot({ path: path.join(artifactsDir, 'calculate-empty.png'), fullPage: true });

    await page.fill('input[name=quantity_1]', '15');
    await expectText(page, '[data-parameter-total="1"]', 'CHF 125.00');
    await expectText(page, '#calc-total strong', 'CHF 125.00');

    await page.fill('input[name=quantity_2]', '1.5');
    await expectText(page, '[data-parameter-total="2"]', 'CHF 120.00');
    await page.fill('input[name=product_quantity_1]', '150');
    await expectText(page, '[data-product-total="1"]', 'CHF 225.00');
    await expectText(page, '[data-product-unit-price="1"]', 'CHF 1.50');
    await expectText(page, '#calc-total strong', 'CHF 470.00');

    await page.selectOption('select[name=global_adjustment_kind]', 'discount');
    await page.selectOption('select[name=global_adjustment_mode]', 'percent');
    await page.fill('input[name=global_adjustment_value]', '10');
    await expectText(page, '#calc-adjustment', 'CHF -47.00');
    await expectText(page, '#calc-subtotal', 'CHF 470.00');
    await expectText(page, '#calc-total strong', 'CHF 423.00');
    await page.screenshot({ path: path.join(artifactsDir, 'calculate-priced.png'), fullPage: true });

    // A group replaces the page's quantities: one parameter twice under two names.
    await page.click('#calc-add-group');
    const group = page.locator('.calc-group').first();
    await group.locator('select').selectOption('3');
    await group.locator('text=Parameter hinzufügen').click();
    await group.locator('[data-instance-quantity]').first().fill('100');
    await page.click('[data-copy-parameter="2"]');
    await expectText(page, '#calc-subtotal', 'CHF 320.00');
    await expectText(page, '#calc-total strong', 'CHF 288.00');
    assert.equal(await page.locator('.calc-instance').count(), 2);
    assert.equal(await page.inputValue('.calc-instance:nth-child(2) input[maxlength="160"]'), 'Satzarbeit (Kopie)');
    await expectText(page, '[data-product-total="1"]', 'CHF 0.00');

    // Removing the group brings the page's own quantities back.
    await page.click('text=Gruppe entfernen');
    await expectText(page, '#calc-total strong', 'CHF 423.00');
    assert.equal(await page.evaluate(() => window.__sameDocument), true);

    // A failed request keeps the last figures and says so.
    await page.route('**/calculate/preview', (route) => route.abort());
    await page.fill('input[name=quantity_1]', '20');
    await page.waitForSelector('#calc-note.is-error');
    assert.match(await page.textContent('#calc-note'), /Vorschau nicht verfügbar/);
    await expectText(page, '#calc-total strong', 'CHF 423.00');
    await page.unroute('**/calculate/preview');
    // A quantity beyond the limit is refused whole, and the note says why.
    await page.fill('input[name=quantity_1]', '100000000000000');
    await page.waitForFunction(() => /ist zu gross: höchstens/.test(document.querySelector('#calc-note').textContent));
    assert.equal(await page.locator('#calc-note.is-error').count(), 1);
    await expectText(page, '#calc-total strong', 'CHF 423.00');
    await page.fill('input[name=quantity_1]', '15');
    await page.waitForFunction(() => document.querySelector('#calc-note').textContent === '');
    await page.screenshot({ path: path.join(artifactsDir, 'calculate-1280.png'), fullPage: true });

    assert.equal(await page.getAttribute('#calculate-form', 'action'), '/quotes');

    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow} px wider than the phone`);
    await page.screenshot({ path: path.join(artifactsDir, 'calculate-390.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
