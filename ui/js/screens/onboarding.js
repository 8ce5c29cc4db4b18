// The guided setup: one task per step, a title, at most one sentence of why,
// one main button and at most one quiet second one. Somebody who has just
// downloaded the program must never wonder what to do next. The step reached
// after pairing is remembered, so a window closed half way opens where it
// left off; the core's `onboarded` ends the setup for good.

import { core, errorText, closeWindow } from '../core.js';
import { h, svg, announce, setBusy, setDone } from '../dom.js';
import { icons } from '../icons.js';
import { leave, opening, stagger } from '../motion.js';
import { codeChars, formatCode, isValidEmail, platform, workingPlace, CODE_LENGTH } from '../format.js';
import { tripCode, needsEmail } from '../trip-code.js';

export const STEP_KEY = 'tessaro.setupStep';
const ADVANCE_MS = 1400;
const OPENING_MS = 700;
const SVG_NS = 'http://www.w3.org/2000/svg';

const filled = (text) => typeof text === 'string' && text.trim() !== '';
const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// welcome and done are the doors, not steps, and carry no number.
export function stepList(on = platform) {
  return on === 'mac'
    ? ['welcome', 'connect', 'autostart', 'notifications', 'program', 'test', 'done']
    : ['welcome', 'connect', 'autostart', 'program', 'test', 'done'];
}

export function stepNumber(id, on = platform) {
  const counted = stepList(on).filter((s) => s !== 'welcome' && s !== 'done');
  const at = counted.indexOf(id);
  return at < 0 ? null : { n: at + 1, m: counted.length };
}

// No way back to the code after pairing.
export function backTarget(id, on = platform) {
  switch (id) {
    case 'connect':
      return 'welcome';
    case 'notifications':
      return 'autostart';
    case 'program':
      return on === 'mac' ? 'notifications' : 'autostart';
    case 'test':
      return 'program';
    default:
      return null;
  }
}

const rememberedSteps = (on) => stepList(on).slice(stepList(on).indexOf('autostart'));

export function entryStep(state, stored, on = platform) {
  if (state?.paired !== true) return 'welcome';
  return rememberedSteps(on).includes(stored) ? stored : 'autostart';
}

// A paired state whose onboarded is null or missing counts as set up.
export function needsSetup(state) {
  return !state || state.paired !== true || state.onboarded === false;
}

// The code pulled out of a pasted text: two groups of four at word
// boundaries, else what follows the last colon ("Ihr Code: k7px-m3qd").
export function codeFromPaste(text) {
  const upper = String(text ?? '').toUpperCase();
  const match = /\b([A-Z0-9]{4})[ -]?([A-Z0-9]{4})\b/.exec(upper);
  if (match) return codeChars(match[1] + match[2]);
  return codeChars(upper.slice(upper.lastIndexOf(':') + 1));
}

function readStep() {
  try {
    return globalThis.localStorage?.getItem(STEP_KEY) ?? null;
  } catch {
    return null;
  }
}

// A failed write only means the setup restarts at autostart, which is harmless.
function writeStep(id) {
  try {
    if (id === null) globalThis.localStorage?.removeItem(STEP_KEY);
    else globalThis.localStorage?.setItem(STEP_KEY, id);
  } catch {
    // nothing to do
  }
}

// ---------------------------------------------------------------------------
// Small parts shared by the steps.

function title(text) {
  return h('h1', { class: 'title', id: 'setup-title', tabindex: '-1' }, text);
}

function lead(text) {
  return h('p', { class: 'lead' }, text);
}

function drawn(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) el.setAttribute(name, String(value));
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
}

function stepMark(icon, tone, done = false) {
  const ring = drawn(
    'svg',
    { class: 'step-ring', viewBox: '0 0 80 80', 'aria-hidden': 'true' },
    drawn('circle', { cx: 40, cy: 40, r: 38, pathLength: 1 }),
  );
  const mark = h(
    'div',
    { class: `step-mark is-${tone}${done ? ' is-done' : ''}`, 'aria-hidden': 'true' },
    svg(icon, { size: 30, stroke: 2, className: icon === icons.check ? 'icon icon-draw step-icon' : 'icon step-icon' }),
    ring,
  );
  return mark;
}

