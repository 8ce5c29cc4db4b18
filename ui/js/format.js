// Every rule by which the pages turn data into German words. Every sentence a
// page says about a state comes from here, so one state is never called two
// different things. No state, no calls: pure functions, except that shortTime
// reads the clock when no time is given and platform reads the user agent once.

export const CODE_LENGTH = 8;

function detectPlatform(agent) {
  const ua = String(agent || '').toLowerCase();
  if (ua.includes('mac')) return 'mac';
  if (ua.includes('windows')) return 'windows';
  return 'other';
}

export const platform = detectPlatform(globalThis.navigator?.userAgent);

// Upper-casing comes first: "ß" becomes "SS" and stays, "ä" becomes "Ä" and goes.
export function codeChars(text) {
  return String(text ?? '')
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
}

export function formatCode(chars) {
  const text = String(chars ?? '');
  return text.length > 4 ? `${text.slice(0, 4)}-${text.slice(4)}` : text;
}

const two = (n) => String(n).padStart(2, '0');

function parseTime(iso) {
  if (typeof iso !== 'string' || iso.trim() === '') return null;
  const ms = Date.parse(iso);
  return Number.isFinite(ms) ? ms : null;
}

// Days are counted between local midnights and rounded, so a day of 23 or 25
// hours (a clock change) still counts as one.
function calendarDays(earlier, later) {
  const a = new Date(earlier);
  const b = new Date(later);
  const startA = new Date(a.getFullYear(), a.getMonth(), a.getDate()).getTime();
  const startB = new Date(b.getFullYear(), b.getMonth(), b.getDate()).getTime();
  return Math.round((startB - startA) / 86400000);
}

export function shortTime(iso, now = Date.now()) {
  const at = parseTime(iso);
  if (at === null) return '';
  const nowMs = now instanceof Date ? now.getTime() : Number(now);
  const minutes = Math.round((nowMs - at) / 60000);
  if (minutes < 1) return 'gerade eben';
  // A no-break space: a narrow line never leaves the unit without its number.
  if (minutes < 60) return `vor ${minutes}\u00a0Min.`;
  const days = calendarDays(at, nowMs);
  const local = new Date(at);
  if (days === 0) return `${two(local.getHours())}:${two(local.getMinutes())}`;
  if (days === 1) return 'gestern';
  return `${two(local.getDate())}.${two(local.getMonth() + 1)}.`;
}

// The moment shortTime(iso) next reads otherwise, in ms since the epoch, or
// null when its text stays as it is (a date, no time). Minutes are rounded,
// so each turns half a minute after its own mark; an hour's time and
// "gestern" turn at local midnight.
export function shortTimeChangesAt(iso, now = Date.now()) {
  const at = parseTime(iso);
  if (at === null) return null;
  const nowMs = now instanceof Date ? now.getTime() : Number(now);
  const minutes = Math.round((nowMs - at) / 60000);
  if (minutes < 1) return at + 30000;
  if (minutes < 60) return at + (minutes + 0.5) * 60000;
  if (calendarDays(at, nowMs) > 1) return null;
  const today = new Date(nowMs);
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1).getTime();
}

