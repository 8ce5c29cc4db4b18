// "Neue Reise": the PDFs of one booking put together by hand, examined one
// by one by the core and confirmed as one trip. The trip lives in the core;
// this page shows each BookingView as it comes and keeps nothing itself. The
// main page scrolls to the elements with the ids "drop-message" and
// "booking-block" after the event "show-booking".

import { h, svg, refusalLine } from '../dom.js';
import { icons } from '../icons.js';
import { documentName, bookingFileMeta } from '../format.js';
import { shownTime } from '../shown-times.js';

// The lines of a refusal have no live role: the page is rebuilt on every
// change of the trip, and a refusal is said once when it comes.
export const DROP_MESSAGE_ID = 'drop-message';
export const BOOKING_ERROR_ID = 'booking-error';

const FILE_STATES = ['checking', 'ready', 'sent', 'refused'];

const filled = (text) => typeof text === 'string' && text.trim() !== '';

// A state the page does not know reads as checking.
export function fileState(state) {
  return FILE_STATES.includes(state) ? state : 'checking';
}

// While sending, files go one at a time in the order of the list: the first
// ready file is on its way, the other ready ones wait for it.
export function fileLook(file, booking) {
  const state = fileState(file.state);
  if (booking.sending === true && state === 'ready') {
    const first = booking.files.find((f) => fileState(f.state) === 'ready');
    return first === file ? { tone: 'busy', label: 'Wird übertragen …', spin: true } : { tone: 'idle', label: 'Wartet', spin: false };
  }
  return { ...bookingFileMeta(state), spin: state === 'checking' };
}

function fileRow(app, file, booking) {
  const name = documentName(file.fileName);
  const look = fileLook(file, booking);
  const sending = booking.sending === true;
  const refused = fileState(file.state) === 'refused';
  return h(
    'li',
    { class: 'file-row' },
    look.spin ? h('span', { class: 'spinner spinner-small file-mark', 'aria-hidden': 'true' }) : h('span', { class: `dot file-mark tone-${look.tone}`, 'aria-hidden': 'true' }),
    h(
      'div',
      { class: 'file-text' },
      h('p', { class: 'file-name', title: String(file.fileName ?? '') }, name),
      h(
        'p',
        { class: 'file-line' },
        h('span', { class: `state-label tone-${look.tone}` }, look.label),
        refused && filled(file.message) ? `. ${file.message}` : null,
      ),
      refused && file.overridable === true && !sending
        ? h(
            'button',
            { class: 'btn btn-secondary btn-small anyway-btn', type: 'button', dataset: { key: `anyway-${file.id}` }, onClick: () => app.takeAnyway(file) },
            'Trotzdem mitnehmen',
          )
        : null,
    ),
    sending
      ? null
      : h(
          'button',
          {
            class: 'icon-btn',
            type: 'button',
            'aria-label': `${name} entfernen`,
            title: 'Entfernen',
            dataset: { key: `remove-${file.id}` },
            onClick: () => app.removeFile(file),
          },
          svg(icons.close, { size: 20, stroke: 2.2 }),
        ),
  );
}

function tripCard(app, booking) {
  return h(
    'section',
    { class: 'card booking-block', id: 'booking-block', 'aria-labelledby': 'booking-title' },
    h(
      'div',
      { class: 'booking-head' },
      h('h2', { class: 'section-title', id: 'booking-title' }, 'Unterlagen dieser Reise'),
      booking.sending
        ? null
        : h(
            'button',
            { class: 'btn btn-quiet btn-small', type: 'button', dataset: { key: 'discard' }, onClick: () => app.discardBooking() },
            'Verwerfen',
          ),
    ),
    booking.error
      ? refusalLine(booking.error, { id: BOOKING_ERROR_ID })
      : null,
    h('ul', { class: 'file-list', 'aria-labelledby': 'booking-title' }, booking.files.map((file) => fileRow(app, file, booking))),
  );
}

