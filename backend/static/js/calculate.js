// The calculate page: calculation groups, the list's filters and paging with the
// calculation kept, and the live preview of every total while the user types.
(() => {
  "use strict";

  const form = document.getElementById("calculate-form");
  const stateElement = document.getElementById("calc-state");
  if (!form || !stateElement) return;

  const state = JSON.parse(stateElement.dataset.state || "{}");
  const presets = JSON.parse(stateElement.dataset.presets || "[]");
  const parameters = new Map((state.parameters || []).map((p) => [String(p.id), p]));
  let groups = Array.isArray(state.groups) ? state.groups.filter((g) => g && typeof g === "object") : [];
  const groupsInput = document.getElementById("calc-groups-json");
  const groupsElement = document.getElementById("calc-groups");
  const note = document.getElementById("calc-note");
  const MAX_GROUPS = 20;
  const MAX_INSTANCES = 100;

  const SOURCE_FIELDS = new Set([
    "currency", "global_adjustment_kind", "global_adjustment_mode", "global_adjustment_value",
    "calculation_product_name", "calculation_product_base_quantity", "calculation_duplicates_json",
  ]);
  const SOURCE_PREFIXES = [
    "quantity_", "pdf_parameter_", "pdf_info_", "formula_", "product_quantity_",
    "product_component_factor_", "product_component_manual_", "calculation_parameter_name_",
    "description_parameter_",
  ];

  const isCalculationKey = (name) =>
    SOURCE_FIELDS.has(name) || SOURCE_PREFIXES.some((prefix) => name.startsWith(prefix));

  // The calculation keys of the form: empty values only for the plain fields (and for
  // description values, where an empty text means "no value").
  function calculationEntries() {
    writeGroups();
    const entries = [];
    for (const [name, value] of new FormData(form)) {
      if (!isCalculationKey(name) || typeof value !== "string") continue;
      if (name.startsWith("description_parameter_")) {
        // Untouched description fields follow the calculation (default value or rules).
        if (!form.elements[name] || form.elements[name].dataset.edited !== "1") continue;
      } else if (value === "" && !SOURCE_FIELDS.has(name)) continue;
      entries.push([name, value]);
    }
    return entries;
  }

  // ---- money texts as the server writes them: CHF 1'250.00, CHF -15.00 ----
  function formatMoney(amount, currency) {
    const value = Number.isFinite(amount) ? amount : 0;
    const fixed = Math.abs(value).toFixed(2);
    const [whole, cents] = fixed.split(".");
    const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, "'");
    const negative = value < 0 && fixed !== "0.00";
    return `${currency} ${negative ? "-" : ""}${grouped}.${cents}`;
  }

  // ---- calculation groups ----
  let nextId = Date.now() % 100000;
  const newId = (prefix) => `${prefix}-${++nextId}`;

  function writeGroups() {
    groupsInput.value = groups.length ? JSON.stringify(groups) : "";
  }

  function element(tag, attributes = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes)) {
      if (key === "text") node.textContent = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else node.setAttribute(key, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  function inputField(label, value, onInput, attributes = {}) {
    const input = element("input", { type: "text", ...attributes });
    input.value = value ?? "";
    input.addEventListener("input", () => {
      onInput(input.value);
      writeGroups();
    });
    return element("label", { class: "field" }, [label, input]);
  }

  function parameterChoice(onAdd) {
    const select = element("select", { "aria-label": "Parameter wählen" });
    select.append(element("option", { value: "", text: "Parameter wählen" }));
    for (const parameter of parameters.values()) {
      select.append(element("option", { value: String(parameter.id), text: parameter.name }));
    }
    const button = element("button", { type: "button", class: "button secondary small", text: "Parameter hinzufügen" });
    button.addEventListener("click", () => {
      if (select.value) onAdd(parameters.get(select.value));
    });
    return element("div", { class: "calc-group__add" }, [select, button]);
  }

  function renderGroups() {
    groupsElement.replaceChildren();
    groups.forEach((group, groupIndex) => {
      const instances = Array.isArray(group.items) ? group.items : (group.items = []);
      const list = element("ul", { class: "calc-instances" });
      instances.forEach((instance, instanceIndex) => {
        if (!instance || typeof instance !== "object") return;
        const parameter = parameters.get(String(instance.parameter_id ?? instance.id));
        const remove = element("button", { type: "button", class: "button secondary small", text: "Entfernen" });
        remove.addEventListener("click", () => {
          instances.splice(instanceIndex, 1);
          changed();
        });
        list.append(element("li", { class: "calc-instance" }, [
          inputField("Name", instance.name ?? (parameter ? parameter.name : ""), (v) => { instance.name = v; }, { maxlength: "160" }),
          inputField(`Menge${parameter ? ` (${parameter.unit_label})` : ""}`, instance.quantity ?? "",
            (v) => { instance.quantity = v; }, { inputmode: "decimal", "data-instance-quantity": "" }),
          element("span", { class: "calc-instance__total", dataset: { instanceTotal: String(instance.instance_id ?? "") } }),
          remove,
        ]));
      });
      const removeGroup = element("button", { type: "button", class: "button secondary small", text: "Gruppe entfernen" });
      removeGroup.addEventListener("click", () => {
        groups.splice(groupIndex, 1);
        changed();
      });
      const card = element("section", { class: "calc-group", dataset: { groupId: String(group.id ?? "") } }, [
        element("div", { class: "calc-group__head" }, [
          inputField("Gruppenname", group.name ?? "", (v) => { group.name = v; }, { maxlength: "160" }),
          inputField("Stückzahl", group.base_quantity ?? "1", (v) => { group.base_quantity = v; }, { inputmode: "decimal" }),
          removeGroup,
        ]),
        list,
        instances.length < MAX_INSTANCES ? parameterChoice((parameter) => addInstance(group, parameter, parameter.name, "")) : "",
      ]);
      groupsElement.append(card);
    });
    writeGroups();
  }

  function addGroup() {
    if (groups.length >= MAX_GROUPS) return null;
    const group = { id: newId("group"), name: `Produkt ${groups.length + 1}`, base_quantity: "1", items: [], product_fields: {}, description_parameters: [] };
    groups.push(group);
    return group;
  }

  function addInstance(group, parameter, name, quantity, duplicate = false) {
    if (!parameter || group.items.length >= MAX_INSTANCES) return;
    group.items.push({
      instance_id: newId("instance"), parameter_id: parameter.id, name, quantity,
      formula: {}, pdf_info: {}, is_duplicate: duplicate,
    });
    changed();
  }

  function changed() {
    renderGroups();
    schedulePreview();
  }

  document.getElementById("calc-add-group")?.addEventListener("click", () => {
    if (addGroup()) changed();
  });

  // A parameter copied under another name into the last group (a new one when none).
  form.addEventListener("click", (event) => {
    const button = event.target.closest("[data-copy-parameter]");
    if (!button) return;
    const id = button.dataset.copyParameter;
    const parameter = parameters.get(id);
    const group = groups[groups.length - 1] || addGroup();
    if (!parameter || !group) return;
    const quantityInput = form.elements[`quantity_${id}`];
    const nameInput = form.elements[`calculation_parameter_name_${id}`];
    const name = (nameInput && nameInput.value.trim()) || parameter.name;
    addInstance(group, parameter, `${name} (Kopie)`, quantityInput ? quantityInput.value : "", true);
  });

  // ---- live preview: debounced, the last request's answer wins ----
  let timer = null;
  let sequence = 0;
  let controller = null;

  function schedulePreview() {
    clearTimeout(timer);
    timer = setTimeout(runPreview, 250);
  }

  async function runPreview() {
    const ticket = ++sequence;
    controller?.abort();
    controller = new AbortController();
    const body = Object.fromEntries(calculationEntries());
    try {
      const response = await fetch("/calculate/preview", {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify(body),
        credentials: "same-origin",
        signal: controller.signal,
      });
      if (response.status === 400) {
        // A calculation the server refuses (a quantity beyond the limit) says why.
        const message = await response.text();
        if (ticket !== sequence) return;
        note.textContent = message.startsWith("<") ? "Die Kalkulation ist ungültig." : message;
        note.classList.add("is-error");
        return;
      }
      if (!response.ok) throw new Error(String(response.status));
      const answer = await response.json();
      if (ticket !== sequence) return;
      applyPreview(answer);
      note.textContent = "";
      note.classList.remove("is-error");
    } catch (error) {
      if (error.name === "AbortError" || ticket !== sequence) return;
      note.textContent = "Vorschau nicht verfügbar – letzte Werte bleiben stehen.";
      note.classList.add("is-error");
    }
  }

  function setText(selector, value) {
    const node = document.querySelector(selector);
    if (node) node.textContent = value;
  }

  function applyPreview(answer) {
    const currency = answer.currency || "CHF";
    const zero = formatMoney(0, currency);
    const parameterTotals = answer.parameter_totals || {};
    for (const node of document.querySelectorAll("[data-parameter-total]")) {
      node.textContent = parameterTotals[node.dataset.parameterTotal] || zero;
    }
    const productTotals = answer.product_totals || {};
    for (const node of document.querySelectorAll("[data-product-total]")) {
      node.textContent = productTotals[node.dataset.productTotal] || zero;
    }
    const unitPrices = answer.product_unit_prices || {};
    for (const node of document.querySelectorAll("[data-product-unit-price]")) {
      node.textContent = unitPrices[node.dataset.productUnitPrice] || "";
    }
    const instanceTotals = answer.calculation_instance_totals || {};
    for (const node of document.querySelectorAll("[data-instance-total]")) {
      node.textContent = instanceTotals[node.dataset.instanceTotal] || "";
    }
    setText("#calc-subtotal", answer.subtotal_label);
    setText("#calc-adjustment", answer.global_adjustment_label);
    const total = document.querySelector("#calc-total strong");
    if (total) total.textContent = answer.total_label;
    setText("#calc-total-head", answer.total_label);
    showFormulaQuantities(answer.items || []);
    const descriptions = new Map((answer.description_parameters || []).map((row) => [String(row.id), row.value]));
    for (const field of form.querySelectorAll("textarea[name^='description_parameter_']")) {
      if (field.dataset.edited === "1") continue;
      field.value = descriptions.get(field.name.slice("description_parameter_".length)) || "";
    }
    const lines = document.getElementById("calc-lines");
    if (lines) {
      lines.replaceChildren(...(answer.items || []).map((item) =>
        element("li", {}, [
          element("span", { text: item.name ?? "" }),
          element("span", { class: "number", text: formatMoney(Number(item.line_total), currency) }),
        ])));
    }
  }

  // A formula prices its parameter only with a quantity present; the formula's result
  // replaces it, and the preview writes that result back into the field.
  function formulaParameterIds() {
    const ids = new Set();
    for (const input of form.querySelectorAll("[name^='formula_']")) {
      const match = /^formula_(\d+)_/.exec(input.name);
      if (match && input.value.trim() !== "") ids.add(match[1]);
    }
    return ids;
  }

  function onFormulaInput(name) {
    const match = /^formula_(\d+)_/.exec(name);
    if (!match) return;
    const quantity = form.elements[`quantity_${match[1]}`];
    if (quantity && quantity.value.trim() === "") quantity.value = "1";
  }

  function showFormulaQuantities(items) {
    const ids = formulaParameterIds();
    for (const item of items) {
      const id = String(item.parameter_id ?? "");
      if (!ids.has(id)) continue;
      const quantity = form.elements[`quantity_${id}`];
      if (quantity && document.activeElement !== quantity) quantity.value = String(item.quantity);
    }
  }

  form.addEventListener("input", (event) => {
    if (event.target.name) onFormulaInput(event.target.name);
    if (event.target.name && event.target.name.startsWith("description_parameter_")) event.target.dataset.edited = "1";
    if (event.target.name && isCalculationKey(event.target.name)) schedulePreview();
    else if (event.target.closest(".calc-groups")) schedulePreview();
  });
  form.addEventListener("change", schedulePreview);

  // Enter in a field updates the preview; only the button creates the quote.
  form.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    const field = event.target;
    if (!(field instanceof HTMLInputElement) || field.type === "submit" || field.type === "button") return;
    event.preventDefault();
    clearTimeout(timer);
    runPreview();
  });

  // Back from an error page the browser restores the typed fields: price them again.
  window.addEventListener("pageshow", (event) => {
    if (event.persisted || calculationEntries().some(([name]) => name.startsWith("quantity_") || name.startsWith("product_quantity_"))) {
      schedulePreview();
    }
  });

  // ---- the quote's fields: kept by the page itself ----
  // The calculation travels in the address; the quote's fields (customer, address,
  // title, ...) do not, and the browser does not bring back the customer field (its
  // suggestions need autocomplete off) nor the groups built here. The page keeps them in
  // its own state: in the history entry when the form is sent (so "Zurück" from an
  // error page finds them) and for the next page when the list is searched or paged.
  const KEPT_KEY = "zelmo.calculate.kept";
  const isQuoteField = (field) =>
    field.name && !isCalculationKey(field.name) && field.name !== "recalculate_quote_id" &&
    field.type !== "submit" && field.type !== "button" && field.type !== "file";

  function keptFields() {
    const fields = {};
    for (const field of form.elements) {
      if (!isQuoteField(field)) continue;
      fields[field.name] = field.type === "checkbox" ? field.checked : field.value;
    }
    return { fields, groups };
  }

  function restoreKept(kept) {
    if (!kept || typeof kept !== "object") return;
    for (const [name, value] of Object.entries(kept.fields || {})) {
      const field = form.elements[name];
      if (!field || !isQuoteField(field)) continue;
      if (field.type === "checkbox") field.checked = value === true;
      else if (typeof value === "string") field.value = value;
    }
    if (Array.isArray(kept.groups)) groups = kept.groups.filter((g) => g && typeof g === "object");
    // The customer picker links the restored customer again.
    form.elements.customer?.dispatchEvent(new CustomEvent("customer-picker:restored"));
  }

  function keepInHistory() {
    try {
      window.history.replaceState({ ...(window.history.state || {}), calculateKept: keptFields() }, "");
    } catch (error) {
      // Without the history's state the browser's own restoring still applies.
    }
  }

  function keepForNextPage() {
    try {
      window.sessionStorage.setItem(KEPT_KEY, JSON.stringify(keptFields()));
    } catch (error) {
      // Private modes may refuse storage: the calculation still travels in the address.
    }
  }

  function restoreOnLoad() {
    let fromList = null;
    try {
      fromList = JSON.parse(window.sessionStorage.getItem(KEPT_KEY) || "null");
      window.sessionStorage.removeItem(KEPT_KEY);
    } catch (error) {
      fromList = null;
    }
    restoreKept(fromList || (window.history.state && window.history.state.calculateKept));
  }

  form.addEventListener("submit", () => {
    writeGroups();
    keepInHistory();
  });

  // ---- filters and paging keep the calculation ----
  function goWith(params) {
    keepForNextPage();
    for (const [name, value] of calculationEntries()) {
      if (name === "calculation_duplicates_json" && value === "") continue;
      params.append(name, value);
    }
    const recalculate = form.elements.recalculate_quote_id;
    if (recalculate) params.append("recalculate_quote_id", recalculate.value);
    window.location.assign(`/calculate?${params.toString()}`);
  }

  document.getElementById("calc-filter")?.addEventListener("submit", (event) => {
    event.preventDefault();
    const params = new URLSearchParams();
    for (const [name, value] of new FormData(event.target)) if (value !== "") params.append(name, value);
    goWith(params);
  });

  form.addEventListener("click", (event) => {
    const link = event.target.closest(".pagination a");
    if (!link) return;
    event.preventDefault();
    const target = new URL(link.href, window.location.href);
    const current = new URLSearchParams(window.location.search);
    const params = new URLSearchParams();
    for (const key of ["q", "category", "parameter_type"]) {
      if (current.get(key)) params.append(key, current.get(key));
    }
    params.append("page", target.searchParams.get("page") || "1");
    goWith(params);
  });

  // ---- preset choices fill the fields (the customer field has its own script) ----
  document.getElementById("calc-preset-choice")?.addEventListener("change", (event) => {
    const preset = presets.find((entry) => String(entry.id) === event.target.value);
    if (!preset || !preset.options) return;
    for (const field of ["payment_terms", "delivery_terms"]) {
      if (form.elements[field] && typeof preset.options[field] === "string") form.elements[field].value = preset.options[field];
    }
  });

  restoreOnLoad();
  renderGroups();
  if (groups.length) schedulePreview();
})();
