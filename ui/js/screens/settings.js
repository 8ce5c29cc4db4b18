// "Einstellungen". Every switch writes through the core and shows what the
// core answered, never what was clicked, so a refused switch stays where it
// was. Rebuilt from the store on every change; the disconnect dialog is its
// only element that lives outside the rebuilds.

import { core, errorText } from '../core.js';
import { h, svg, announce, setBusy, refusalLine } from '../dom.js';
import { icons } from '../icons.js';
import { closeDialog, animateDialogClose } from '../motion.js';

const filled = (text) => typeof text === 'string' && text.trim() !== '';
const ignore = () => {};
const list = (value) => (Array.isArray(value) ? value.filter((v) => typeof v === 'object' && v !== null) : []);

// The lines a refusal shows in. They have no live role: the page is rebuilt
// on every change, and the refusal is said once when it comes (actions.js).
export const SETTINGS_ERROR_ID = 'settings-error';
export const folderErrorId = (folderId) => `folder-${folderId}-error`;

// A switch being saved is marked busy rather than disabled: a disabled
// button drops the keyboard focus.
function switchButton({ key, on, busy, labelId, describedBy, onPress }) {
  return h(
    'button',
    {
      class: busy ? 'switch is-busy' : 'switch',
      type: 'button',
      role: 'switch',
      'aria-checked': on ? 'true' : 'false',
      'aria-labelledby': labelId,
      'aria-describedby': describedBy,
      'aria-busy': busy ? 'true' : null,
      dataset: { key },
      onClick: () => {
        if (!busy) onPress();
      },
    },
  );
}

function toggle(app, key, label, hint, note) {
  const state = app.store.state || {};
  const on = state[key] === true;
  const id = `setting-${key}`;
  return h(
    'div',
    { class: 'setting-row' },
    h(
      'div',
      { class: 'setting-text' },
      h('p', { class: 'setting-label', id: `${id}-label` }, label),
      h('p', { class: 'setting-hint', id: `${id}-hint` }, hint),
      // The note's words are bare text beside the icon, the paragraph's own
      // text for a screen reader.
      note ? h('p', { class: 'setting-note', id: `${id}-note` }, svg(icons.alert, { size: 18, stroke: 2 }), note) : null,
    ),
    switchButton({
      key: id,
      on,
      busy: app.store.savingSetting === key,
      labelId: `${id}-label`,
      describedBy: note ? `${id}-hint ${id}-note` : `${id}-hint`,
      onPress: () => app.setSetting(key, !on),
    }),
  );
}

function group(title, id, ...content) {
  return h('section', { class: 'settings-group', 'aria-labelledby': id }, h('h2', { class: 'group-title', id }, title), ...content);
}

function general(app) {
  const state = app.store.state || {};
  const autoImport = state.autoImport === true;
  const offered = state.windowAuftrag === true || state.windowAuftrag === false;
  return group(
    'Allgemein',
    'settings-general',
    h(
      'div',
      { class: 'card' },
      toggle(app, 'autostart', 'Mit dem Computer starten', 'Startet unsichtbar im Hintergrund, sobald Sie sich anmelden.'),
      toggle(app, 'notifications', 'Benachrichtigungen', 'Eine kurze Meldung, wenn eine neue Reise angelegt wurde.'),
      autoImport ? toggle(app, 'paused', 'Übertragung pausieren', 'Neue Unterlagen werden gesammelt und erst danach übertragen.') : null,
      offered
        ? toggle(
            app,
            'windowAuftrag',
            'Vorgang erkennen',
            autoImport
              ? 'Der Knopf „An Pelora“ im Buchungsprogramm. Erkennt außerdem, zu welchem Vorgang ein geöffnetes Dokument gehört.'
              : 'Der Knopf „An Pelora“ im Buchungsprogramm.',
            state.windowAuftragRestart === true ? 'Bitte starten Sie Ihr Buchungsprogramm einmal neu, damit das wirkt.' : null,
          )
        : null,
    ),
  );
}

function folderText(folder, id) {
  return h(
    'div',
    { class: 'folder-text' },
    h('p', { class: 'folder-label', id: `${id}-label` }, String(folder.label ?? '')),
    // Isolated from the text around it, so its slashes stay in order.
    h('p', { class: 'folder-path', id: `${id}-path` }, h('bdi', null, String(folder.path ?? ''))),
  );
}

function optionalFolder(app, folder, index) {
  const { store } = app;
  const id = `folder-${folder.id ?? index}`;
  const errorId = folderErrorId(folder.id ?? index);
  const error = store.folderError && store.folderError.id === folder.id ? store.folderError.text : null;
  return [
    h(
      'div',
      { class: 'folder-row' },
      svg(icons.folder, { size: 22, stroke: 1.8 }),
      folderText(folder, id),
      switchButton({
        key: `folder-${folder.id}`,
        on: folder.on === true,
        busy: store.savingFolder === folder.id,
        labelId: `${id}-label`,
        describedBy: error ? `${id}-path ${errorId}` : `${id}-path`,
        onPress: () => app.setFolder(folder, folder.on !== true),
      }),
    ),
    error ? refusalLine(error, { class: 'field-error folder-error', id: errorId }) : null,
  ];
}

