// The PDF editor panel: a text template's body goes into the intro text.
(() => {
  const intro = document.getElementById("pdf_intro_text");
  if (!intro) return;
  document.querySelectorAll("[data-template-body]").forEach((button) => {
    button.addEventListener("click", () => {
      intro.value = button.dataset.templateBody;
      intro.focus();
    });
  });
})();
