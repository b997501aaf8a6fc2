// An error page answered to a posted form: going back through the browser's history
// keeps what was typed there, where loading the form's address anew would empty it.
(() => {
  "use strict";
  const link = document.querySelector("[data-history-back]");
  if (!link || window.history.length < 2) return;
  let cameFromHere = false;
  try {
    cameFromHere = document.referrer !== "" && new URL(document.referrer).origin === window.location.origin;
  } catch (error) {
    cameFromHere = false;
  }
  if (!cameFromHere) return;
  link.addEventListener("click", (event) => {
    event.preventDefault();
    window.history.back();
  });
})();
