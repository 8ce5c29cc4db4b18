// The activity list read as trips. The core reports one item per document;
// the office thinks in trips, so documents are grouped by the trip they went
// into, or by the portal draft they wait in, and each group gets one state.
// Functions of the core's data only: no elements, no store.

import { activityMeta, documentName } from './format.js';
import { needsEmail } from './trip-code.js';

export const FILTERS = [
  { id: 'all', label: 'Alle' },
  { id: 'todo', label: 'Zu erledigen' },
  { id: 'app', label: 'In der App' },
  { id: 'review', label: 'Zur Prüfung' },
  { id: 'notSent', label: 'Nicht übertragen' },
];

const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const filled = (text) => typeof text === 'string' && text.trim() !== '';

function tripOf(item) {
  return isRecord(item?.trip) && filled(item.trip.id) ? item.trip : null;
}

function draftOf(item) {
  return filled(item?.draftId) ? item.draftId : null;
}

export function groupKey(item) {
  const trip = tripOf(item);
  if (trip) return `trip-${trip.id}`;
  const draft = draftOf(item);
  if (draft) return `draft-${draft}`;
  return `file-${item?.id}`;
}

// Newest first in, newest first out: the first item of a key makes its group,
// and it carries the trip as the server has it now.
export function tripGroups(activity) {
  const groups = new Map();
  for (const item of Array.isArray(activity) ? activity : []) {
    if (!isRecord(item)) continue;
    const key = groupKey(item);
    if (!groups.has(key)) groups.set(key, { key, trip: tripOf(item), draftId: draftOf(item), items: [] });
    groups.get(key).items.push(item);
  }
  return [...groups.values()];
}

// A duplicate is the same document again; it counts only when nothing else is left.
export function groupDocuments(group) {
  const items = group?.items ?? [];
  const kept = items.filter((item) => item.status !== 'duplicate');
  return kept.length > 0 ? kept : items;
}

const messageOf = (item) => (filled(item?.message) ? item.message : null);

export function groupState(group, state) {
  const items = group?.items ?? [];
  const newest = items[0];
  if (items.some((item) => item.status === 'queued')) {
    const meta = activityMeta('queued', state);
    return { kind: 'busy', label: meta.label, tone: meta.tone, reason: null, todo: false };
  }
  if (group?.trip) {
    // Without the customer's address the Reisecode opens nothing yet.
    return needsEmail(group.trip)
      ? { kind: 'app', label: 'In der App, ohne E-Mail-Adresse', tone: 'warn', reason: null, todo: true }
      : { kind: 'app', label: 'In der App', tone: 'ok', reason: null, todo: false };
  }
  if (group?.draftId || newest?.status === 'draft') {
    const draft = items.find((item) => item.status === 'draft') ?? newest;
    return { kind: 'review', label: 'Zur Prüfung im Portal', tone: 'warn', reason: messageOf(draft), todo: true };
  }
  const reason = messageOf(newest);
  if (newest?.status === 'failed') return { kind: 'notSent', label: 'Nicht übertragen', tone: 'err', reason, todo: true };
  if (newest?.status === 'duplicate') return { kind: 'notSent', label: 'Schon übertragen', tone: 'idle', reason, todo: false };
  return { kind: 'notSent', label: 'Keine Reiseunterlage', tone: 'idle', reason, todo: false };
}

export function groupTitle(group) {
  const trip = group?.trip;
  if (filled(trip?.title)) return trip.title;
  if (filled(trip?.destination)) return trip.destination;
  return documentName(group?.items?.[0]?.fileName);
}

export function passes(filterId, groupStateValue) {
  switch (filterId) {
    case 'todo':
      return groupStateValue.todo === true;
    case 'app':
    case 'review':
    case 'notSent':
      return groupStateValue.kind === filterId;
    default:
      return true;
  }
}

// So "ozturk" finds "Öztürk" and a Reisecode typed without its hyphens finds
// its trip.
export function searchText(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[-\u2013\u2014_]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

function searchable(group) {
  const trip = group?.trip;
  const parts = [trip?.title, trip?.destination, trip?.accessCode, trip?.email];
  for (const item of group?.items ?? []) parts.push(documentName(item.fileName), item.message);
  return searchText(parts.filter(filled).join(' '));
}

export function matches(group, query) {
  const words = searchText(query).split(' ').filter((w) => w !== '');
  if (words.length === 0) return true;
  const text = searchable(group);
  return words.every((word) => text.includes(word));
}
