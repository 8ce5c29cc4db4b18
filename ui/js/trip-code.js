// The trip code block and the "Neue Reise übernommen" dialog. For now only
// their names, so the main page can call them; both come with the overview's
// own work.

export function needsEmail(trip) {
  return trip?.hasEmail !== true;
}

export function tripCode() {
  return null;
}

export function newTripDialog() {}