function ownFolder(app, folder, index) {
  const id = `own-${index}`;
  const button = h(
    'button',
    {
      class: 'btn btn-secondary btn-small',
      type: 'button',
      'aria-label': `Ordner ${folder.label ?? ''} entfernen`,
      dataset: { key: `remove-${folder.path}` },
      onClick: () => app.removeFolder(folder, button),
    },
    'Entfernen',
  );
  return h('div', { class: 'folder-row' }, svg(icons.folder, { size: 22, stroke: 1.8 }), folderText(folder, id), button);
}

function watchedFolders(app) {
  const state = app.store.state || {};
  const found = list(state.sources).some((s) => s.installed === true);
  const folders = list(state.watchedFolders);
  const add = h(
    'button',
    { class: 'btn-add', type: 'button', dataset: { key: 'add-folder' }, onClick: () => app.addFolder(add) },
    svg(icons.plus, { size: 20, stroke: 2.2 }),
    'Ordner hinzufügen',
  );
  return group(
    'Überwachte Ordner',
    'settings-folders',
    h(
      'div',
      { class: 'card folders-card' },
      h(
        'div',
        { class: 'folder-section' },
        h('h3', { class: 'folder-section-title' }, found ? 'Buchungsprogramm gefunden' : 'Kein Buchungsprogramm gefunden'),
        h(
          'p',
          { class: 'setting-hint' },
          found
            ? 'Was Sie darin anzeigen, drucken oder speichern, wird übertragen. Seine Ordner werden immer überwacht.'
            : 'Es wird erkannt, sobald Sie es öffnen. Bis dahin wird übertragen, was in den eingeschalteten Ordnern ankommt.',
        ),
      ),
      h(
        'div',
        { class: 'folder-section' },
        h('h3', { class: 'folder-section-title' }, 'Weitere Ordner'),
        h('p', { class: 'setting-hint' }, 'Nur eingeschaltete Ordner werden geprüft. Übertragen werden nur Reiseunterlagen Ihres Reisebüros.'),
      ),
      h(
        'div',
        { class: 'folder-list' },
        folders.filter((f) => f.kind === 'optional').map((f, i) => optionalFolder(app, f, i)),
        folders.filter((f) => f.kind === 'own').map((f, i) => ownFolder(app, f, i)),
      ),
      h('div', { class: 'folder-add' }, add),
    ),
  );
}

function transferOnlyConfirmed() {
  return group(
    'Übertragung',
    'settings-transfer',
    h(
      'div',
      { class: 'card folder-section' },
      h('h3', { class: 'folder-section-title' }, 'Nur was Sie bestätigen'),
      h(
        'p',
        { class: 'setting-hint' },
        'Ihr Reisebüro hat die automatische Übernahme ausgeschaltet. Pelora Tessaro überwacht keine Ordner und überträgt nur Unterlagen, die Sie selbst übergeben und als Reise bestätigen.',
      ),
    ),
  );
}

function connection(app) {
  const state = app.store.state || {};
  const agency = filled(state.agency?.name) ? state.agency.name : '';
  const device = filled(state.device?.name) ? state.device.name : null;
  return group(
    'Verbindung',
    'settings-connection',
    h(
      'div',
      { class: 'card' },
      h(
        'dl',
        { class: 'kv-list' },
        h('div', { class: 'kv-row' }, h('dt', { class: 'kv-key' }, 'Reisebüro'), h('dd', { class: 'kv-value' }, agency)),
        device ? h('div', { class: 'kv-row' }, h('dt', { class: 'kv-key' }, 'Dieser Computer'), h('dd', { class: 'kv-value' }, device)) : null,
      ),
      h(
        'div',
        { class: 'disconnect-part' },
        h('p', { class: 'setting-hint' }, 'Nach dem Trennen überträgt dieser Computer nichts mehr, bis Sie ihn mit einem neuen Code verbinden.'),
        h(
          'button',
          { class: 'btn btn-danger btn-small', type: 'button', dataset: { key: 'disconnect' }, onClick: () => app.confirmDisconnect() },
          'Verbindung trennen',
        ),
      ),
    ),
  );
}

const versionOr = (v) => (filled(v) ? v : 'neu');