export function documentName(fileName) {
  return String(fileName ?? '')
    .replace(/\.pdf(?=(?: \(unterschrieben\))?\.pdf$)/i, '')
    .replace(/\.pdf$/i, '')
    .replace(/##V(\d+)##/g, ' (Vorgang $1)')
    .replace(/\s+/g, ' ')
    .trim();
}

export function departure(trip) {
  const text = trip?.startDate;
  if (typeof text !== 'string') return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(text.trim());
  const ms = match ? Date.UTC(+match[1], +match[2] - 1, +match[3]) : Date.parse(text);
  if (!Number.isFinite(ms)) return null;
  const d = new Date(ms);
  if (match && (d.getUTCMonth() + 1 !== +match[2] || d.getUTCDate() !== +match[3])) return null;
  return `Abreise ${two(d.getUTCDate())}.${two(d.getUTCMonth() + 1)}.${d.getUTCFullYear()}`;
}

export function documents(count) {
  return count === 1 ? '1 Unterlage' : `${count} Unterlagen`;
}

export function trips(count) {
  return count === 1 ? '1 Reise' : `${count} Reisen`;
}

const ACTIVITY = {
  created: { label: 'Neue Reise angelegt', tone: 'ok' },
  updated: { label: 'Reise aktualisiert', tone: 'ok' },
  attached: { label: 'Unterlage zugeordnet', tone: 'ok' },
  draft: { label: 'Zur Prüfung im Portal', tone: 'warn' },
  duplicate: { label: 'Schon übertragen', tone: 'idle' },
  ignored: { label: 'Keine Reiseunterlage', tone: 'idle' },
  failed: { label: 'Fehlgeschlagen', tone: 'err' },
};

export function activityMeta(status, state) {
  if (status === 'queued') {
    if (state && state.online === false) return { label: 'Wartet auf Internet', tone: 'idle', busy: false };
    if (state && state.paused === true) return { label: 'Wartet, pausiert', tone: 'idle', busy: false };
    return { label: 'Wird übertragen', tone: 'busy', busy: true };
  }
  const known = Object.hasOwn(ACTIVITY, status) ? ACTIVITY[status] : null;
  return known ? { ...known, busy: false } : { label: 'Unbekannter Zustand', tone: 'idle', busy: false };
}

export function showsMessage(status) {
  return status === 'draft' || status === 'ignored' || status === 'failed' || status === 'updated';
}

const NEVER_SENT = 'Nie übertragen';
const PAPERWORK = {
  payroll: 'Lohnunterlage',
  accounts: 'Buchhaltungsunterlage',
  tax: 'Steuerunterlage',
  bank: 'Bankunterlage',
};

export function skippedMeta(item) {
  switch (item?.reason) {
    case 'paperwork':
      return {
        title: (Object.hasOwn(PAPERWORK, item.kind) && PAPERWORK[item.kind]) || 'Buchhaltungsunterlage',
        reason: NEVER_SENT,
        icon: 'lock',
      };
    case 'list':
      return { title: 'Liste aus dem Buchungsprogramm', reason: NEVER_SENT, icon: 'lock' };
    case 'otherAgency':
      return { title: 'Ohne Bezug zu Ihrem Büro', reason: 'Ihr Büro steht nicht darin', icon: 'skip' };
    case 'unreadable':
      return { title: 'Kein lesbarer Text', reason: 'Etwa ein Scan', icon: 'skip' };
    default:
      return { title: 'Keine Reiseunterlage erkannt', reason: 'Nicht übertragen', icon: 'skip' };
  }
}

// The pages never name a vendor: a folder of the booking program is called
// after what it is.
export function skippedPlace(item, state) {
  const place = item?.place;
  if (typeof place !== 'string' || place === '') return 'Von Hand gewählt';
  const folders = Array.isArray(state?.watchedFolders) ? state.watchedFolders : [];
  if (folders.some((f) => f && f.kind === 'program' && f.label === place)) return 'Buchungsprogramm';
  return place;
}

// The same wording as the tray menu's version line.
export function versionLine(version, update) {
  const own = typeof version === 'string' && version !== '' ? `Pelora Tessaro ${version}` : 'Pelora Tessaro';
  const name = typeof update?.version === 'string' && update.version !== '' ? `Update ${update.version}` : 'Ein Update';
  if (update?.state === 'downloading') return `${own} · ${name} wird geladen`;
  if (update?.state === 'ready') return `${own} · ${name} wird im nächsten ruhigen Moment installiert`;
  return own;
}

export function trayPlace(on = platform) {
  if (on === 'mac') return 'oben rechts in der Menüleiste';
  if (on === 'windows') return 'unten rechts neben der Uhr (eventuell hinter dem kleinen Pfeil)';
  return 'im Infobereich der Taskleiste';
}

export function isValidEmail(text) {
  return typeof text === 'string' && /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(text);
}

// ---- The dock -------------------------------------------------------------

export function plural(count, one, many) {
  return count === 1 ? `1 ${one}` : `${count} ${many}`;
}

// The closed button by phase; kept counts the kept files that will go along
// (refused ones do not).
export function dockButton(phase, kept) {
  if (phase === 'collecting') return { label: 'Einen Moment …', title: null, badge: null, busy: true };
  if (phase === 'sending') return { label: 'Wird übergeben …', title: null, badge: null, busy: true };
  return kept > 0
    ? { label: 'An Pelora', title: `${plural(kept, 'Dokument', 'Dokumente')} für die Reise gemerkt`, badge: kept, busy: false }
    : { label: 'An Pelora', title: 'Dokumente dieses Vorgangs an Pelora übergeben', badge: null, busy: false };
}

export function dockSubtitle(total, auftrag) {
  return total > 0 ? `${plural(total, 'Dokument wird', 'Dokumente werden')} eine Reise` : `Auftrag ${auftrag}`;
}

// The second line of a kept file, or null when it has none.
export function keptFileLine(file) {
  if (file?.state === 'refused') {
    return { text: file.overridable === true ? 'Nicht als Reiseunterlage erkannt' : 'Wird nicht übergeben', tone: 'err' };
  }
  if (file?.state === 'checking') return { text: 'Wird geprüft …', tone: 'muted' };
  return null;
}

const DOCK_RESULT_TITLES = {
  created: 'Reise angelegt',
  updated: 'Reise aktualisiert',
  attached: 'Zur Reise gelegt',
  duplicate: 'Schon bei der Reise',
};

export function dockResultTitle(result) {
  if (!result?.trip) return 'Zur Prüfung im Portal';
  return (Object.hasOwn(DOCK_RESULT_TITLES, result.status) && DOCK_RESULT_TITLES[result.status]) || 'Übergeben';
}

// "ab 14.10.2026, Rom": each part only when the trip has it.
export function dockTripLine(trip) {
  const parts = [];
  const start = typeof trip?.startDate === 'string' ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(trip.startDate.slice(0, 10)) : null;
  if (start) parts.push(`ab ${start[3]}.${start[2]}.${start[1]}`);
  if (typeof trip?.destination === 'string' && trip.destination.trim() !== '') parts.push(trip.destination.trim());
  return parts.join(', ');
}

// The states of a file of the trip put together by hand; a state the page
// does not know reads as checking.
const BOOKING_FILE = {
  checking: { label: 'Wird geprüft …', tone: 'busy' },
  ready: { label: 'Bereit', tone: 'ok' },
  sent: { label: 'Übertragen', tone: 'ok' },
  refused: { label: 'Wird nicht übertragen', tone: 'idle' },
};

export function bookingFileMeta(state) {
  return Object.hasOwn(BOOKING_FILE, state) ? BOOKING_FILE[state] : BOOKING_FILE.checking;
}

// Where the program keeps working once the guided setup is done: in the
// taskbar on Windows, in the menu bar everywhere else.
export function workingPlace(on = platform, trayHost = true) {
  if (on === 'windows') return 'Pelora Tessaro arbeitet jetzt unten rechts in der Taskleiste.';
  if (on === 'mac') return 'Pelora Tessaro arbeitet jetzt oben rechts in der Menüleiste.';
  if (!trayHost) return `Pelora Tessaro arbeitet jetzt im Hintergrund. ${NO_TRAY_WAY_BACK}`;
  return `Pelora Tessaro arbeitet jetzt ${trayPlace(on)}.`;
}

// Where a desktop without a tray host leaves the user a way back: the
// program's entry in the applications menu, which starts it a second time,
// and a second start shows the window.
export const NO_TRAY_WAY_BACK = 'Das Fenster öffnen Sie wieder über „Pelora Tessaro“ im Anwendungsmenü.';

// Whether the desktop has a place for the tray icon: only a clear false
// from the core says it has none; an unknown answer counts as one.
export function hasTrayHost(state) {
  return state?.trayHost !== false;
}
