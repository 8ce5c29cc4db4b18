// The overview, home page of the main screen: first what needs the office,
// and only when something does; then the trips handed over, newest first,
// with a search and a filter. It holds no state of its own: search, filter,
// opened trips and highlights live in the store, so a rebuild keeps them.

import { core } from '../core.js';
import { h, svg } from '../dom.js';
import { icons } from '../icons.js';
import { listbox } from '../listbox.js';
import { documentName, documents, trips, departure, activityMeta, showsMessage, trayPlace, hasTrayHost, NO_TRAY_WAY_BACK } from '../format.js';
import { shownTime } from '../shown-times.js';
import { FILTERS, tripGroups, groupDocuments, groupState, groupTitle, matches, passes } from '../trips.js';
import { tripCode } from '../trip-code.js';

const filled = (text) => typeof text === 'string' && text.trim() !== '';
const ignore = () => {};
const count = (n) => (Number.isFinite(n) && n > 0 ? n : 0);

// A trip row out of view is skipped by layout (styles.css) and holds a height
// meanwhile. A rebuilt row is a new element that remembers nothing, so the
// height each trip last had is kept here by its key and given to its new row:
// without it the rows above the view would fall back to the estimate and the
// kept scroll position would show other trips. Sizes arrive from a resize
// observer after layout, so the rebuild itself never reads a size. The
// observer follows the rows only once they are in the page
// (`followRowHeights`): a rebuild that would look the same is never put in,
// and rows watched then would leave the shown ones unwatched and make the
// web view draw a frame for nothing.
const rowHeights = new Map();
let rowSizes = null;
let builtRows = [];

function rememberHeights(entries) {
  for (const entry of entries) {
    const row = entry.target;
    // A row taken out by the next rebuild reports no size; its trip keeps the last one.
    if (!row.isConnected) continue;
    const height = entry.contentBoxSize?.[0]?.blockSize;
    if (Number.isFinite(height) && height > 0) rowHeights.set(row.dataset.group, height);
  }
}

function keepRowHeights(rows) {
  builtRows = rows;
  for (const row of rows) {
    const height = rowHeights.get(row.dataset.group);
    if (height !== undefined) row.style.containIntrinsicBlockSize = `auto ${height}px`;
  }
}

// The page just put in place: the observer follows the trip rows it shows,
// and none when it shows none.
export function followRowHeights() {
  if (typeof ResizeObserver !== 'function') return;
  rowSizes ??= new ResizeObserver(rememberHeights);
  rowSizes.disconnect();
  for (const row of builtRows) {
    if (row.isConnected) rowSizes.observe(row);
  }
}

// The one line under the agency's name: whether everything works. What the
// office has to do about it is a notice on the page.
export function statusLine(app) {
  const state = app.store.state || {};
  const autoImport = state.autoImport === true;
  const pending = count(state.pendingUploads);
  if (state.online === false) return { tone: 'warn', text: 'Keine Internetverbindung' };
  // Pausing holds back only what the program takes by itself.
  if (autoImport && state.paused === true) return { tone: 'warn', text: 'Pausiert' };
  if (app.store.booking?.sending === true) return { tone: 'busy', text: 'Die neue Reise wird übertragen …' };
  if (autoImport && pending > 0) {
    return { tone: 'busy', text: `${documents(pending)} ${pending === 1 ? 'wird' : 'werden'} übertragen …` };
  }
  const last = shownTime(state.lastTransferAt);
  return { tone: 'ok', text: `Verbunden · ${last ? `Letzte Übertragung ${last}` : 'Noch nichts übertragen'}` };
}

function notice(name, tone, sentence, action) {
  const icon = { warn: icons.alert, action: icons.fileNew, info: icons.info }[tone];
  return h(
    'div',
    { class: `notice-card tone-${tone}`, role: tone === 'info' ? 'note' : null, dataset: { notice: name } },
    svg(icon, { size: 22, stroke: 1.9 }),
    h('p', { class: 'notice-text' }, sentence),
    action,
  );
}

function smallButton(text, key, onClick) {
  return h('button', { class: 'btn btn-secondary btn-small', type: 'button', dataset: { key }, onClick }, text);
}

