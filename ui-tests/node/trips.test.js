// The activity list read as trips: grouping, documents, states, titles,
// search and filters, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { tripGroups, groupDocuments, groupState, groupTitle, searchText, matches, passes, FILTERS } from '../../ui/js/trips.js';

const trip = (id, over = {}) => ({ id, title: `Reise ${id}`, destination: null, startDate: null, accessCode: null, hasEmail: true, email: null, ...over });
const item = (id, over = {}) => ({ id, at: '2026-09-01T10:00:00Z', fileName: `${id}.pdf`, status: 'created', message: null, trip: null, draftId: null, ...over });

test('documents are grouped by trip, then draft, then on their own, newest first', () => {
  const activity = [
    item('a', { trip: trip('t1', { title: 'Neu' }) }),
    item('b', { draftId: 'd1' }),
    item('c', { trip: trip('t1', { title: 'Alt' }) }),
    item('d'),
    item('e', { draftId: 'd1', status: 'draft' }),
    null,
    item('f', { trip: { id: '' } }), // a trip without an id is no trip
  ];
  const groups = tripGroups(activity);
  assert.deepEqual(
    groups.map((g) => [g.key, g.items.map((i) => i.id), g.trip?.title ?? null, g.draftId]),
    [
      ['trip-t1', ['a', 'c'], 'Neu', null],
      ['draft-d1', ['b', 'e'], null, 'd1'],
      ['file-d', ['d'], null, null],
      ['file-f', ['f'], null, null],
    ],
  );
  assert.deepEqual(tripGroups(null), []);
});

test('a group\'s documents leave out duplicates unless nothing else is left', () => {
  const cases = [
    [['created', 'duplicate', 'attached'], ['i0', 'i2']],
    [['duplicate', 'duplicate'], ['i0', 'i1']],
  ];
  for (const [statuses, ids] of cases) {
    const group = { items: statuses.map((status, i) => item(`i${i}`, { status })) };
    assert.deepEqual(groupDocuments(group).map((i) => i.id), ids);
  }
});

test('group states, first rule wins', () => {
  const online = { online: true, paused: false };
  const cases = [
    ['queued online', [item('q', { status: 'queued', trip: trip('t') })], online, ['busy', 'Wird übertragen', 'busy', null, false]],
    ['queued offline', [item('q', { status: 'queued' })], { online: false }, ['busy', 'Wartet auf Internet', 'idle', null, false]],
    ['queued paused', [item('q', { status: 'queued' })], { online: true, paused: true }, ['busy', 'Wartet, pausiert', 'idle', null, false]],
    ['trip with address', [item('a', { trip: trip('t') })], online, ['app', 'In der App', 'ok', null, false]],
    ['trip without address', [item('a', { trip: trip('t', { hasEmail: null }) })], online, ['app', 'In der App, ohne E-Mail-Adresse', 'warn', null, true]],
    ['draft id', [item('a', { draftId: 'd', status: 'created', message: 'x' }), item('b', { draftId: 'd', status: 'draft', message: 'Bitte prüfen.' })], online, ['review', 'Zur Prüfung im Portal', 'warn', 'Bitte prüfen.', true]],
    ['draft status without id', [item('a', { status: 'draft', message: '' })], online, ['review', 'Zur Prüfung im Portal', 'warn', null, true]],
    ['failed', [item('a', { status: 'failed', message: 'Kaputt.' })], online, ['notSent', 'Nicht übertragen', 'err', 'Kaputt.', true]],
    ['duplicate', [item('a', { status: 'duplicate' })], online, ['notSent', 'Schon übertragen', 'idle', null, false]],
    ['ignored', [item('a', { status: 'ignored', message: 'Kein Reisedokument.' })], online, ['notSent', 'Keine Reiseunterlage', 'idle', 'Kein Reisedokument.', false]],
    ['unknown status', [item('a', { status: 'wat' })], null, ['notSent', 'Keine Reiseunterlage', 'idle', null, false]],
  ];
  for (const [name, items, state, expected] of cases) {
    const [group] = tripGroups(items);
    const s = groupState(group, state);
    assert.deepEqual([s.kind, s.label, s.tone, s.reason, s.todo], expected, name);
  }
});

test('a group\'s title: trip title, destination, then the document name', () => {
  const cases = [
    [item('a', { trip: trip('t', { title: 'Kreta', destination: 'Heraklion' }) }), 'Kreta'],
    [item('a', { trip: trip('t', { title: null, destination: 'Heraklion' }) }), 'Heraklion'],
    [item('a', { trip: trip('t', { title: '  ', destination: null }), fileName: 'Voucher##V12##.pdf' }), 'Voucher (Vorgang 12)'],
    [item('a', { fileName: null }), ''],
  ];
  for (const [it, title] of cases) assert.equal(groupTitle(tripGroups([it])[0]), title);
});

test('search: accents, hyphens and case do not matter, every word must occur', () => {
  const [group] = tripGroups([
    item('a', { fileName: 'E-Ticket##V30871##.pdf', message: 'Flug bestätigt', trip: trip('t', { title: 'Familie Öztürk', destination: 'Antalya', accessCode: 'K7P-M3Q-D9X', email: 'kunde@beispiel.de' }) }),
  ]);
  const cases = [
    ['', true],
    ['   ', true],
    ['ozturk', true],
    ['ÖZTÜRK antalya', true],
    ['k7pm3qd9x', true],
    ['K7P M3Q', true],
    ['eticket 30871', true],
    ['bestatigt', true],
    ['kunde@beispiel', true],
    ['ozturk rom', false],
  ];
  for (const [query, expected] of cases) assert.equal(matches(group, query), expected, query);
  // "ss" is not "ß".
  const [street] = tripGroups([item('b', { trip: trip('s', { title: 'Großglockner' }) })]);
  assert.equal(matches(street, 'grossglockner'), false);
  assert.equal(searchText('  A–B—C_d-e \t f '), 'abcde f');
});

test('filters: ids and labels in order; what passes each', () => {
  assert.deepEqual(FILTERS.map((f) => [f.id, f.label]), [
    ['all', 'Alle'],
    ['todo', 'Zu erledigen'],
    ['app', 'In der App'],
    ['review', 'Zur Prüfung'],
    ['notSent', 'Nicht übertragen'],
  ]);
  const states = {
    busy: { kind: 'busy', todo: false },
    appTodo: { kind: 'app', todo: true },
    review: { kind: 'review', todo: true },
    notSent: { kind: 'notSent', todo: false },
  };
  const cases = [
    ['all', ['busy', 'appTodo', 'review', 'notSent']],
    ['todo', ['appTodo', 'review']],
    ['app', ['appTodo']],
    ['review', ['review']],
    ['notSent', ['notSent']],
    ['nonsense', ['busy', 'appTodo', 'review', 'notSent']],
  ];
  for (const [filter, names] of cases) {
    assert.deepEqual(Object.keys(states).filter((n) => passes(filter, states[n])), names, filter);
  }
});
