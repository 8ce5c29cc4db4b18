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
  if (minutes < 60) return `vor ${minutes} Min.`;
  const days = calendarDays(at, nowMs);
  const local = new Date(at);
  if (days === 0) return `${two(local.getHours())}:${two(local.getMinutes())}`;
  if (days === 1) return 'gestern';
  return `${two(local.getDate())}.${two(local.getMonth() + 1)}.`;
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
