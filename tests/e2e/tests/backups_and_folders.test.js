import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';
import { completeSetup } from '../lib/pages.js';

// A file manager that only records the folder it was asked to open.
function fakeFileManager() {
  const dir = mkdtempSync(path.join(tmpdir(), 'zelmo-fake-opener-'));
  const record = path.join(dir, 'opened.txt');
  const script = path.join(dir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  return {
    dir,
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n') : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

test('the backups page shows a notice only after an action', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await completeSetup(page, backend.base);
    await page.goto(`${backend.base}/settings/backups`);
    assert.equal(await page.locator('p.notice[role=status]').count(), 0);
    await page.screenshot({ path: path.join(artifactsDir, 'backups.png'), fullPage: true });

    await Promise.all([
      page.waitForURL(`${backend.base}/settings/backups?status_message=created`),
      page.click('text=Backup jetzt erstellen'),
    ]);
    assert.equal(await page.textContent('p.notice[role=status]'), 'Backup wurde erstellt.');
    assert.equal(await page.locator('tbody tr').count(), 1);
    await page.screenshot({ path: path.join(artifactsDir, 'backups-created.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});

test('the about page opens its folders, another site cannot', async () => {
  const opener = fakeFileManager();
  const backend = await startBackend({
    ZELMO_MODE: 'desktop',
    PATH: `${opener.dir}:${process.env.PATH}`,
  });
  // A foreign page on another loopback port that tries the same address in an image.
  const foreign = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><img src="${backend.base}/settings/about/open/logs">` +
      `<p>fremde Seite</p>`);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await completeSetup(page, backend.base);
    await page.goto(`${backend.base}/settings/about`);
    await page.screenshot({ path: path.join(artifactsDir, 'about-folders.png'), fullPage: true });
    await Promise.all([
      page.waitForURL(`${backend.base}/settings/about`),
      page.click('a[href="/settings/about/open/data"]'),
    ]);
    assert.deepEqual(opener.opened(), [backend.dataDir]);

    const refused = page.waitForResponse((r) => r.url().endsWith('/settings/about/open/logs'));
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    assert.equal((await refused).status(), 403);
    assert.deepEqual(opener.opened(), [backend.dataDir]);
  } finally {
    await browser.close();
    await backend.stop();
    foreign.close();
    opener.remove();
  }
});
