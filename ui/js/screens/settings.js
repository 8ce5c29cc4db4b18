// The settings. For now only its frame; the switches, folders and the
// disconnect dialog come with the page's own work.

import { h } from '../dom.js';

export function settingsPage(app) {
  return h(
    'div',
    { class: 'page settings' },
    h('h2', { class: 'group-title' }, 'Allgemein'),
    app.store.settingsError ? h('p', { class: 'field-error', role: 'alert' }, app.store.settingsError) : null,
  );
}

export function disconnectDialog() {}
