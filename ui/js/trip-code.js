// The Reisecode of a transferred trip and the customer's address that makes
// it all the phone needs: the block used in an opened trip, in the test
// booking's result and in the dialog "Neue Reise übernommen", which comes up
// by itself when a PDF made a new trip. Trips that arrive while the dialog is
// open wait their turn, so no Reisecode disappears before it was read.

import { core, errorText } from './core.js';
import { h, svg, announce, setBusy, copyText } from './dom.js';
import { icons } from './icons.js';
import { closeDialog, animateDialogClose } from './motion.js';
import { departure, isValidEmail } from './format.js';

export const COPIED_MS = 2000;
const EXAMPLE_EMAIL = 'name@beispiel.de';

const filled = (text) => typeof text === 'string' && text.trim() !== '';
const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const sameAddress = (a, b) => String(a ?? '').trim().toLowerCase() === String(b ?? '').trim().toLowerCase();

export function needsEmail(trip) {
  return trip?.hasEmail !== true;
}

// What was typed into an address field, by trip id, for the page's whole
// life: the overview is rebuilt on every activity event and every minute.
const drafts = new Map();

export function tripName(trip) {
  if (filled(trip?.title)) return trip.title;
  if (filled(trip?.destination)) return trip.destination;
  return 'Reise';
}

export function tripFacts(trip) {
  return [filled(trip?.destination) ? trip.destination : null, departure(trip)].filter(Boolean).join(' · ');
}

function copyButton(code, key) {
  let timer = null;
  const restore = (button) => {
    if (!button.isConnected) return;
    button.replaceChildren(svg(icons.copy, { size: 18, stroke: 2 }), h('span', { class: 'copy-word' }, 'Kopieren'));
  };
  const button = h(
    'button',
    {
      class: 'btn btn-secondary btn-small copy-btn',
      type: 'button',
      'aria-label': `Reisecode ${code} kopieren`,
      dataset: { key: `copy-${key}` },
      onClick: async () => {
        const ok = await copyText(code);
        clearTimeout(timer);
        button.replaceChildren(
          ok
            ? svg(icons.check, { size: 18, stroke: 2.6, className: 'icon icon-draw' })
            : svg(icons.alert, { size: 18, stroke: 2 }),
          h('span', { class: 'copy-word btn-label' }, ok ? 'Kopiert' : 'Markieren'),
        );
        announce(ok ? 'Kopiert.' : 'Kopieren ging nicht. Bitte den Code markieren und abschreiben.');
        timer = setTimeout(() => restore(button), COPIED_MS);
      },
    },
    svg(icons.copy, { size: 18, stroke: 2 }),
    h('span', { class: 'copy-word' }, 'Kopieren'),
  );
  return button;
}

