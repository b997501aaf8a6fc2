// Every delete asks first, the same way on every page: a form, or the button that submits
// it, with data-confirm is sent only when the user agrees to its question.
document.addEventListener(
  "submit",
  (event) => {
    const button = event.submitter;
    const question =
      (button && button.dataset.confirm) || event.target.dataset.confirm;
    if (question && !window.confirm(question)) event.preventDefault();
  },
  true,
);
