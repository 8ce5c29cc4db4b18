// The activity list read as trips. For now only what the main page needs to
// open a trip that a deep link asked for; search, filters and the full group
// states come with the overview's own work.

export const FILTERS = [{ id: 'all', label: 'Alle' }];

function keyOf(item) {
  if (item?.trip?.id) return `trip-${item.trip.id}`;
  if (item?.draftId) return `draft-${item.draftId}`;
  return `file-${item?.id}`;
}

export function tripGroups(activity) {
  const groups = new Map();
  for (const item of Array.isArray(activity) ? activity : []) {
    const key = keyOf(item);
    if (!groups.has(key)) groups.set(key, { key, trip: item?.trip ?? null, draftId: item?.draftId ?? null, items: [] });
    groups.get(key).items.push(item);
  }
  return [...groups.values()];
}

export function groupState(group) {
  return group.trip
    ? { kind: 'app', label: 'In der App', tone: 'ok', reason: null, todo: false }
    : { kind: 'notSent', label: 'Keine Reiseunterlage', tone: 'idle', reason: null, todo: false };
}

export function groupTitle(group) {
  return group.trip?.title || group.trip?.destination || group.items[0]?.fileName || '';
}