// The block: a box with the code and its copy button, and under it the
// address part, worked out again after each change of the block.
export function tripCode(givenTrip, { key, onSaved } = {}) {
  let trip = { ...givenTrip };
  const k = key ?? trip.id;
  const code = filled(trip.accessCode) ? trip.accessCode.trim() : '';
  const fieldId = `trip-email-${k}`;
  // A trip the portal gave no code has nothing to show or copy; its address
  // part stays, since the customer's address is still asked for.
  const el = h(
    'div',
    { class: 'trip-code-block' },
    code
      ? h(
          'div',
          { class: 'trip-code' },
          h(
            'div',
            { class: 'trip-code-text' },
            h('p', { class: 'trip-code-label' }, 'Reisecode'),
            h('p', { class: 'trip-code-value' }, code),
          ),
          copyButton(code, k),
        )
      : null,
  );
  let place = document.createTextNode('');
  el.appendChild(place);

  const entry = () => drafts.get(trip.id);
  const correcting = () => filled(trip.email) && entry()?.editing !== undefined && entry().editing === trip.email;

  function addressPart() {
    if (needsEmail(trip) || correcting()) return addressForm();
    if (filled(trip.email)) return addressLine();
    return document.createTextNode('');
  }

  function redraw(focus) {
    const next = addressPart();
    place.replaceWith(next);
    place = next;
    if (focus) focus(next);
  }

  function addressLine() {
    return h(
      // A div holding a p: a span in the flex box would drop out of WebKit's
      // accessibility tree.
      'div',
      { class: 'email-sent', tabindex: '-1', dataset: { key: `email-${k}` } },
      svg(icons.check, { size: 18, stroke: 2.4 }),
      h(
        'p',
        null,
        'Die Bestätigung geht an ',
        h('strong', null, trip.email),
        '. ',
        h(
          'button',
          {
            class: 'link',
            type: 'button',
            'aria-label': `E-Mail-Adresse ${trip.email} ändern`,
            dataset: { key: `email-change-${k}` },
            onClick: () => {
              drafts.set(trip.id, { value: trip.email, error: '', editing: trip.email });
              redraw((form) => {
                const input = form.querySelector('input');
                input?.focus();
                input?.select();
              });
            },
          },
          'Ändern',
        ),
      ),
    );
  }

  function addressForm() {
    const typed = entry() ?? { value: '', error: '' };
    const editing = correcting();
    const errorLine = h(
      'p',
      { class: 'field-error', id: `${fieldId}-error`, role: 'alert' },
      typed.error ? [svg(icons.alert, { size: 18, stroke: 2 }), h('span', null, typed.error)] : null,
    );
    const input = h('input', {
      class: 'text-input',
      type: 'email',
      id: fieldId,
      autocomplete: 'off',
      spellcheck: 'false',
      placeholder: EXAMPLE_EMAIL,
      'aria-describedby': `${fieldId}-hint ${fieldId}-error`,
      'aria-invalid': typed.error ? 'true' : null,
      dataset: { key: `email-input-${k}` },
      onInput: () => {
        const current = entry() ?? { value: '', error: '' };
        drafts.set(trip.id, { ...current, value: input.value, error: '' });
        if (current.error) {
          input.removeAttribute('aria-invalid');
          errorLine.replaceChildren();
        }
      },
    });
    input.value = typed.value ?? '';
    const save = h('button', { class: 'btn btn-secondary btn-small', type: 'submit', dataset: { key: `email-save-${k}` } }, 'Speichern');
    const cancel = editing
      ? h(
          'button',
          {
            class: 'link',
            type: 'button',
            dataset: { key: `email-cancel-${k}` },
            onClick: () => {
              drafts.delete(trip.id);
              redraw((line) => line.querySelector('[data-key^="email-change-"]')?.focus());
            },
          },
          'Abbrechen',
        )
      : null;
    const form = h(
      'form',
      {
        class: 'email-part',
        novalidate: true,
        onSubmit: (event) => {
          event.preventDefault();
          submit();
        },
      },
      h('label', { class: 'field-label', for: fieldId }, 'E-Mail-Adresse des Kunden'),
      h('div', { class: 'email-form' }, input, save),
      h(
        'p',
        { class: 'email-hint', id: `${fieldId}-hint` },
        editing ? 'Die Bestätigung geht dann an die neue Adresse.' : 'Dann braucht Ihr Kunde in der App nur den Reisecode.',
      ),
      errorLine,
      cancel,
    );

    function fail(sentence) {
      const current = entry() ?? { value: input.value };
      drafts.set(trip.id, { ...current, value: input.value, error: sentence });
      input.setAttribute('aria-invalid', 'true');
      errorLine.replaceChildren(svg(icons.alert, { size: 18, stroke: 2 }), h('span', null, sentence));
      input.focus();
      return false;
    }

    async function submit() {
      const address = input.value.trim();
      if (!isValidEmail(address)) {
        return fail(address ? 'Bitte prüfen Sie die E-Mail-Adresse.' : 'Bitte tragen Sie die E-Mail-Adresse Ihres Kunden ein.');
      }
      if (editing && sameAddress(address, trip.email)) {
        // The same address again corrects nothing: no request.
        drafts.delete(trip.id);
        redraw((line) => line.querySelector('[data-key^="email-change-"]')?.focus());
        return true;
      }
      setBusy(save, true, 'Speichern …');
      input.disabled = true;
      if (cancel) cancel.disabled = true;
      try {
        const reply = await core.setTripEmail(trip.id, address);
        drafts.delete(trip.id);
        const sent = isRecord(reply) && filled(reply.email) ? reply.email : address;
        announce(`Gespeichert. Die Bestätigung geht an ${sent}.`);
        saved(isRecord(reply) ? reply : { email: address, hasEmail: true });
        // The line that replaced the field takes the focus; in the dialog the
        // block was drawn anew meanwhile, so the line is looked up by its key.
        requestAnimationFrame(() => {
          const line = place.isConnected ? place : [...document.querySelectorAll('[data-key]')].find((x) => x.dataset.key === `email-${k}`);
          line?.focus();
        });
        return true;
      } catch (error) {
        setBusy(save, false);
        input.disabled = false;
        if (cancel) cancel.disabled = false;
        return fail(errorText(error));
      }
    }

    form.submitTyped = submit;
    form.saveTyped = () => {
      const text = input.value.trim();
      if (text === '' || (editing && sameAddress(text, trip.email))) return Promise.resolve(true);
      return submit();
    };
    return form;
  }

  function saved(reply) {
    trip = { ...trip, ...reply };
    redraw();
    if (onSaved) onSaved(reply);
  }

  redraw();
  // The dialog's main button saves what was typed before it goes on.
  el.saveTyped = () => (typeof place.saveTyped === 'function' ? place.saveTyped() : Promise.resolve(true));
  el.hasForm = () => typeof place.saveTyped === 'function';
  return el;
}

