// "Auf diesem Computer geblieben": the PDFs the program found and kept on
// this computer, when, why and from which folder. Payslips, bank statements
// and lists are named by their kind only; the core does not even hand their
// file names over.

import { h, svg } from '../dom.js';
import { icons } from '../icons.js';
import { skippedMeta, skippedPlace } from '../format.js';
import { shownTime } from '../shown-times.js';

const filled = (text) => typeof text === 'string' && text.trim() !== '';

function row(item, state) {
  const meta = skippedMeta(item);
  // Paperwork and lists go by their kind even if a name came along.
  const named = filled(item.fileName) && meta.icon !== 'lock';
  const line = [named ? meta.title : meta.reason, skippedPlace(item, state), shownTime(item.at)].filter((part) => part !== '').join(' · ');
  return h(
    'li',
    { class: 'skipped-row' },
    svg(icons[meta.icon] ?? icons.skip, { size: 20, stroke: 1.9 }),
    h('div', { class: 'skipped-text' }, h('p', { class: 'skipped-title' }, named ? item.fileName : meta.title), h('p', { class: 'skipped-line' }, line)),
  );
}

export function skippedPage(app) {
  const items = Array.isArray(app.store.skipped) ? app.store.skipped : [];
  return h(
    'div',
    { class: 'page skipped' },
    h(
      'p',
      { class: 'page-intro' },
      'Diese PDFs sind auf diesem Computer geblieben. Buchhaltung, Lohn, Steuer und Bank werden nie übertragen. Fehlt eine Reiseunterlage, ziehen Sie sie auf dieses Fenster.',
    ),
    items.length > 0
      ? h('ul', { class: 'card skipped-list', 'aria-label': 'Auf diesem Computer geblieben' }, items.map((item) => row(item, app.store.state)))
      : h('p', { class: 'section-note' }, 'Zurzeit ist nichts auf diesem Computer geblieben.'),
  );
}
