// axe-core over every page a browser test visits, at the desktop and the phone width.
//
// The browser of launchBrowser records each HTML page its tabs are shown (main frame,
// status 200); when the test closes the browser, every recorded address of a backend that
// startBackend runs is opened once more in a tab of the same context (same sign-in, same
// locale) and checked at 1280×800 and at 390×844. Checking afterwards, in a tab of its own, never races a test's clicks
// and navigations. A violation of impact "serious" or "critical" fails the test, and so
// does an empty table header.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const CHECKED_WIDTHS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];
const FAILING_IMPACTS = new Set(['serious', 'critical']);
// Rules of a lesser impact that fail all the same: a column header without text.
const FAILING_RULES = new Set(['empty-table-header']);
// Opening these again would sign the browser out before the pages after them are checked.
// (/local-logout's short page is fixed byte for byte, "<!doctype html><title>Logged
// out</title>", and has no lang attribute: axe's html-has-lang would find it.)
const SIGN_OUT_PATHS = new Set(['/local-logout', '/logout']);
// The API description pages are the packaged Swagger UI and ReDoc bundles (npm
// swagger-ui-dist and redoc, not our templates or stylesheets): their own contrast and
// label findings are not ours to mend.
const PACKAGED_PAGES = new Set(['/docs', '/redoc']);

// The serious and critical violations on the page as it stands, as lines of text.
export async function axeViolations(page) {
  // Evaluated through the debugging protocol, so no content policy of the page applies.
  await page.evaluate(AXE_SOURCE);
  const results = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ['violations'] }),
  );
  return results.violations
    .filter((violation) => FAILING_IMPACTS.has(violation.impact) || FAILING_RULES.has(violation.id))
    .map(
      (violation) =>
        `${violation.id} (${violation.impact}): ` +
        violation.nodes.slice(0, 5).map((node) => node.target.join(' ')).join(', ') +
        (violation.nodes.length > 5 ? ` and ${violation.nodes.length - 5} more` : ''),
    );
}

// Fails with every violation found on the page at both widths; the viewport is restored.
export async function assertAccessible(page, label = page.url()) {
  const viewport = page.viewportSize();
  const problems = [];
  try {
    for (const size of CHECKED_WIDTHS) {
      await page.setViewportSize(size);
      for (const line of await axeViolations(page)) problems.push(`${label} at ${size.width} px: ${line}`);
    }
  } finally {
    if (viewport) await page.setViewportSize(viewport);
  }
  if (problems.length) throw new Error(`accessibility violations:\n${problems.join('\n')}`);
}

function isHtmlPage(response) {
  return response.status() === 200 && (response.headers()['content-type'] || '').startsWith('text/html');
}

// Records the pages a context's tabs show, in the order first shown.
export function recordVisitedPages(context) {
  const visited = new Set();
  const watch = (page) =>
    page.on('response', (response) => {
      const request = response.request();
      if (!request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
      if (request.method() !== 'GET' || !isHtmlPage(response)) return;
      visited.add(response.url().split('#')[0]);
    });
  context.pages().forEach(watch);
  context.on('page', watch);
  return visited;
}

// Opens each recorded page that `ours` accepts again and checks it at both widths; fails
// with all violations. A page that no longer answers with HTML (a record deleted since) is
// passed over.
export async function checkVisitedPages(context, visited, ours = () => true) {
  const addresses = [...visited]
    .filter(ours)
    .filter((address) => {
      const { pathname } = new URL(address);
      return !SIGN_OUT_PATHS.has(pathname) && !PACKAGED_PAGES.has(pathname);
    });
  visited.clear();
  if (!addresses.length) return;
  const page = await context.newPage();
  const problems = [];
  try {
    for (const address of addresses) {
      const response = await page.goto(address).catch(() => null);
      if (!response || !isHtmlPage(response) || page.url().split('#')[0] !== address) continue;
      try {
        await assertAccessible(page, address);
      } catch (error) {
        problems.push(error.message.replace(/^accessibility violations:\n/, ''));
      }
    }
  } finally {
    await page.close();
    visited.clear();
  }
  if (problems.length) throw new Error(`accessibility violations:\n${problems.join('\n')}`);
}
