// The guided setup. For now only its frame: the screen with a heading and
// its main button, which leads on to the main screen once the computer is
// paired, so the page works end to end. The steps (pairing, start with the
// computer, notifications, booking program, test booking, done) come with the
// setup's own work.

import { h } from '../dom.js';

export const STEP_KEY = 'tessaro.setupStep';

// A paired state whose onboarded is null or missing counts as set up.
export function needsSetup(state) {
  return !state || state.paired !== true || state.onboarded === false;
}

export function setupScreen(app) {
  const disconnected = app.store.disconnected;
  const body = h(
    'div',
    { class: 'setup-body' },
    h('h1', { class: 'title', id: 'setup-title', tabindex: '-1' }, 'Willkommen bei Pelora Tessaro'),
    disconnected ? h('p', { class: 'lead' }, 'Die Verbindung wurde getrennt. Bitte verbinden Sie neu.') : null,
  );
  const footer = h(
    'div',
    { class: 'setup-footer' },
    h(
      'button',
      {
        class: 'btn btn-primary',
        type: 'button',
        dataset: { key: 'setup-main' },
        onClick: () => {
          if (app.store.state?.paired === true) app.go('main');
        },
      },
      'Los geht’s',
    ),
  );
  const el = h('section', { class: 'screen setup', 'aria-labelledby': 'setup-title' }, body, footer);
  return {
    el,
    focus: null,
    update(state) {
      app.store.state = state;
    },
  };
}
