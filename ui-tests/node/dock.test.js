// The dock's wording (format.js) and how the dock page reads a DockView that
// lacks fields or carries the wrong kinds.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const f = await import('../../ui/js/format.js');
const { readView, LIST_MAX, PANEL_WIDTH } = await import('../../ui/js/dock.js');

test('plural puts the count before the word', () => {
  assert.equal(f.plural(1, 'Dokument', 'Dokumente'), '1 Dokument');
  assert.equal(f.plural(0, 'Dokument', 'Dokumente'), '0 Dokumente');
  assert.equal(f.plural(12, 'Dokument wird', 'Dokumente werden'), '12 Dokumente werden');
});

test('the closed button by phase and kept count', () => {
  const cases = [
    ['idle', 0, { label: 'An Pelora', title: 'Dokumente dieses Vorgangs an Pelora übergeben', badge: null, busy: false }],
    ['idle', 1, { label: 'An Pelora', title: '1 Dokument für die Reise gemerkt', badge: 1, busy: false }],
    ['failed', 4, { label: 'An Pelora', title: '4 Dokumente für die Reise gemerkt', badge: 4, busy: false }],
    // busy: neither title nor badge, whatever is kept
    ['collecting', 3, { label: 'Einen Moment …', title: null, badge: null, busy: true }],
    ['sending', 3, { label: 'Wird übergeben …', title: null, badge: null, busy: true }],
  ];
  for (const [phase, kept, want] of cases) assert.deepEqual(f.dockButton(phase, kept), want, `${phase} ${kept}`);
});

test('the subtitle, the kept file\'s second line and the result\'s title', () => {
  assert.equal(f.dockSubtitle(0, '4711'), 'Auftrag 4711');
  assert.equal(f.dockSubtitle(1, '4711'), '1 Dokument wird eine Reise');
  assert.equal(f.dockSubtitle(3, '4711'), '3 Dokumente werden eine Reise');

  assert.deepEqual(f.keptFileLine({ state: 'refused', overridable: true }), { text: 'Nicht als Reiseunterlage erkannt', tone: 'err' });
  assert.deepEqual(f.keptFileLine({ state: 'refused', overridable: false }), { text: 'Wird nicht übergeben', tone: 'err' });
  assert.deepEqual(f.keptFileLine({ state: 'checking' }), { text: 'Wird geprüft …', tone: 'muted' });
  assert.equal(f.keptFileLine({ state: 'ready' }), null);
  assert.equal(f.keptFileLine({ state: 'sent' }), null);

  const trip = { id: 't' };
  assert.equal(f.dockResultTitle({ status: 'created', trip: null }), 'Zur Prüfung im Portal');
  assert.equal(f.dockResultTitle({ status: 'created', trip }), 'Reise angelegt');
  assert.equal(f.dockResultTitle({ status: 'draft', trip }), 'Übergeben');
  assert.equal(f.dockResultTitle({ status: 'toString', trip }), 'Übergeben');
});

test('the trip line: departure from the first ten characters, destination when given', () => {
  const cases = [
    [{ startDate: '2026-10-14', destination: 'Rom' }, 'ab 14.10.2026, Rom'],
    [{ startDate: '2026-10-14T22:30:00Z', destination: null }, 'ab 14.10.2026'],
    [{ startDate: '14.10.2026', destination: '  Rom ' }, 'Rom'],
    [{ startDate: '2026-1-4', destination: '' }, ''],
    [{ startDate: null, destination: null }, ''],
    [null, ''],
  ];
  for (const [trip, want] of cases) assert.equal(f.dockTripLine(trip), want, JSON.stringify(trip));
});

test('readView: a record of the wrong kinds becomes its empty form, anything else nothing', () => {
  for (const bad of [null, undefined, 'x', 3, [], [{}]]) assert.equal(readView(bad), null, JSON.stringify(bad));
  assert.deepEqual(readView({}), { auftrag: '', documents: [], kept: [], open: false, phase: 'idle', message: null, result: null });

  const v = readView({
    auftrag: 4711,
    documents: [null, { description: 'R', chosen: 'yes', kept: 1, sent: true }],
    kept: [7, { id: 'a', state: 'refused', overridable: 'true', message: 5 }],
    open: 'true',
    phase: 'done',
    message: 'Satz.',
    result: { status: 'created', trip: { id: 't', hasEmail: 'false' }, documents: -1 },
  });
  assert.deepEqual(v.documents, [{ description: 'R', kind: '', number: '', created: '', chosen: false, sent: true, kept: false }]);
  assert.deepEqual(v.kept, [{ id: 'a', name: '', state: 'refused', message: null, overridable: false }]);
  assert.equal(v.auftrag, '');
  assert.equal(v.open, false);
  assert.equal(v.phase, 'idle');
  assert.equal(v.message, 'Satz.');
  assert.deepEqual(v.result, {
    status: 'created',
    trip: { id: 't', title: '', destination: null, startDate: null, accessCode: null, hasEmail: null, email: null },
    draftId: null,
    message: '',
    documents: 0,
  });
  assert.equal(readView({ result: 'x' }).result, null);
});

test('the list constants are the core\'s', () => {
  assert.equal(LIST_MAX, 392);
  assert.equal(PANEL_WIDTH, 400);
});
