// The relative times a rebuild of the main screen put up ("vor 3 Min.") and
// the soonest moment one of them reads otherwise. The minute's tick rebuilds
// only from that moment on: a page whose times did not age is not built again
// to find out.

import { shortTime, shortTimeChangesAt } from './format.js';

let soonest = Infinity;

// Called before a rebuild: the times it shows are noted afresh.
export function drawingTimes() {
  soonest = Infinity;
}

// shortTime for a text on the main screen; notes when it ages.
export function shownTime(iso, now = Date.now()) {
  const changes = shortTimeChangesAt(iso, now);
  if (changes !== null && changes < soonest) soonest = changes;
  return shortTime(iso, now);
}

// Whether one of the times last drawn reads otherwise by `now`.
export function timesDue(now = Date.now()) {
  return now >= soonest;
}