export function updateText(state, check) {
  const update = state?.update;
  if (update?.state === 'downloading') return { text: `Version ${versionOr(update.version)} wird geladen …`, ok: false };
  if (update?.state === 'ready') {
    return {
      text: `Version ${versionOr(update.version)} ist geladen. Sie wird installiert, sobald nichts übertragen wird und dieses Fenster geschlossen ist oder eine halbe Stunde nicht benutzt wurde.`,
      ok: false,
    };
  }
  if (check && filled(check.error)) return { text: check.error, ok: false };
  if (check?.result) {
    if (check.result.available === true) return { text: `Version ${versionOr(check.result.version)} ist verfügbar und wird geladen.`, ok: false };
    return { text: 'Sie haben die neueste Version.', ok: true };
  }
  // Without a version in the state the sentence says only what it can.
  if (!filled(state?.version)) return { text: 'Updates kommen automatisch.', ok: false };
  return { text: `Sie nutzen Version ${state.version}. Updates kommen automatisch.`, ok: false };
}

function updates(app) {
  const state = app.store.state || {};
  const check = app.store.updateCheck;
  const busy = check?.busy === true;
  const idle = !state.update || state.update.state === 'idle' || !state.update.state;
  const line = updateText(state, busy ? null : check);
  return group(
    'Updates',
    'settings-updates',
    h(
      'div',
      { class: 'card update-card' },
      h('p', { class: line.ok ? 'update-line is-ok' : 'update-line', 'aria-live': 'polite' }, line.text),
      h(
        'button',
        {
          class: busy ? 'btn btn-secondary btn-small is-busy' : 'btn btn-secondary btn-small',
          type: 'button',
          disabled: busy || !idle,
          dataset: { key: 'check-update' },
          onClick: () => app.checkUpdate(),
        },
        busy ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Sucht …'] : 'Nach Updates suchen',
      ),
    ),
    h(
      'p',
      { class: 'settings-footer' },
      h('button', { class: 'link', type: 'button', dataset: { key: 'help' }, onClick: () => core.openUrl('help').catch(ignore) }, 'Hilfe und Anleitung'),
    ),
  );
}

export function settingsPage(app) {
  const { store } = app;
  const state = store.state || {};
  return h(
    'div',
    { class: 'page settings' },
    filled(store.settingsError) ? refusalLine(store.settingsError, { id: SETTINGS_ERROR_ID }) : null,
    general(app),
    state.autoImport === true ? watchedFolders(app) : transferOnlyConfirmed(),
    connection(app),
    updates(app),
  );
}

// The confirmation "Verbindung trennen?". The disconnect itself runs through
// app.unpair, which marks it as the office's own, so the unpaired state the
// core announces before its reply is not taken for a dropped pairing.
export function disconnectDialog(app) {
  const name = filled(app.store.state?.agency?.name) ? app.store.state.agency.name : 'Ihr Reisebüro';
  const text = h(
    'p',
    { class: 'dialog-text', id: 'disconnect-text' },
    `Dieser Computer überträgt danach keine Unterlagen mehr an ${name}. Um ihn wieder zu verbinden, brauchen Sie einen neuen Code aus dem Portal.`,
  );
  const cancel = h('button', { class: 'btn btn-secondary', type: 'button', dataset: { key: 'disconnect-cancel' } }, 'Abbrechen');
  const confirm = h('button', { class: 'btn btn-danger-solid', type: 'button', dataset: { key: 'disconnect-confirm' } }, 'Trennen');
  const dialog = h(
    'dialog',
    { class: 'dialog disconnect-dialog', 'aria-labelledby': 'disconnect-title', 'aria-describedby': 'disconnect-text' },
    h('h2', { class: 'dialog-title', id: 'disconnect-title' }, 'Verbindung trennen?'),
    text,
    h('div', { class: 'dialog-actions' }, cancel, confirm),
  );
  // While "Trennen" runs the dialog stays: should the unpair fail, its
  // sentence must have a dialog to show in, or the computer would stay
  // paired without a word.
  let busy = false;
  cancel.addEventListener('click', () => closeDialog(dialog));
  confirm.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    setBusy(confirm, true, 'Wird getrennt …');
    cancel.disabled = true;
    let reply;
    try {
      reply = await app.unpair();
    } catch (error) {
      busy = false;
      setBusy(confirm, false);
      cancel.disabled = false;
      text.classList.add('is-error');
      text.replaceChildren(errorText(error));
      return;
    }
    closeDialog(dialog);
    announce('Die Verbindung wurde getrennt.');
    app.afterUnpair(reply);
  });
  // Escape asks for the close on its key press; holding that back keeps the
  // browser from closing the dialog regardless once it has been refused a
  // cancel. It is caught on the window: the busy button lost the focus. The
  // cancel itself is refused too, for any other close request.
  const holdEscape = (event) => {
    if (busy && event.key === 'Escape') event.preventDefault();
  };
  window.addEventListener('keydown', holdEscape, true);
  dialog.addEventListener('cancel', (event) => {
    if (!busy) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  });
  animateDialogClose(dialog);
  dialog.addEventListener('close', () => {
    window.removeEventListener('keydown', holdEscape, true);
    dialog.remove();
  });
  document.body.appendChild(dialog);
  dialog.showModal();
  cancel.focus();
  return dialog;
}
