// Steps the browser tests share on the backend's own pages.

// The first-run setup of a new desktop installation, ending on the dashboard.
export async function completeSetup(page, base, company = 'Muster Holzbau AG') {
  await page.goto(`${base}/setup`);
  await page.fill('#company_name', company);
  await Promise.all([page.waitForURL(`${base}/dashboard`), page.click('button[type=submit]')]);
}

// Posts a form from inside a page of the backend, as its own forms do (same origin).
export async function postForm(page, action, fields) {
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate(
      ({ action, fields }) => {
        const form = document.createElement('form');
        form.method = 'post';
        form.action = action;
        for (const [name, value] of Object.entries(fields)) {
          const input = document.createElement('input');
          input.type = 'hidden';
          input.name = name;
          input.value = value;
          form.appendChild(input);
        }
        document.body.appendChild(form);
        form.submit();
      },
      { action, fields },
    ),
  ]);
}
