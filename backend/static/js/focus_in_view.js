// A control that takes the keyboard's focus inside a box that scrolls (a wide table) is
// shown whole: the browser leaves a partly shown one where it is.
(() => {
  "use strict";
  document.addEventListener("focusin", (event) => {
    const target = event.target;
    if (!(target instanceof Element) || !target.matches(":focus-visible")) return;
    target.scrollIntoView({ block: "nearest", inline: "nearest" });
  });
})();