// ---------------------------------------------------------------------------
// The dialog "Neue Reise übernommen".

let open = null; // the one dialog on screen
const shown = new Set(); // trips the dialog has shown and moved past

const SAME_FIELDS = ['title', 'destination', 'startDate', 'accessCode', 'hasEmail', 'email'];

function markSeen(trips) {
  const ids = trips.map((t) => t.id).filter(filled);
  for (const id of ids) shown.add(id);
  if (ids.length > 0) core.newTripsSeen(ids).catch((error) => console.error('new trips not marked seen', error));
}

function sayArrived(trip) {
  const code = filled(trip.accessCode) ? ` Reisecode ${trip.accessCode.trim()}.` : '';
  announce(`Neue Reise übernommen: ${tripName(trip)}.${code}`);
}

function buildDialog() {
  const state = { current: null, waiting: [], moving: false, block: null };
  const body = h('div', { class: 'dialog-text new-trip-body', id: 'new-trip-body' });
  const main = h('button', { class: 'btn btn-primary', type: 'button', dataset: { key: 'new-trip-next' } }, 'Fertig');
  const portal = h(
    'button',
    {
      class: 'link',
      type: 'button',
      dataset: { key: 'new-trip-portal' },
      onClick: () => core.openUrl('trip', state.current?.id).catch(() => {}),
    },
    'Im Portal ansehen',
  );
  const dialog = h(
    'dialog',
    { class: 'dialog is-wide new-trip-dialog', 'aria-labelledby': 'new-trip-title', 'aria-describedby': 'new-trip-body' },
    h('h2', { class: 'dialog-title', id: 'new-trip-title' }, 'Neue Reise übernommen'),
    body,
    h('div', { class: 'dialog-actions' }, portal, main),
  );

  const label = () => (state.waiting.length > 0 ? `Nächste Reise (${state.waiting.length} weitere)` : 'Fertig');
  const renewLabel = () => main.replaceChildren(label());

  function showTrip(trip) {
    state.current = trip;
    const facts = tripFacts(trip);
    state.block = tripCode(trip, { key: 'new', onSaved: (reply) => showTrip({ ...state.current, ...reply }) });
    // replaceChildren would draw a left-out part as the word "null".
    const parts = [h('p', { class: 'new-trip-name' }, tripName(trip)), facts ? h('p', { class: 'fact' }, facts) : null, state.block];
    body.replaceChildren(...parts.filter(Boolean));
  }

  function focusStart() {
    const input = body.querySelector('input');
    (input ?? main).focus();
  }

  function offer(trip) {
    if (trip.id === state.current?.id) {
      if (SAME_FIELDS.every((f) => (trip[f] ?? null) === (state.current[f] ?? null))) return;
      const had = document.activeElement?.dataset?.key;
      showTrip({ ...state.current, ...trip });
      const back = had ? [...dialog.querySelectorAll('[data-key]')].find((el) => el.dataset.key === had) : null;
      back?.focus();
      return;
    }
    const at = state.waiting.findIndex((t) => t.id === trip.id);
    if (at >= 0) {
      state.waiting[at] = trip;
      return;
    }
    state.waiting.push(trip);
    renewLabel();
    announce(`Noch eine neue Reise übernommen: ${tripName(trip)}. Sie folgt nach dieser.`);
  }

  main.addEventListener('click', async () => {
    if (state.moving) return;
    state.moving = true;
    try {
      if (state.block?.hasForm() && !(await state.block.saveTyped())) return;
      if (state.waiting.length === 0) {
        closeDialog(dialog);
        return;
      }
      markSeen([state.current]);
      const next = state.waiting.shift();
      showTrip(next);
      renewLabel();
      sayArrived(next);
      requestAnimationFrame(focusStart);
    } finally {
      state.moving = false;
    }
  });

  animateDialogClose(dialog);
  dialog.addEventListener('close', () => {
    // Every trip it held was announced and is in the overview with its code.
    markSeen([state.current, ...state.waiting].filter(Boolean));
    state.waiting = [];
    if (open?.dialog === dialog) open = null;
    dialog.remove();
  });

  return { dialog, showTrip, offer, focusStart, renewLabel };
}

export function newTripDialog(item) {
  const trip = isRecord(item?.trip) && filled(item.trip.id) ? item.trip : null;
  if (!trip || shown.has(trip.id)) return;
  if (open && open.dialog.isConnected && open.dialog.open) {
    open.offer(trip);
    return;
  }
  const made = buildDialog();
  made.showTrip(trip);
  made.renewLabel();
  document.body.appendChild(made.dialog);
  made.dialog.showModal();
  made.focusStart();
  sayArrived(trip);
  open = made;
}
