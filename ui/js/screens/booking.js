// "Neue Reise": the trip put together by hand. For now only its frame; the
// drop zone, the file rows and the recent documents come with the page's own
// work. The main page scrolls to the elements with the ids "drop-message" and
// "booking-block" after the event "show-booking".

import { h } from '../dom.js';

export function bookingPage(app) {
  const message = app.store.dropMessage;
  return h(
    'div',
    { class: 'page booking' },
    message ? h('p', { class: 'field-error', id: 'drop-message', role: 'alert' }, message) : null,
    h('section', { class: 'card booking-block', id: 'booking-block' }, h('h2', { class: 'section-title' }, 'Unterlagen')),
  );
}

export function confirmButton(app) {
  if (!app.store.booking?.files?.length) return null;
  return h(
    'button',
    { class: 'btn btn-primary', type: 'button', dataset: { key: 'confirm' }, onClick: () => app.confirmBooking() },
    'Reise bestätigen',
  );
}
