// The main page's store rules that need no page: lists and their caps, the
// payloads the core may send half-filled, the drop rule and its note, the
// revoked pairing, the polls and the use reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  createStore,
  readBooking,
  readList,
  upsertActivityIn,
  pushSkippedIn,
  resetMainScreen,
  forgetPairing,
  pairingRevoked,
  splitDrop,
  dropNote,
  shouldPollRecent,
  useReportDue,
  scrollToFit,
  ACTIVITY_CAP,
  SKIPPED_CAP,
  VIEWS,
} from '../../ui/js/store.js';

test('the store starts as the page expects it', () => {
  const s = createStore();
  assert.equal(s.state, null);
  assert.equal(s.screen, 'setup');
  assert.equal(s.view, 'overview');
  assert.deepEqual(s.booking, { files: [], sending: false, error: null });
  assert.deepEqual(s.filterMenu, { open: false, active: 'all' });
  assert.ok(s.expanded instanceof Set && s.fresh instanceof Set);
  assert.deepEqual(Object.keys(VIEWS), ['overview', 'booking', 'settings', 'skipped']);
});

test('upsertActivity replaces in place, puts new ones on top as fresh, keeps 50', () => {
  const s = createStore();
  for (let i = 0; i < ACTIVITY_CAP; i++) upsertActivityIn(s, { id: `a${i}`, status: 'queued' });
  s.fresh.clear();
  upsertActivityIn(s, { id: 'a10', status: 'created' });
  assert.equal(s.activity.length, ACTIVITY_CAP);
  assert.equal(s.activity[ACTIVITY_CAP - 1 - 10].status, 'created'); // same place
  assert.equal(s.fresh.size, 0); // a replaced item is not new
  upsertActivityIn(s, { id: 'new', status: 'queued' });
  assert.equal(s.activity[0].id, 'new');
  assert.equal(s.activity.length, ACTIVITY_CAP);
  assert.ok(s.fresh.has('new'));
  assert.ok(!s.activity.some((a) => a.id === 'a0')); // the oldest went
});

test('skipped items go on top and the list keeps 20', () => {
  const s = createStore();
  for (let i = 0; i < SKIPPED_CAP + 3; i++) pushSkippedIn(s, { id: `s${i}` });
  assert.equal(s.skipped.length, SKIPPED_CAP);
  assert.equal(s.skipped[0].id, `s${SKIPPED_CAP + 2}`);
});

test('half-filled payloads read as defaults', () => {
  const cases = [
    [null, null],
    ['Fehler', null],
    [[], null],
    [{}, { files: [], sending: false, error: null }],
    [{ files: null, sending: 'yes', error: '  ' }, { files: [], sending: false, error: null }],
    [{ files: [null, { id: 'f' }, 3], sending: true, error: 'Nein.' }, { files: [{ id: 'f' }], sending: true, error: 'Nein.' }],
  ];
  for (const [payload, want] of cases) assert.deepEqual(readBooking(payload), want, JSON.stringify(payload));
  assert.deepEqual(readList(null), []);
  assert.deepEqual(readList({ id: 1 }), []);
  assert.deepEqual(readList([{ id: 1 }, null, 'x', [2]]), [{ id: 1 }]);
});

test('leaving for the setup forgets the pairing data and resets the main screen', () => {
  const s = createStore();
  Object.assign(s, { activity: [{ id: 1 }], skipped: [{ id: 2 }], booking: { files: [{ id: 'f' }], sending: true, error: 'x' } });
  Object.assign(s, { view: 'settings', overviewTop: 300, query: 'rom', filter: 'todo', filterMenu: { open: true, active: 'app' } });
  s.expanded.add('trip-1');
  forgetPairing(s);
  resetMainScreen(s);
  assert.deepEqual([s.activity, s.skipped, s.booking], [[], [], { files: [], sending: false, error: null }]);
  assert.deepEqual([s.view, s.overviewTop, s.query, s.filter], ['overview', 0, '', 'all']);
  assert.deepEqual(s.filterMenu, { open: false, active: 'all' });
  assert.equal(s.expanded.size, 0);
});

test('only a paired state followed by an unpaired one is a revoked pairing', () => {
  const cases = [
    [{ paired: true }, { paired: false }, true],
    [{ paired: true }, {}, true],
    [{ paired: false }, { paired: false }, false],
    [null, { paired: false }, false],
    [{ paired: true }, { paired: true }, false],
  ];
  for (const [old, now, want] of cases) assert.equal(pairingRevoked(old, now), want, JSON.stringify([old, now]));
});

test('dropped files: the PDFs by their ending, the note about the others', () => {
  assert.deepEqual(splitDrop(['/a/Reise.PDF', '/a/notes.txt', '/a/b.pdf', '/a/pdf', '', 7]), {
    pdfs: ['/a/Reise.PDF', '/a/b.pdf'],
    others: ['/a/notes.txt', '/a/pdf'],
  });
  assert.deepEqual(splitDrop(null), { pdfs: [], others: [] });
  const cases = [
    [1, 0, null],
    [0, 1, 'Nur PDF-Dateien können übertragen werden.'],
    [0, 3, 'Nur PDF-Dateien können übertragen werden.'],
    [1, 1, '1 Datei ist kein PDF und wurde nicht hinzugefügt.'],
    [1, 2, '2 Dateien sind kein PDF und wurden nicht hinzugefügt.'],
  ];
  for (const [pdfs, others, want] of cases) assert.equal(dropNote(pdfs, others), want);
});

test('recent documents are asked only on "Neue Reise" of a visible, paired window without automatic import', () => {
  const base = () => {
    const s = createStore();
    Object.assign(s, { screen: 'main', view: 'booking', state: { paired: true, autoImport: false } });
    return s;
  };
  assert.equal(shouldPollRecent(base(), true), true);
  assert.equal(shouldPollRecent(base(), false), false);
  const changes = [
    { screen: 'setup' },
    { view: 'overview' },
    { state: { paired: false, autoImport: false } },
    { state: { paired: true, autoImport: true } },
    { state: { paired: true } },
    { state: null },
  ];
  for (const change of changes) assert.equal(shouldPollRecent(Object.assign(base(), change), true), false, JSON.stringify(change));
});

test('window use is reported at most once per 20 seconds', () => {
  // A press every 5 seconds for a minute.
  let last = null;
  let sent = 0;
  for (let t = 0; t <= 60_000; t += 5_000) {
    if (useReportDue(last, t)) {
      last = t;
      sent += 1;
    }
  }
  assert.equal(sent, 4); // at 0, 20, 40 and 60 s
  assert.equal(useReportDue(0, 19_999), false);
});

test('an opened trip is brought into view head first', () => {
  const panel = { top: 100, bottom: 500 };
  const cases = [
    [{ top: 150, bottom: 300 }, 0], // in view
    [{ top: 60, bottom: 200 }, -40], // above: up by the difference
    [{ top: 400, bottom: 560 }, 60], // below: by how far its bottom is out
    [{ top: 300, bottom: 900 }, 200], // taller than what is left: head to the top
  ];
  for (const [row, want] of cases) assert.equal(scrollToFit(panel, row), want, JSON.stringify(row));
});
