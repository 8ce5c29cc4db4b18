// The overview: notices and the trip list. For now a plain frame: the status
// line under the agency's name, the search field and one row per trip; the
// notices, the filter, the trip details and the highlights come with the
// overview's own work.

import { h, svg } from '../dom.js';
import { icons } from '../icons.js';
import { shortTime, documentName } from '../format.js';
import { tripGroups, groupState, groupTitle } from '../trips.js';

export function statusLine(app) {
  const state = app.store.state || {};
  if (state.online === false) return { tone: 'warn', text: 'Keine Internetverbindung' };
  if (state.autoImport === true && state.paused === true) return { tone: 'warn', text: 'Pausiert' };
  if (app.store.booking?.sending === true) return { tone: 'busy', text: 'Die neue Reise wird übertragen …' };
  const last = shortTime(state.lastTransferAt);
  return { tone: 'ok', text: `Verbunden · ${last ? `Letzte Übertragung ${last}` : 'Noch nichts übertragen'}` };
}

function searchField(app) {
  return h(
    'div',
    { class: 'search', role: 'search' },
    svg(icons.search, { size: 18, stroke: 2, className: 'icon search-icon' }),
    h('input', {
      class: 'search-input',
      type: 'search',
      placeholder: 'Suchen',
      'aria-label': 'Reisen durchsuchen: Reise, Kunde, Reisecode oder Unterlage',
      autocomplete: 'off',
      spellcheck: 'false',
      value: app.store.query,
      dataset: { key: 'search' },
      onInput: (event) => app.setQuery(event.target.value),
    }),
  );
}

function tripRow(app, group) {
  const state = groupState(group, app.store.state);
  const newest = group.items[0];
  const when = shortTime(newest?.at);
  return h(
    'li',
    { class: 'trip-row', dataset: { group: group.key } },
    h(
      'div',
      { class: 'trip-head' },
      h(
        'div',
        { class: 'trip-main' },
        h('p', { class: 'trip-title' }, group.trip ? groupTitle(group) : documentName(newest?.fileName)),
        h(
          'p',
          { class: `trip-state tone-${state.tone}` },
          h('span', { class: 'dot', 'aria-hidden': 'true' }),
          h('span', { class: 'state-label' }, state.label),
          when ? ` · ${when}` : null,
        ),
      ),
    ),
  );
}

export function overviewPage(app) {
  const groups = tripGroups(app.store.activity);
  return h(
    'div',
    { class: 'page overview' },
    h(
      'section',
      { class: 'trips', 'aria-labelledby': 'trips-title' },
      h('h2', { class: 'section-title', id: 'trips-title' }, 'Reisen'),
      groups.length > 0 ? searchField(app) : null,
      groups.length > 0
        ? h('ul', { class: 'card trip-list' }, groups.map((g) => tripRow(app, g)))
        : h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, 'Noch keine Reise übertragen')),
    ),
  );
}