function statusLine(text, tone = 'ok') {
  return h(
    'p',
    { class: `step-status is-${tone}`, role: 'status' },
    svg(tone === 'ok' ? icons.check : icons.info, { size: 20, stroke: 2.2 }),
    h('span', null, text),
  );
}

function errorLine(text) {
  return h('p', { class: 'step-error', role: 'alert' }, svg(icons.alert, { size: 20, stroke: 2 }), h('span', null, text));
}

function feedback(extra = {}) {
  return h('div', { class: 'setup-feedback', id: 'setup-feedback', ...extra });
}

function mainButton(text, onClick) {
  return h('button', { class: 'btn btn-primary btn-block', type: 'button', dataset: { key: 'setup-main' }, onClick }, text);
}

// The footer always keeps room for the second button, so the main button
// sits in the same place on every step; a hidden one keeps its room.
function laterButton(text, onClick, hidden = false) {
  return h(
    'button',
    { class: hidden ? 'btn-later is-hidden' : 'btn-later', type: 'button', 'aria-hidden': hidden ? 'true' : null, tabindex: hidden ? '-1' : null, dataset: { key: 'setup-later' }, onClick },
    text,
  );
}

function hideLater(button) {
  button.classList.add('is-hidden');
  button.setAttribute('aria-hidden', 'true');
  button.setAttribute('tabindex', '-1');
}

// ---------------------------------------------------------------------------
// The code cells: eight drawn boxes over one real, invisible text input, so
// typing, pasting, the screen reader and autofill all work on a plain field.

function codeCells({ onChange, onComplete }) {
  const input = h('input', {
    class: 'code-input',
    type: 'text',
    inputmode: 'text',
    autocomplete: 'one-time-code',
    autocapitalize: 'characters',
    autocorrect: 'off',
    spellcheck: 'false',
    maxlength: '16',
    'aria-label': 'Code aus dem Portal, 8 Zeichen',
    'aria-describedby': 'setup-feedback',
    dataset: { key: 'code' },
  });
  const cells = Array.from({ length: CODE_LENGTH }, (_, i) => h('span', { class: 'code-cell', dataset: { index: i } }));
  const boxes = h('div', { class: 'code-boxes', 'aria-hidden': 'true' }, cells.slice(0, 4), h('span', { class: 'code-dash' }), cells.slice(4));
  const el = h('div', { class: 'code-cells' }, boxes, input);
  let painted = Array(CODE_LENGTH).fill('');
  let code = '';

  const wholly = () => input.value !== '' && input.selectionStart === 0 && input.selectionEnd === input.value.length;
  const ranged = () => input.selectionStart !== input.selectionEnd;

  function paint() {
    const focused = document.activeElement === input;
    let arrival = 0;
    cells.forEach((cell, i) => {
      const ch = code[i] ?? '';
      if (ch !== painted[i]) {
        cell.replaceChildren(ch ? h('span', { class: 'cell-char', style: `--n: ${arrival++}` }, ch) : '');
      }
      cell.classList.toggle('is-filled', i < code.length);
      cell.classList.toggle('is-active', focused && !wholly() && code.length < CODE_LENGTH && i === code.length);
      cell.classList.toggle('is-selected', focused && wholly() && i < code.length);
    });
    painted = cells.map((_, i) => code[i] ?? '');
  }

  function toEnd() {
    if (ranged()) return;
    const end = input.value.length;
    input.setSelectionRange(end, end);
  }

  function setCode(next) {
    code = next;
    input.value = next;
    if (document.activeElement === input) input.setSelectionRange(next.length, next.length);
    paint();
    onChange(code);
    if (code.length === CODE_LENGTH) onComplete(code);
  }

  function setState(state) {
    el.classList.remove('is-busy', 'is-ok', 'is-error');
    if (state) {
      if (state === 'error') void el.offsetWidth; // restarts the shake
      el.classList.add(`is-${state}`);
    }
    input.disabled = state === 'busy' || state === 'ok';
    paint();
  }

  input.addEventListener('input', () => {
    el.classList.remove('is-error');
    setCode(codeChars(input.value));
  });
  input.addEventListener('paste', (event) => {
    const text = event.clipboardData?.getData('text') ?? '';
    if (text === '') return;
    event.preventDefault();
    el.classList.remove('is-error');
    setCode(codeFromPaste(text));
  });
  // Editing happens at the end, which is all a code of eight characters needs.
  input.addEventListener('keydown', (event) => {
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(event.key)) event.preventDefault();
  });
  for (const name of ['focus', 'click', 'keyup']) {
    input.addEventListener(name, () => {
      toEnd();
      paint();
    });
  }
  input.addEventListener('select', paint);
  input.addEventListener('blur', paint);
  paint();

  return {
    el,
    input,
    setState,
    get code() {
      return code;
    },
    selectAll() {
      input.focus();
      input.select();
      paint();
    },
  };
}

