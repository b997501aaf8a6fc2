// The customer field of the quote forms: typing offers the newest customers and the
// ones the server finds for the text (GET /customers as JSON); picking one fills the
// customer fields and links the customer. A name typed by hand is matched by name.
(() => {
  "use strict";

  const input = document.querySelector("[data-customer-picker]");
  const form = input && input.form;
  if (!form) return;
  const idField = form.querySelector("[data-customer-picker-id]");
  const list = document.getElementById(input.getAttribute("aria-controls"));
  const recentList = document.getElementById(input.getAttribute("list"));
  if (!idField || !list) return;
  const LIMIT = 50;
  const FIELDS = [["customer_address", "address"], ["customer_contact", "contact"],
    ["customer_email", "email"], ["customer_phone", "phone"]];

  // The page carries the newest customers' names only; a pick asks for the rest.
  const recent = Array.from(recentList ? recentList.options : []).map((option) => ({
    id: Number(option.dataset.id), name: option.value, partial: true,
  }));
  // This list replaces the browser's own, which knows only the newest customers.
  input.removeAttribute("list");

  // The choice whose name the field holds; typing another name drops the link.
  let chosen = idField.value ? { name: input.value } : null;
  let shown = [];
  let active = -1;
  let timer = 0;
  let asked = 0;

  const folded = (text) => text.trim().toLocaleLowerCase();

  const close = () => {
    list.hidden = true;
    input.setAttribute("aria-expanded", "false");
    input.removeAttribute("aria-activedescendant");
    active = -1;
  };

  const mark = (index) => {
    active = index;
    Array.from(list.children).forEach((item, at) => item.setAttribute("aria-selected", String(at === index)));
    if (index >= 0 && list.children[index]) {
      input.setAttribute("aria-activedescendant", list.children[index].id);
      list.children[index].scrollIntoView({ block: "nearest" });
    } else {
      input.removeAttribute("aria-activedescendant");
    }
  };

  const show = (choices) => {
    shown = choices.slice(0, LIMIT);
    list.replaceChildren(...shown.map((choice, index) => {
      const item = document.createElement("li");
      item.id = "customer-picker-option-" + index;
      item.setAttribute("role", "option");
      item.setAttribute("aria-selected", "false");
      const name = document.createElement("span");
      name.className = "customer-picker__name";
      name.textContent = choice.name;
      item.append(name);
      const hint = choice.email || (choice.address || "").split("\n")[0];
      if (hint) {
        const detail = document.createElement("span");
        detail.className = "customer-picker__detail";
        detail.textContent = hint;
        item.append(detail);
      }
      // Before the field loses focus, so the pick is not lost to the blur.
      item.addEventListener("mousedown", (event) => {
        event.preventDefault();
        pick(choice);
      });
      return item;
    }));
    active = -1;
    list.hidden = shown.length === 0;
    input.setAttribute("aria-expanded", String(!list.hidden));
  };

  const suggested = async (text) => {
    const response = await fetch("/customers?q=" + encodeURIComponent(text), {
      headers: { Accept: "application/json" }, credentials: "same-origin",
    });
    if (!response.ok) throw new Error(String(response.status));
    return (await response.json()).customers || [];
  };

  const pick = async (choice) => {
    input.value = choice.name;
    close();
    if (choice.partial) {
      // The link is set only with the fields: a linked customer takes the form's fields.
      try {
        const full = (await suggested(choice.name)).find((entry) => entry.id === choice.id);
        if (!full || input.value !== choice.name) return;
        choice = full;
      } catch (error) {
        return;
      }
    }
    idField.value = String(choice.id);
    for (const [field, key] of FIELDS) {
      if (form.elements[field]) form.elements[field].value = choice[key] || "";
    }
    chosen = choice;
    close();
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  const localMatches = (typed) => (typed ? recent.filter((choice) => folded(choice.name).includes(typed)) : recent);

  const ask = async (text) => {
    const ticket = ++asked;
    try {
      const found = await suggested(text);
      if (ticket !== asked || input.value !== text) return;
      const seen = new Set(found.map((choice) => choice.id));
      show(found.concat(localMatches(folded(text)).filter((choice) => !seen.has(choice.id))));
    } catch (error) {
      // Without an answer the newest customers still help.
    }
  };

  input.addEventListener("input", () => {
    if (chosen && input.value !== chosen.name) {
      chosen = null;
      idField.value = "";
    }
    const typed = folded(input.value);
    show(localMatches(typed));
    window.clearTimeout(timer);
    if (typed.length >= 2) timer = window.setTimeout(() => ask(input.value), 200);
  });

  input.addEventListener("focus", () => {
    if (!input.value) show(recent);
  });

  input.addEventListener("keydown", (event) => {
    if (list.hidden) {
      if (event.key === "ArrowDown") show(localMatches(folded(input.value)));
      return;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      mark((active + step + shown.length) % shown.length);
    } else if (event.key === "Enter") {
      // Enter picks; it never sends the form from this field.
      event.preventDefault();
      if (active >= 0) pick(shown[active]);
      else close();
    } else if (event.key === "Escape") {
      close();
    }
  });

  // The page put back a customer it kept (the browser does not restore this field).
  input.addEventListener("customer-picker:restored", () => {
    chosen = idField.value ? { name: input.value } : null;
  });

  input.addEventListener("blur", close);
})();