export function notices(app) {
  const { store } = app;
  const state = store.state || {};
  const autoImport = state.autoImport === true;
  const pending = count(state.pendingUploads);
  const out = [];
  if (state.online === false) {
    let sentence;
    if (!autoImport) {
      sentence =
        'Keine Internetverbindung. Unterlagen können Sie schon hinzufügen; bestätigen lässt sich die Reise, sobald das Internet wieder da ist.';
    } else if (pending > 0) {
      const one = pending === 1;
      sentence = `Keine Internetverbindung. ${documents(pending)} ${one ? 'wartet' : 'warten'} und ${one ? 'wird' : 'werden'} übertragen, sobald das Internet wieder da ist.`;
    } else {
      sentence = 'Keine Internetverbindung. Neue Unterlagen werden übertragen, sobald das Internet wieder da ist.';
    }
    out.push(notice('offline', 'warn', sentence));
  }
  if (autoImport && state.paused === true) {
    out.push(
      notice(
        'paused',
        'warn',
        'Die Übertragung ist pausiert. Neue Unterlagen werden gesammelt und übertragen, sobald Sie fortsetzen.',
        smallButton('Fortsetzen', 'resume', () => app.setSetting('paused', false)),
      ),
    );
  }
  if (state.windowAuftragRestart === true) {
    out.push(notice('restart', 'warn', 'Bitte starten Sie Ihr Buchungsprogramm einmal neu. Danach steht dort der Knopf „An Pelora“ bereit.'));
  }
  const files = Array.isArray(store.booking?.files) ? store.booking.files.length : 0;
  if (files > 0) {
    const sending = store.booking.sending === true;
    out.push(
      notice(
        'booking',
        'action',
        sending ? 'Die neue Reise wird gerade übertragen.' : `Eine neue Reise mit ${documents(files)} ist noch nicht bestätigt.`,
        smallButton(sending ? 'Ansehen' : 'Weiter', 'booking-open', () => app.show('booking')),
      ),
    );
  }
  if (store.trayHint === true) {
    out.push(
      notice(
        'tray',
        'info',
        hasTrayHost(store.state)
          ? `Sie können das Fenster schließen. Pelora Tessaro läuft weiter und ist ${trayPlace()} zu finden.`
          : `Sie können das Fenster schließen. Pelora Tessaro läuft weiter. ${NO_TRAY_WAY_BACK}`,
        h(
          'button',
          {
            class: 'icon-btn',
            type: 'button',
            'aria-label': 'Hinweis ausblenden',
            title: 'Hinweis ausblenden',
            dataset: { key: 'hint-close' },
            onClick: () => {
              store.trayHint = false;
              app.refresh();
            },
          },
          svg(icons.close, { size: 18, stroke: 2.2 }),
        ),
      ),
    );
  }
  return out;
}

function stateMark(tone, busy) {
  return busy ? h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }) : h('span', { class: 'dot', 'aria-hidden': 'true' });
}

function tripFacts(group, title, docCount) {
  const trip = group.trip;
  const facts = [];
  if (filled(trip.destination) && !title.includes(trip.destination)) facts.push(trip.destination);
  const leaves = departure(trip);
  if (leaves) facts.push(leaves);
  facts.push(documents(docCount));
  return facts.join(' · ');
}

function documentRow(item, appState) {
  const meta = activityMeta(item.status, appState);
  const when = shownTime(item.at);
  return h(
    'li',
    { class: 'doc-row' },
    svg(icons.file, { size: 18, stroke: 1.9 }),
    h(
      'div',
      { class: 'doc-text' },
      h('p', { class: 'doc-name' }, documentName(item.fileName)),
      h(
        'p',
        { class: 'doc-line' },
        h('span', { class: `state-label tone-${meta.tone}` }, meta.label),
        showsMessage(item.status) && filled(item.message) ? `. ${item.message}` : null,
        when ? ` · ${when}` : null,
      ),
    ),
  );
}

