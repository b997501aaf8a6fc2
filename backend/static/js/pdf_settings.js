// The page-layout editor of the PDF settings: the nine blocks drawn on an A4 page,
// moved with the pointer or typed in millimetres; the form posts them as JSON.
(() => {
  const form = document.getElementById("pdf-settings-form");
  const page = document.getElementById("layout-page");
  const hidden = document.getElementById("pdf_layout_json");
  if (!form || !page || !hidden) return;

  const PAGE_WIDTH = 210;
  const PAGE_HEIGHT = 297;
  let layout = {};
  try {
    layout = JSON.parse(hidden.value) || {};
  } catch (error) {
    layout = {};
  }

  const rows = new Map();
  document.querySelectorAll(".layout-table tr[data-block]").forEach((row) => {
    rows.set(row.dataset.block, row);
  });

  // Millimetres as people type them here: "12,5", "12.5", "1'000"; anything else is
  // marked as invalid (the form is then not sent) instead of being read as another number.
  const SWISS_NUMBER = /^[+-]?(\d{1,3}(['\u2019]\d{3})+|\d*)([.,]\d*)?$/;
  const readNumber = (text) => {
    const trimmed = text.trim();
    if (!SWISS_NUMBER.test(trimmed) || !/\d/.test(trimmed)) return Number.NaN;
    return Number(trimmed.replace(/['\u2019]/g, "").replace(",", "."));
  };

  const readRow = (key) => {
    const row = rows.get(key);
    const box = Object.assign({}, layout[key] || {});
    row.querySelectorAll("input[data-field]").forEach((input) => {
      const value = readNumber(input.value);
      input.setCustomValidity(Number.isFinite(value) ? "" : "Bitte eine Zahl eingeben, zum Beispiel 12,5.");
      if (Number.isFinite(value)) box[input.dataset.field] = value;
    });
    return box;
  };

  const place = (element, box) => {
    element.style.left = `${(box.x / PAGE_WIDTH) * 100}%`;
    element.style.top = `${(box.y / PAGE_HEIGHT) * 100}%`;
    element.style.width = `${(box.width / PAGE_WIDTH) * 100}%`;
    element.style.height = `${(box.height / PAGE_HEIGHT) * 100}%`;
  };

  const blocks = page.querySelectorAll(".layout-block");
  const redraw = () => {
    blocks.forEach((element) => {
      const key = element.dataset.block;
      layout[key] = readRow(key);
      place(element, layout[key]);
    });
    hidden.value = JSON.stringify(layout);
  };

  rows.forEach((row) => row.addEventListener("input", redraw));

  blocks.forEach((element) => {
    element.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      element.setPointerCapture(event.pointerId);
      const key = element.dataset.block;
      const rect = page.getBoundingClientRect();
      const start = { x: event.clientX, y: event.clientY, box: readRow(key) };
      const move = (moveEvent) => {
        const dx = ((moveEvent.clientX - start.x) / rect.width) * PAGE_WIDTH;
        const dy = ((moveEvent.clientY - start.y) / rect.height) * PAGE_HEIGHT;
        const x = Math.max(0, Math.min(PAGE_WIDTH - start.box.width, start.box.x + dx));
        const y = Math.max(0, Math.min(PAGE_HEIGHT - start.box.height, start.box.y + dy));
        const row = rows.get(key);
        row.querySelector('[data-field="x"]').value = x.toFixed(1);
        row.querySelector('[data-field="y"]').value = y.toFixed(1);
        redraw();
      };
      const stop = () => {
        element.removeEventListener("pointermove", move);
        element.removeEventListener("pointerup", stop);
        element.removeEventListener("pointercancel", stop);
      };
      element.addEventListener("pointermove", move);
      element.addEventListener("pointerup", stop);
      element.addEventListener("pointercancel", stop);
    });
  });

  form.addEventListener("submit", redraw);
  redraw();
})();