// ---------------------------------------------------------------------------
// The drawings of the done step (inline vector pictures, not images).

const GLYPH =
  'M7.08 12.41A6.2 6.2 0 1 1 14.92 12.41L11 15.6ZM13.5 7.6A2.5 2.5 0 1 0 8.5 7.6A2.5 2.5 0 1 0 13.5 7.6ZM10.1 14.6h1.8v3h-1.8ZM13.1 19.3A2.1 2.1 0 1 0 8.9 19.3A2.1 2.1 0 1 0 13.1 19.3Z';

function menuBarDrawing() {
  const picture = drawn(
    'svg',
    { class: 'tray-drawing-svg', viewBox: '0 0 360 96', role: 'img', 'aria-label': 'Menüleiste oben rechts mit dem Pelora-Tessaro-Symbol' },
    drawn('rect', { x: 0, y: 8, width: 360, height: 34, rx: 10, fill: '#ebe8e4' }),
    drawn('text', { x: 16, y: 30, class: 'drawing-words', 'xml:space': 'preserve' }, 'Finder   Ablage   Bearbeiten'),
    drawn('path', { d: 'M258 22a9 9 0 0 1 12 0M261 25a5 5 0 0 1 6 0', class: 'drawing-line' }),
    drawn('circle', { cx: 264, cy: 28.5, r: 1.2, fill: '#1f2328' }),
    drawn('rect', { x: 280, y: 19, width: 20, height: 11, rx: 3, class: 'drawing-line' }),
    drawn('rect', { x: 282.5, y: 21.5, width: 12, height: 6, rx: 1.5, fill: '#1f2328' }),
    drawn('text', { x: 312, y: 30, class: 'drawing-words' }, '09:41'),
    drawn('circle', { cx: 224, cy: 25, r: 15, class: 'drawing-pulse' }),
    drawn('circle', { cx: 224, cy: 25, r: 15, fill: '#fbe8e2', stroke: '#e5694c', 'stroke-width': 2 }),
    drawn('path', { d: GLYPH, fill: '#1f2328', transform: 'translate(213 14)' }),
    drawn('path', { d: 'M224 46v22', stroke: '#e5694c', 'stroke-width': 2, 'stroke-linecap': 'round' }),
    drawn('text', { x: 224, y: 88, 'text-anchor': 'middle', class: 'drawing-label' }, 'Pelora Tessaro'),
  );
  return h('figure', { class: 'tray-drawing' }, picture);
}