function portalButton(group, kind) {
  const review = kind === 'review';
  const onClick = review
    ? () => core.openUrl('draft', group.draftId ?? undefined).catch(ignore)
    : () => core.openUrl('trip', group.trip?.id).catch(ignore);
  return h(
    'button',
    { class: 'btn btn-secondary btn-small portal-btn', type: 'button', dataset: { key: `portal-${group.key}` }, onClick },
    svg(icons.external, { size: 18, stroke: 2 }),
    review ? 'Im Portal prüfen' : 'Im Portal öffnen',
  );
}

function tripRow(app, group, gstate) {
  const { store } = app;
  const opens = group.trip !== null || gstate.kind === 'review';
  const expanded = opens && store.expanded.has(group.key);
  const newest = group.items[0];
  const title = groupTitle(group);
  const docs = groupDocuments(group);
  const when = shownTime(newest?.at);
  const detailsId = `details-${group.key}`;

  const main = h(
    'div',
    { class: 'trip-main' },
    h('p', { class: 'trip-title' }, title),
    group.trip
      ? h('p', { class: 'trip-facts' }, tripFacts(group, title, docs.length))
      : gstate.reason
        ? h('p', { class: 'trip-reason' }, gstate.reason)
        : null,
    h(
      'p',
      { class: `trip-state tone-${gstate.tone}` },
      stateMark(gstate.tone, gstate.tone === 'busy'),
      h('span', { class: 'state-label' }, gstate.label),
      when ? ` · ${when}` : null,
    ),
  );
  const head = opens
    ? h(
        'button',
        {
          class: 'trip-head',
          type: 'button',
          'aria-expanded': expanded ? 'true' : 'false',
          'aria-controls': expanded ? detailsId : null,
          dataset: { key: `open-${group.key}` },
          onClick: () => app.toggleTrip(group.key),
        },
        main,
        svg(icons.chevronDown, { size: 20, stroke: 2.2, className: 'icon chevron' }),
      )
    : h('div', { class: 'trip-head' }, main);

  const fresh = group.items.some((item) => store.fresh.has(item.id));
  const classes = ['trip-row', fresh ? 'is-new' : store.shown === group.key ? 'is-shown' : null, expanded ? 'is-expanded' : null];
  return h(
    'li',
    { class: classes.filter(Boolean).join(' '), dataset: { group: group.key } },
    head,
    expanded
      ? h(
          'div',
          { class: 'trip-details', id: detailsId },
          group.trip && filled(group.trip.accessCode) ? tripCode(group.trip, { key: group.key }) : null,
          h(
            'div',
            { class: 'docs' },
            h('h3', { class: 'docs-title' }, 'Unterlagen'),
            h('ul', { class: 'doc-list' }, docs.map((item) => documentRow(item, store.state))),
          ),
          h('div', { class: 'portal-row' }, portalButton(group, gstate.kind)),
        )
      : null,
  );
}

function searchField(app) {
  const query = app.store.query;
  return h(
    'div',
    { class: 'search' },
    svg(icons.search, { size: 18, stroke: 2, className: 'icon search-icon' }),
    h('input', {
      class: 'search-input',
      type: 'search',
      placeholder: 'Suchen',
      'aria-label': 'Reisen durchsuchen: Reise, Kunde, Reisecode oder Unterlage',
      autocomplete: 'off',
      spellcheck: 'false',
      value: query,
      dataset: { key: 'search' },
      onInput: (event) => app.setQuery(event.target.value),
      onKeydown: (event) => {
        if (event.key !== 'Escape' || event.target.value === '') return;
        // Emptying the field is all Escape does here; it does not lead away.
        event.preventDefault();
        event.stopPropagation();
        app.setQuery('', 'search');
      },
    }),
    query !== ''
      ? h(
          'button',
          {
            class: 'search-clear',
            type: 'button',
            'aria-label': 'Suche löschen',
            title: 'Suche löschen',
            dataset: { key: 'search-clear' },
            onClick: () => app.setQuery('', 'search'),
          },
          svg(icons.close, { size: 16, stroke: 2.2 }),
        )
      : null,
  );
}