function recentList(app, booking) {
  const recent = Array.isArray(app.store.recent) ? app.store.recent : [];
  const collecting = booking.files.length > 0;
  return h(
    'section',
    { class: 'recent', 'aria-labelledby': 'recent-title' },
    h('h2', { class: 'section-title', id: 'recent-title' }, 'Gerade im Buchungsprogramm geöffnet'),
    recent.length > 0
      ? h(
          'ul',
          { class: 'card recent-list', 'aria-labelledby': 'recent-title' },
          recent.map((file) => {
            const name = documentName(file.fileName);
            const when = shownTime(file.at);
            return h(
              'li',
              null,
              h(
                'button',
                {
                  class: 'recent-row',
                  type: 'button',
                  'aria-label': `${name} hinzufügen`,
                  title: 'Zur neuen Reise hinzufügen',
                  disabled: booking.sending === true,
                  dataset: { key: `recent-${file.path}` },
                  onClick: () => app.addRecent(file),
                },
                svg(icons.file, { size: 20, stroke: 1.9 }),
                h('span', { class: 'recent-text' }, h('span', { class: 'file-name' }, name), when ? h('span', { class: 'file-line' }, when) : null),
                h('span', { class: 'recent-plus', 'aria-hidden': 'true' }, svg(icons.plus, { size: 18, stroke: 2.2 })),
              ),
            );
          }),
        )
      : h(
          'p',
          { class: 'section-note' },
          collecting
            ? 'Alles, was Sie zuletzt geöffnet haben, ist schon in dieser Reise.'
            : 'Zeigen oder drucken Sie eine Unterlage in Ihrem Buchungsprogramm. Sie erscheint dann hier.',
        ),
  );
}

function dropZone(app, collecting) {
  return h(
    'section',
    // Without files the drop zone is the block the main page scrolls to.
    { class: collecting ? 'drop-zone is-compact' : 'drop-zone', id: collecting ? null : 'booking-block', 'aria-label': 'Unterlagen hinzufügen' },
    h(
      'div',
      { class: 'drop-zone-head' },
      svg(icons.upload, { size: 26, stroke: 1.9 }),
      h(
        'div',
        null,
        h('p', { class: 'drop-zone-title' }, collecting ? 'Fehlt etwas?' : 'PDFs hierher ziehen'),
        h(
          'p',
          { class: 'drop-zone-line' },
          collecting ? 'Ziehen Sie es auf das Fenster oder wählen Sie es aus.' : 'Alle PDFs einer Buchung: Bestätigung, Tickets, Gutscheine.',
        ),
      ),
    ),
    h(
      'button',
      { class: 'btn btn-secondary btn-small', type: 'button', dataset: { key: 'pick' }, onClick: () => app.pickFiles() },
      collecting ? 'Weitere Dateien' : 'Dateien auswählen',
    ),
  );
}

export function bookingPage(app) {
  const booking = app.store.booking;
  const collecting = booking.files.length > 0;
  const message = app.store.dropMessage;
  return h(
    'div',
    { class: 'page booking' },
    collecting
      ? tripCard(app, booking)
      : h('p', { class: 'page-intro' }, 'Fügen Sie alle PDFs einer Buchung hinzu, etwa aus einer E-Mail, und bestätigen Sie sie als eine Reise.'),
    message
      ? refusalLine(message, { class: 'field-error drop-message', id: DROP_MESSAGE_ID })
      : null,
    app.store.state?.autoImport === false ? recentList(app, booking) : null,
    dropZone(app, collecting),
  );
}

// Counting only what goes, and waiting for the checks.
export function confirmLabel(booking) {
  const going = booking.files.filter((f) => f.state === 'ready' || f.state === 'sent');
  const sent = booking.files.filter((f) => f.state === 'sent').length;
  if (booking.sending === true) return `Wird übertragen … ${sent} von ${going.length}`;
  return going.length === 1 ? 'Reise bestätigen (1 Datei)' : `Reise bestätigen (${going.length} Dateien)`;
}

export function confirmButton(app) {
  const booking = app.store.booking;
  if (!booking?.files?.length) return null;
  const checking = booking.files.some((f) => fileState(f.state) === 'checking');
  const going = booking.files.some((f) => f.state === 'ready' || f.state === 'sent');
  const ready = going && !checking;
  const sending = booking.sending === true;
  return h(
    'button',
    {
      class: sending ? 'btn btn-primary is-busy' : 'btn btn-primary',
      type: 'button',
      disabled: !ready || sending,
      dataset: { key: 'confirm' },
      onClick: () => app.confirmBooking(),
    },
    sending ? h('span', { class: 'spinner', 'aria-hidden': 'true' }) : null,
    confirmLabel(booking),
  );
}