function taskbarDrawing() {
  const picture = drawn(
    'svg',
    { class: 'tray-drawing-svg', viewBox: '0 0 360 104', role: 'img', 'aria-label': 'Taskleiste unten rechts mit dem Pelora-Tessaro-Symbol' },
    drawn('text', { x: 196, y: 18, 'text-anchor': 'middle', class: 'drawing-label' }, 'Pelora Tessaro'),
    drawn('path', { d: 'M196 26v22', stroke: '#e5694c', 'stroke-width': 2, 'stroke-linecap': 'round' }),
    drawn('rect', { x: 0, y: 52, width: 360, height: 44, rx: 8, fill: '#ebe8e4' }),
    drawn('circle', { cx: 160, cy: 74, r: 12, class: 'drawing-line', 'stroke-dasharray': '3 3' }),
    drawn('path', { d: 'M155 77l5-5 5 5', class: 'drawing-line' }),
    drawn('circle', { cx: 196, cy: 74, r: 15, class: 'drawing-pulse' }),
    drawn('rect', { x: 184, y: 62, width: 24, height: 24, rx: 6, fill: '#e5694c' }),
    drawn('path', { d: GLYPH, fill: '#ffffff', transform: 'translate(187.4 64.6) scale(0.78)' }),
    drawn('path', { d: 'M226 72a9 9 0 0 1 12 0M229 75a5 5 0 0 1 6 0', class: 'drawing-line' }),
    drawn('text', { x: 300, y: 72, 'text-anchor': 'middle', class: 'drawing-words' }, '09:41'),
    drawn('text', { x: 300, y: 88, 'text-anchor': 'middle', class: 'drawing-words' }, '23.09.2026'),
  );
  return h(
    'figure',
    { class: 'tray-drawing' },
    picture,
    h('figcaption', { class: 'tray-caption' }, 'Nicht zu sehen? Auf den kleinen Pfeil ', h('span', { class: 'caret-sign' }, '^'), ' klicken.'),
  );
}

// ---------------------------------------------------------------------------
// The screen.

