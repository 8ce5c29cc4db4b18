// Data the stand-in answers with: an agency's state, its activity and a
// trip put together by hand, in the shapes the core sends.
export function appState(over = {}) {
  return {
    paired: true,
    onboarded: true,
    agency: { name: 'Reisebüro Sonnenschein', logoUrl: null, contactEmail: 'info@sonnenschein.example' },
    device: { name: 'Empfang' },
    online: true,
    paused: false,
    autostart: true,
    notifications: true,
    version: '1.1.7',
    lastTransferAt: null,
    pendingUploads: 0,
    sources: [{ id: 'myjack', label: 'myJACK', installed: true, running: false }],
    watchedFolders: [],
    update: { state: 'idle', version: null },
    windowAuftrag: null,
    windowAuftragRestart: false,
    autoImport: true,
    ...over,
  };
}

export function activityItem(id, over = {}) {
  return {
    id,
    at: new Date(Date.now() - 5 * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    fileName: `Voucher ${id}.pdf`,
    status: 'created',
    message: null,
    trip: { id: `trip-${id}`, title: `Reise ${id}`, destination: 'Rom', startDate: '2026-10-14', accessCode: 'ABC-123-XYZ', hasEmail: true, email: 'k@r.de' },
    draftId: null,
    origin: 'downloads',
    ...over,
  };
}

// A paired, set-up computer with a few trips.
export function mainTable(over = {}) {
  return {
    get_state: { reply: appState() },
    get_activity: { reply: [activityItem('a1'), activityItem('a2'), activityItem('a3', { trip: null, status: 'ignored' })] },
    get_skipped: { reply: [] },
    get_booking: { reply: { files: [], sending: false, error: null } },
    pending_new_trips: { reply: [] },
    trip_to_show: { reply: null },
    ...over,
  };
}
