'use strict';

// The search box hands the typed name to the application, which opens the site's item
// search and hides the box. The page never hides its window itself.

(() => {
  const form = document.getElementById('form');
  const field = document.getElementById('q');

  const call = (command, args) => {
    window.quilby.invoke(command, args).catch(() => {});
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = field.value;
    field.value = '';
    // The text goes as typed; cleaning it is the application's job.
    if (text.trim() !== '') call('search_site', { text });
    else call('hide_search', {});
  });

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    field.value = '';
    call('hide_search', {});
  });

  window.quilby.listen('search-shown', () => {
    field.value = '';
    field.focus();
  });

  window.addEventListener('focus', () => field.focus());

  field.focus();
})();
