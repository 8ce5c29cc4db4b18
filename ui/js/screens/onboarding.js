// The guided setup: one task per step, a title, at most one sentence of why,
// one main button and at most one quiet second one. Somebody who has just
// downloaded the program must never wonder what to do next. The step reached
// after pairing is remembered, so a window closed half way opens where it
// left off; the core's `onboarded` ends the setup for good.

import { core, errorText, closeWindow } from '../core.js';
import { h, svg, announce, setBusy, setDone, revealRefusal } from '../dom.js';
import { icons } from '../icons.js';
import { leave, opening, stagger } from '../motion.js';
import { formatCode, isValidEmail, platform, workingPlace, hasTrayHost, CODE_LENGTH } from '../format.js';
import { tripCode, needsEmail } from '../trip-code.js';
import { stepList, stepNumber, backTarget, entryStep, readStep, writeStep } from './setup-steps.js';
import { title, lead, stepMark, statusLine, errorLine, refuse, feedback, mainButton, laterButton, hideLater } from './setup-parts.js';
import { codeCells } from './code-cells.js';
import { menuBarDrawing, panelDrawing, taskbarDrawing } from './setup-drawings.js';

const ADVANCE_MS = 1400;
const OPENING_MS = 700;

const filled = (text) => typeof text === 'string' && text.trim() !== '';
const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Without a tray host there is no icon to point at, so no drawing.
function trayDrawing(on, trayHost) {
  if (on === 'windows') return taskbarDrawing();
  if (on === 'mac') return menuBarDrawing();
  return trayHost ? panelDrawing() : null;
}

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
    if (back.disabled) return;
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
        // No way back while the pairing runs nor once it worked: the welcome
        // step would stand before a computer that is already paired.
        back.disabled = true;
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
          back.disabled = false;
          setBusy(button, false);
          cells.setState('error');
          refuse(fb, errorText(error));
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
          refuse(fb, errorText(error));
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
        h('img', { src: 'assets/app-icon.png', width: '44', height: '44', alt: '' }),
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
      // No live region around the feedback: each of its lines carries its own
      // role, and a role inside a live region is said twice.
      const fb = feedback();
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
          refuse(fb, 'Bitte prüfen Sie die E-Mail-Adresse.');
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
          const result = testResult(reply, address);
          fb.replaceChildren(result);
          if (result.classList.contains('step-error')) revealRefusal(result);
        } catch (error) {
          setBusy(button, false);
          refuse(fb, errorText(error));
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
          lead(workingPlace(on, hasTrayHost(store.state))),
          trayDrawing(on, hasTrayHost(store.state)),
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
    back.disabled = false;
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
