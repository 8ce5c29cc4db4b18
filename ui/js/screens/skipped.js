// The files that stayed on the computer. For now only its frame; the list
// comes with the page's own work.

import { h } from '../dom.js';

export function skippedPage() {
  return h('div', { class: 'page skipped' }, h('p', { class: 'page-intro' }, 'Diese Dateien bleiben auf diesem Computer.'));
}
