// The wording rules: relative times around their boundaries on an injected
// "now", document names, counted nouns, the pairing code, the version line
// and each state's label and tone.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Berlin';
const f = await import('../../ui/js/format.js');

const local = (y, mo, d, h, mi, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

test('pairing code characters and hyphen', () => {
  const cases = [
    ['k7px m3qd-99', 'K7PXM3QD'],
    ['ß', 'SS'], // upper-cased first: kept as SS
    ['ä1b2', '1B2'], // Ä is not A to Z
    ['', ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(f.codeChars(input), want, String(input));
  assert.equal(f.formatCode('K7PX'), 'K7PX');
  assert.equal(f.formatCode('K7PXM'), 'K7PX-M');
  assert.equal(f.formatCode('K7PXM3QD'), 'K7PX-M3QD');
});

test('shortTime around its boundaries', () => {
  const now = local(2026, 3, 10, 14, 0);
  const ago = (ms) => iso(now - ms);
  const cases = [
    [ago(20_000), 'gerade eben'],
    [iso(now + 5 * 60_000), 'gerade eben'], // the future
    [ago(29_000), 'gerade eben'],
    [ago(30_000), 'vor 1\u00a0Min.'], // rounds up
    [ago(89_000), 'vor 1\u00a0Min.'],
    [ago(59 * 60_000 + 29_000), 'vor 59\u00a0Min.'],
    [ago(59 * 60_000 + 31_000), '13:00'], // an hour, earlier the same day
    [iso(local(2026, 3, 9, 8, 5)), 'gestern'],
    [iso(local(2026, 2, 28, 23, 0)), '28.02.'],
    ['kein Datum', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [at, want] of cases) assert.equal(f.shortTime(at, now), want, at);
});

test('shortTime counts calendar days, not 24-hour spans', () => {
  const yesterday = iso(local(2026, 3, 9, 23, 50));
  assert.equal(f.shortTime(yesterday, local(2026, 3, 10, 0, 30)), 'vor 40\u00a0Min.');
  assert.equal(f.shortTime(yesterday, local(2026, 3, 10, 1, 10)), 'gestern');
  // 2026-03-29 has 23 hours in Berlin: the day before is still "gestern".
  assert.equal(f.shortTime(iso(local(2026, 3, 28, 12, 0)), local(2026, 3, 29, 12, 0)), 'gestern');
  assert.equal(f.shortTime(iso(local(2026, 10, 24, 12, 0)), local(2026, 10, 25, 23, 30)), 'gestern');
});

test('shortTimeChangesAt names the moment shortTime first reads otherwise', () => {
  const now = local(2026, 3, 10, 14, 0);
  const ago = (ms) => iso(now - ms);
  const cases = [
    ['gerade eben', ago(10_000)],
    ['the future', iso(now + 5 * 60_000)],
    ['a minute', ago(60_000)],
    ['just past a half minute', ago(90_000)],
    ['59 minutes', ago(59 * 60_000)],
    ['an hour today', iso(local(2026, 3, 10, 9, 15))],
    ['just after midnight', iso(local(2026, 3, 10, 0, 5))],
    ['yesterday', iso(local(2026, 3, 9, 8, 5))],
    ['yesterday before the 23-hour day', iso(local(2026, 3, 28, 12, 0)), local(2026, 3, 29, 12, 0)],
  ];
  for (const [name, at, when = now] of cases) {
    const changes = f.shortTimeChangesAt(at, when);
    assert.ok(changes > when, name);
    assert.equal(f.shortTime(at, changes - 1), f.shortTime(at, when), name);
    assert.notEqual(f.shortTime(at, changes), f.shortTime(at, when), name);
  }
  for (const at of [iso(local(2026, 2, 28, 23, 0)), 'kein Datum', '', null]) {
    assert.equal(f.shortTimeChangesAt(at, now), null, String(at));
  }
});

test('documentName reads a file name as the office does', () => {
  const cases = [
    ['Rechnung.PDF', 'Rechnung'],
    ['Voucher##V12##', 'Voucher (Vorgang 12)'],
    ['Mietwagenvoucher##V30871##.pdf.pdf', 'Mietwagenvoucher (Vorgang 30871)'],
    ['E-Ticket##V30871##.pdf (unterschrieben).pdf', 'E-Ticket (Vorgang 30871) (unterschrieben)'],
    ['Hotel  Rom .pdf', 'Hotel Rom'],
    ['a.pdf.PDF.pdf', 'a.pdf'], // one doubled ending only
    ['Plan##v12##.pdf', 'Plan##v12##'], // the marker's V is a capital
    [null, ''],
  ];
  for (const [name, want] of cases) assert.equal(f.documentName(name), want, String(name));
});

test('departure reads the start date in UTC in every time zone', () => {
  for (const tz of ['Europe/Berlin', 'America/Los_Angeles', 'Pacific/Kiritimati']) {
    process.env.TZ = tz;
    assert.equal(f.departure({ startDate: '2026-10-14' }), 'Abreise 14.10.2026', tz);
  }
  process.env.TZ = 'Europe/Berlin';
  assert.equal(f.departure({ startDate: '2026-10-14T00:00:00Z' }), 'Abreise 14.10.2026');
  assert.equal(f.departure({}), null);
  assert.equal(f.departure(null), null);
  assert.equal(f.departure({ startDate: 'bald' }), null);
  assert.equal(f.departure({ startDate: '2026-02-31' }), null);
});

test('counted nouns', () => {
  assert.equal(f.documents(0), '0 Unterlagen');
  assert.equal(f.documents(1), '1 Unterlage');
  assert.equal(f.documents(3), '3 Unterlagen');
  assert.equal(f.trips(1), '1 Reise');
  assert.equal(f.trips(0), '0 Reisen');
});

test('each upload state has its label and tone', () => {
  const online = { online: true, paused: false };
  const cases = [
    ['created', online, 'Neue Reise angelegt', 'ok'],
    ['updated', online, 'Reise aktualisiert', 'ok'],
    ['attached', online, 'Unterlage zugeordnet', 'ok'],
    ['draft', online, 'Zur Prüfung im Portal', 'warn'],
    ['duplicate', online, 'Schon übertragen', 'idle'],
    ['ignored', online, 'Keine Reiseunterlage', 'idle'],
    ['failed', online, 'Fehlgeschlagen', 'err'],
    ['queued', { online: false, paused: true }, 'Wartet auf Internet', 'idle'], // offline wins
    ['queued', { online: true, paused: true }, 'Wartet, pausiert', 'idle'],
    ['queued', online, 'Wird übertragen', 'busy'],
    ['queued', undefined, 'Wird übertragen', 'busy'],
    ['toString', online, 'Unbekannter Zustand', 'idle'], // not read off the prototype
    [null, online, 'Unbekannter Zustand', 'idle'],
  ];
  for (const [status, state, label, tone] of cases) {
    const meta = f.activityMeta(status, state);
    assert.deepEqual([meta.label, meta.tone, meta.busy], [label, tone, tone === 'busy'], String(status));
  }
  assert.deepEqual(
    ['draft', 'ignored', 'failed', 'updated', 'created', 'attached', 'duplicate', 'queued'].map(f.showsMessage),
    [true, true, true, true, false, false, false, false],
  );
});

test('files that stayed: title, reason and icon, and the place', () => {
  const cases = [
    [{ reason: 'paperwork', kind: 'payroll' }, 'Lohnunterlage', 'Nie übertragen', 'lock'],
    [{ reason: 'paperwork', kind: 'bank' }, 'Bankunterlage', 'Nie übertragen', 'lock'],
    [{ reason: 'paperwork', kind: 'other' }, 'Buchhaltungsunterlage', 'Nie übertragen', 'lock'],
    [{ reason: 'paperwork', kind: null }, 'Buchhaltungsunterlage', 'Nie übertragen', 'lock'],
    [{ reason: 'list' }, 'Liste aus dem Buchungsprogramm', 'Nie übertragen', 'lock'],
    [{ reason: 'otherAgency' }, 'Ohne Bezug zu Ihrem Büro', 'Ihr Büro steht nicht darin', 'skip'],
    [{ reason: 'unreadable' }, 'Kein lesbarer Text', 'Etwa ein Scan', 'skip'],
    [{ reason: 'notTravel' }, 'Keine Reiseunterlage erkannt', 'Nicht übertragen', 'skip'],
    [{}, 'Keine Reiseunterlage erkannt', 'Nicht übertragen', 'skip'],
  ];
  for (const [item, title, reason, icon] of cases) {
    assert.deepEqual(f.skippedMeta(item), { title, reason, icon }, JSON.stringify(item));
  }
  const state = { watchedFolders: [{ kind: 'program', label: 'myJACK-Zwischenablage' }, { kind: 'optional', label: 'Downloads' }] };
  assert.equal(f.skippedPlace({ place: null }, state), 'Von Hand gewählt');
  assert.equal(f.skippedPlace({ place: 'myJACK-Zwischenablage' }, state), 'Buchungsprogramm');
  assert.equal(f.skippedPlace({ place: 'Downloads' }, state), 'Downloads');
  assert.equal(f.skippedPlace({ place: 'Downloads' }, null), 'Downloads');
});

test('the version line', () => {
  const cases = [
    ['1.1.7', null, 'Pelora Tessaro 1.1.7'],
    [null, null, 'Pelora Tessaro'],
    ['1.1.7', { state: 'idle', version: null }, 'Pelora Tessaro 1.1.7'],
    ['1.1.7', { state: 'downloading', version: '1.2.0' }, 'Pelora Tessaro 1.1.7 · Update 1.2.0 wird geladen'],
    ['1.1.7', { state: 'ready', version: null }, 'Pelora Tessaro 1.1.7 · Ein Update wird im nächsten ruhigen Moment installiert'],
    ['1.1.7', { state: 'ready', version: '1.2.0' }, 'Pelora Tessaro 1.1.7 · Update 1.2.0 wird im nächsten ruhigen Moment installiert'],
  ];
  for (const [version, update, want] of cases) assert.equal(f.versionLine(version, update), want);
});

test('tray place and addresses', () => {
  assert.equal(f.trayPlace('mac'), 'oben rechts in der Menüleiste');
  assert.equal(f.trayPlace('windows'), 'unten rechts neben der Uhr (eventuell hinter dem kleinen Pfeil)');
  assert.equal(f.trayPlace('other'), 'im Infobereich der Taskleiste');
  assert.equal(f.platform, 'other'); // node has no Mac or Windows user agent here
  const cases = [
    ['kunde@reise.de', true],
    ['a.b@c.co', true],
    ['kunde@reise.d', false],
    ['kunde @reise.de', false],
    ['kundereise.de', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(f.isValidEmail(text), want, text);
});