function skippedRow(app) {
  const n = app.store.skipped.length;
  return h(
    'button',
    { class: 'more-row', type: 'button', dataset: { key: 'skipped' }, onClick: () => app.show('skipped') },
    h(
      'span',
      { class: 'more-text' },
      h('span', { class: 'more-title' }, 'Auf diesem Computer geblieben'),
      h('span', { class: 'more-line' }, `${n === 1 ? '1 Datei' : `${n} Dateien`}, etwa Buchhaltung oder Lohn, die nie übertragen werden`),
    ),
    svg(icons.chevronRight, { size: 20, stroke: 2.2, className: 'icon chevron' }),
  );
}

function tripList(app) {
  const { store } = app;
  const counted = tripGroups(store.activity).map((group) => ({ group, state: groupState(group, store.state) }));
  const filter = FILTERS.find((f) => f.id === store.filter) ?? FILTERS[0];
  const query = store.query;
  const shown = counted.filter((c) => passes(filter.id, c.state) && matches(c.group, query));
  const hasQuery = query.trim() !== '';
  const narrowed = hasQuery || filter.id !== 'all';

  let body;
  if (counted.length === 0) {
    body = h(
      'div',
      { class: 'empty' },
      h('p', { class: 'empty-title' }, 'Noch keine Reise übertragen'),
      h(
        'p',
        null,
        store.state?.autoImport === true
          ? 'Sobald Sie in Ihrem Buchungsprogramm eine Unterlage anzeigen, drucken oder speichern, erscheint die Reise hier.'
          : 'Sobald Sie Unterlagen an Pelora übergeben haben, erscheint die Reise hier.',
      ),
    );
  } else if (shown.length === 0) {
    const what = [hasQuery ? `zu „${query.trim()}“` : null, filter.id !== 'all' ? `unter „${filter.label}“` : null].filter(Boolean).join(' ');
    body = h(
      'div',
      { class: 'empty' },
      h('p', { class: 'empty-title' }, `Keine Reise ${what}`),
      h('button', { class: 'link', type: 'button', dataset: { key: 'reset' }, onClick: () => app.resetFilter() }, 'Alle Reisen zeigen'),
    );
  } else {
    const rows = shown.map((c) => tripRow(app, c.group, c.state));
    keepRowHeights(rows);
    body = h(
      'ul',
      {
        class: 'card trip-list',
        'aria-labelledby': 'trips-title',
        // A skipped row that takes the focus (Tab) would get its focus ring
        // only on a later frame; drawn for good from now on, it has it at
        // once. The containment stays the one of an auto row, so nothing in
        // it moves by a pixel; the next rebuild makes a fresh row anyway.
        onFocusin: (event) => {
          const row = event.target.closest?.('.trip-row');
          if (!row) return;
          row.style.contentVisibility = 'visible';
          row.style.contain = 'layout style paint';
        },
      },
      rows,
    );
  }

  return h(
    'section',
    { class: 'trips', 'aria-labelledby': 'trips-title' },
    h(
      'div',
      { class: 'trips-head' },
      h('h2', { class: 'section-title', id: 'trips-title' }, 'Reisen'),
      h(
        'button',
        {
          class: 'btn btn-secondary btn-small',
          type: 'button',
          'aria-label': 'Alle Reisen im Portal öffnen',
          dataset: { key: 'portal' },
          onClick: () => core.openUrl('trips').catch(ignore),
        },
        svg(icons.external, { size: 18, stroke: 2 }),
        'Alle im Portal',
      ),
    ),
    counted.length > 0
      ? h(
          'div',
          { class: 'trip-tools', role: 'search' },
          searchField(app),
          listbox({
            id: 'filter',
            label: 'Filter',
            options: FILTERS.map((f) => ({ ...f, count: counted.filter((c) => passes(f.id, c.state)).length })),
            view: { value: filter.id, open: store.filterMenu.open === true, active: store.filterMenu.active },
            on: app.filterMenu,
          }),
        )
      : null,
    narrowed && shown.length > 0 ? h('p', { class: 'count-line', role: 'status' }, `${shown.length} von ${trips(counted.length)}`) : null,
    body,
    !narrowed && store.skipped.length > 0 ? skippedRow(app) : null,
  );
}

export function overviewPage(app) {
  const list = notices(app);
  return h(
    'div',
    { class: 'page overview' },
    list.length > 0 ? h('div', { class: 'notices' }, list) : null,
    tripList(app),
  );
}