export function setupScreen(app) {
  const { store } = app;
  const on = platform;
  const steps = stepList(on);

  const back = h(
    'button',
    { class: 'setup-back', type: 'button', dataset: { key: 'setup-back' }, onClick: () => goBack() },
    svg(icons.chevronLeft, { size: 20, stroke: 2.2 }),
    'Zurück',
  );
  const count = h('p', { class: 'setup-count', 'aria-live': 'polite' });
  const fill = h('div', { class: 'setup-progress-fill' });
  const top = h('div', { class: 'setup-top' }, back, count, h('div', { class: 'setup-progress', 'aria-hidden': 'true' }, fill));
  const body = h('div', { class: 'setup-body' });
  const footer = h('div', { class: 'setup-footer' });
  const el = h('section', { class: 'screen setup', 'aria-labelledby': 'setup-title' }, top, body, footer);

  const screen = { current: null, view: null, moving: false };
  let shownNumber = null;

  const next = () => {
    const at = steps.indexOf(screen.current);
    if (at >= 0 && at + 1 < steps.length) show(steps[at + 1], 1);
  };
  const goBack = () => {
    const target = backTarget(screen.current, on);
    if (target) show(target, -1);
  };
  const takeState = (reply) => {
    if (isRecord(reply)) store.state = reply;
  };

  // -- the steps ------------------------------------------------------------

  const builders = {
    welcome() {
      return {
        body: [
          store.disconnected === true &&
            h(
              'div',
              { class: 'notice-card tone-warn setup-notice', role: 'status' },
              svg(icons.info, { size: 22, stroke: 1.9 }),
              h('p', { class: 'notice-text' }, 'Die Verbindung wurde getrennt. Bitte verbinden Sie neu.'),
            ),
          h('img', { class: 'app-icon', src: 'assets/app-icon.png', width: '104', height: '104', alt: '' }),
          title('Pelora Tessaro'),
          lead('In zwei Minuten eingerichtet.'),
        ],
        footer: [mainButton('Los geht’s', next), laterButton('', null, true)],
      };
    },

    connect() {
      let pairing = false;
      let paired = false;
      const fb = feedback({ class: 'setup-feedback is-code' });
      const button = mainButton('Verbinden', () => (paired ? next() : pair(cells.code)));
      button.disabled = true;
      const cells = codeCells({
        onChange(code) {
          button.disabled = code.length !== CODE_LENGTH;
          if (!pairing) fb.replaceChildren();
        },
        onComplete: (code) => pair(code),
      });

      async function pair(value) {
        if (pairing || paired || value.length !== CODE_LENGTH) return;
        pairing = true;
        cells.setState('busy');
        setBusy(button, true, 'Wird verbunden …');
        fb.replaceChildren();
        try {
          const reply = await core.pair(formatCode(value));
          takeState(reply);
          store.disconnected = false;
          paired = true;
          pairing = false;
          cells.setState('ok');
          setDone(button, 'Verbunden');
          button.focus();
          const name = filled(store.state?.agency?.name) ? store.state.agency.name : 'Ihrem Reisebüro';
          fb.replaceChildren(statusLine(`Verbunden mit ${name}`));
          announce(`Verbunden mit ${name}.`);
          setTimeout(() => {
            if (screen.current === 'connect' && el.isConnected) next();
          }, ADVANCE_MS);
        } catch (error) {
          pairing = false;
          setBusy(button, false);
          cells.setState('error');
          fb.replaceChildren(errorLine(errorText(error)));
          // The next character typed starts a new code.
          cells.selectAll();
        }
      }

      return {
        body: [
          stepMark(icons.link, 'coral'),
          title('Mit Ihrem Reisebüro verbinden'),
          lead('Den Code zeigt Ihnen das Pelora-Portal.'),
          h(
            'button',
            {
              class: 'btn btn-secondary btn-small',
              type: 'button',
              dataset: { key: 'portal-code' },
              onClick: () => core.openUrl('tessaro').catch(() => {}),
            },
            svg(icons.external, { size: 18, stroke: 2 }),
            'Code im Portal holen',
          ),
          cells.el,
          fb,
        ],
        footer: [button, laterButton('', null, true)],
        focus: cells.input,
      };
    },

    autostart() {
      const isOn = store.state?.autostart === true;
      const mark = stepMark(icons.power, 'coral', isOn);
      const fb = feedback();
      if (isOn) fb.append(statusLine('Eingeschaltet'));
      const later = laterButton('Später', next, isOn);
      const button = mainButton(isOn ? 'Weiter' : 'Einschalten', async () => {
        if (store.state?.autostart === true) {
          next();
          return;
        }
        setBusy(button, true, 'Wird eingeschaltet …');
        fb.replaceChildren();
        try {
          takeState(await core.setSetting('autostart', true));
          setDone(button, 'Eingeschaltet', 'Weiter');
          mark.classList.add('is-done');
          hideLater(later);
          fb.replaceChildren(statusLine('Eingeschaltet'));
        } catch (error) {
          setBusy(button, false);
          fb.replaceChildren(errorLine(errorText(error)));
        }
        button.focus();
      });
      return {
        body: [
          mark,
          title('Mit dem Computer starten'),
          lead('Damit keine Buchung verloren geht, auch nach einem Neustart.'),
          on === 'mac' && h('p', { class: 'setup-aside' }, 'Der Mac meldet danach „Hintergrundobjekt hinzugefügt“. Das ist richtig so.'),
          fb,
        ],
        footer: [button, later],
      };
    },

    notifications() {
      let asked = false;
      const fb = feedback();
      const later = laterButton('Später', next);
      const sample = h(
        'div',
        { class: 'sample-notification', 'aria-hidden': 'true' },
        h('img', { src: 'assets/app-icon.png', width: '40', height: '40', alt: '' }),
        h(
          'div',
          null,
          h('p', { class: 'sample-name' }, 'Pelora Tessaro'),
          h('p', { class: 'sample-line' }, 'Neue Reise übernommen: Antalya · Reisecode K7P-M3Q-D9X'),
        ),
      );
      const button = mainButton('Mitteilungen erlauben', async () => {
        if (asked) {
          next();
          return;
        }
        setBusy(button, true, 'Einen Moment …');
        let granted = false;
        try {
          granted = (await core.requestNotifications())?.granted === true;
        } catch {
          granted = false; // nobody can fix it here; the setup must not get stuck
        }
        asked = true;
        if (granted) {
          setDone(button, 'Erlaubt', 'Weiter');
          fb.replaceChildren(statusLine('Erlaubt'));
        } else {
          setBusy(button, false);
          button.replaceChildren('Weiter');
          fb.replaceChildren(statusLine('Abgelehnt. Sie können das später in den Einstellungen ändern.', 'idle'));
        }
        hideLater(later);
        button.focus();
      });
      return {
        body: [sample, title('Mitteilungen erlauben'), lead('Sie sehen sofort, wenn eine Reise angekommen ist.'), fb],
        footer: [button, later],
      };
    },

    program() {
      const found = programFound(store.state);
      return {
        body: found
          ? [stepMark(icons.check, 'ok'), title('Buchungsprogramm gefunden'), lead('Was Sie dort anzeigen, drucken oder speichern, kommt von selbst an.')]
          : [
              stepMark(icons.computer, 'idle'),
              title('Buchungsprogramm'),
              lead('Ihr Buchungsprogramm wird erkannt, sobald Sie es öffnen. Als PDF gespeicherte Unterlagen kommen auch so an.'),
            ],
        footer: [mainButton('Weiter', next), laterButton('', null, true)],
        update(state) {
          if (programFound(state) !== found) show('program', 0);
        },
      };
    },

    test() {
      let sent = false;
      const mark = stepMark(icons.send, 'coral');
      const fb = feedback({ 'aria-live': 'polite' });
      const contact = filled(store.state?.agency?.contactEmail) ? store.state.agency.contactEmail : '';
      const input = h('input', {
        class: 'text-input',
        type: 'email',
        id: 'test-email',
        autocomplete: 'email',
        spellcheck: 'false',
        dataset: { key: 'test-email' },
        onInput: () => input.removeAttribute('aria-invalid'),
      });
      input.value = contact;
      const field = h('div', { class: 'setup-field' }, h('label', { class: 'field-label', for: 'test-email' }, 'Die Testreise erscheint im Tourlotse von'), input);
      const later = laterButton('Überspringen', next);
      const button = mainButton('Testbuchung senden', async () => {
        if (sent) {
          next();
          return;
        }
        const address = input.value.trim();
        if (address !== '' && !isValidEmail(address)) {
          input.setAttribute('aria-invalid', 'true');
          fb.replaceChildren(errorLine('Bitte prüfen Sie die E-Mail-Adresse.'));
          input.focus();
          return;
        }
        input.removeAttribute('aria-invalid');
        fb.replaceChildren();
        setBusy(button, true, 'Wird gesendet …');
        try {
          const reply = await core.sendTestBooking(address);
          app.upsertActivity(reply);
          sent = true;
          setDone(button, 'Gesendet', 'Weiter');
          for (const part of [later, field, mark]) part.classList.add('is-hidden');
          hideLater(later);
          fb.replaceChildren(testResult(reply, address));
        } catch (error) {
          setBusy(button, false);
          fb.replaceChildren(errorLine(errorText(error)));
        }
        button.focus();
      });
      return {
        body: [mark, title('Einmal ausprobieren'), lead('Eine Testreise zeigt, dass alles ankommt.'), field, fb],
        footer: [button, later],
      };
    },

    done() {
      writeStep(null);
      core
        .setSetting('onboarded', true)
        .then(takeState)
        .catch(() => {}); // the next window then opens the setup again at autostart
      const button = mainButton('Fenster schließen', async () => {
        let closed = false;
        try {
          closed = (await closeWindow()) === true;
        } catch {
          closed = false;
        }
        if (!closed) {
          store.trayHint = true;
          app.go('main');
        }
      });
      return {
        body: [
          stepMark(icons.check, 'ok'),
          title('Alles eingerichtet.'),
          lead(workingPlace(on)),
          on === 'windows' ? taskbarDrawing() : menuBarDrawing(),
          h(
            'div',
            { class: 'next-hint' },
            svg(icons.info, { size: 20, stroke: 2 }),
            h('p', null, 'Zeigen Sie in Ihrem Buchungsprogramm eine Reisebestätigung an. Die Reise kommt von selbst an.'),
          ),
        ],
        footer: [button, laterButton('', null, true)],
      };
    },
  };

  function testResult(reply, typed) {
    const item = isRecord(reply) ? reply : {};
    if (!['created', 'updated', 'attached'].includes(item.status)) {
      return errorLine(filled(item.message) ? item.message : 'Die Testbuchung ist nicht angekommen.');
    }
    const trip = isRecord(item.trip) ? item.trip : null;
    const recipient = typed || (filled(store.state?.agency?.contactEmail) ? store.state.agency.contactEmail : '');
    let withoutEmail = false;
    if (trip) withoutEmail = trip.hasEmail === null || trip.hasEmail === undefined ? recipient === '' : needsEmail(trip);
    return h(
      'div',
      { class: 'result-card', role: 'status' },
      h('p', { class: 'result-title' }, svg(icons.check, { size: 20, stroke: 2.4 }), 'Testreise angelegt'),
      trip && filled(trip.accessCode) ? tripCode(trip, { key: 'test' }) : null,
      recipient && !withoutEmail
        ? h('p', { class: 'result-text' }, 'In der Tourlotse-App mit ', h('strong', null, recipient), ' anmelden und den Reisecode eingeben.')
        : h('p', { class: 'result-text' }, 'Mit der E-Mail-Adresse Ihres Kunden reicht in der Tourlotse-App der Reisecode.'),
      trip
        ? h(
            'button',
            { class: 'link', type: 'button', dataset: { key: 'test-portal' }, onClick: () => core.openUrl('trip', trip.id).catch(() => {}) },
            'Im Portal ansehen',
          )
        : null,
    );
  }

  // -- showing a step -------------------------------------------------------

  function paintCounter(id, direction) {
    const number = stepNumber(id, on);
    if (!number) {
      count.replaceChildren();
      shownNumber = null;
    } else if (number.n !== shownNumber) {
      count.classList.toggle('is-back', direction < 0);
      count.replaceChildren('Schritt ', h('span', { class: 'setup-count-n' }, String(number.n)), ` von ${number.m}`);
      shownNumber = number.n;
    }
    fill.style.transform = `scaleX(${number ? number.n / number.m : 0})`;
    const target = backTarget(id, on);
    back.hidden = !target;
    top.classList.toggle('is-hidden', !number && !target);
  }

  function focusView() {
    const target = screen.view?.focus ?? body.querySelector('#setup-title');
    target?.focus({ preventScroll: true });
  }

  async function show(id, direction) {
    if (screen.moving) return;
    screen.current = id;
    if (direction !== 0 && body.childElementCount > 0) {
      screen.moving = true;
      el.classList.remove('is-opening');
      await leave(body, direction);
      screen.moving = false;
    }
    const at = steps.indexOf(id);
    if (at >= steps.indexOf('autostart') && id !== 'done') writeStep(id);
    screen.view = builders[id]();
    paintCounter(id, direction);
    if (direction !== 0) {
      body.classList.remove('enter-forward', 'enter-back');
      void body.offsetWidth; // restarts the entrance
      body.classList.add(direction > 0 ? 'enter-forward' : 'enter-back');
    }
    body.replaceChildren(...screen.view.body.filter(Boolean));
    footer.replaceChildren(...screen.view.footer.filter(Boolean));
    stagger(footer.children, stagger(body.children, 0));
    body.scrollTop = 0;
    focusView();
  }

  show(entryStep(store.state, readStep(), on), 0);
  opening(el, OPENING_MS);
  // The screen is put into the page right after it is built.
  queueMicrotask(focusView);

  return {
    el,
    focus: null,
    update(state) {
      screen.view?.update?.(state);
    },
    // For the tests and the main page: which step shows.
    get current() {
      return screen.current;
    },
  };
}

function programFound(state) {
  return Array.isArray(state?.sources) && state.sources.some((s) => s && s.installed === true);
}
