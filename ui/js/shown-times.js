// The relative times a rebuild of the main screen put up ("vor 3 Min.") and
// the clock that rebuilds it once one of them reads otherwise. A page that
// shows only dates keeps no timer at all; one that shows relative times is
// looked at again at that moment, and at least every minute: a timer does
// not run while the computer sleeps, so a far moment would come late.

import { shortTime, shortTimeChangesAt } from './format.js';

export const CLOCK_CHECK_MS = 60000;

let soonest = Infinity;
let timer = null;
let onDue = null;

// The page's rebuild for aged times (app.js sets it once).
export function whenTimesDue(callback) {
  onDue = callback;
}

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

// Called after a rebuild has noted its times, and by the clock when it
// found nothing due yet: sets the one timer for the soonest of them.
export function armClock(now = Date.now()) {
  stopClock();
  if (onDue === null || soonest === Infinity) return;
  const wait = Math.min(Math.max(soonest - now, 0), CLOCK_CHECK_MS);
  timer = setTimeout(() => {
    timer = null;
    onDue();
  }, wait);
}

// A page out of sight keeps no timer; it catches up when it shows again.
export function stopClock() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

// Whether one of the times last drawn reads otherwise by `now`.
export function timesDue(now = Date.now()) {
  return now >= soonest;
}
