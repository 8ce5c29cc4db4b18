// The calls into the core that the settings page and the trip put together by
// hand make: each one marks what is busy in the store, takes the core's
// answer or its refusal, announces it and asks for a rebuild.

import { core, errorText } from './core.js';
import { announce, setBusy, revealRefusal } from './dom.js';
import { documentName } from './format.js';
import { readBooking, splitDrop, dropNote } from './store.js';
import { SETTINGS_ERROR_ID, folderErrorId } from './screens/settings.js';
import { DROP_MESSAGE_ID, BOOKING_ERROR_ID } from './screens/booking.js';

// `page` gives what the actions need of the page: the store, `takeState`,
// `refresh`, `show` and `pollRecent`.
export function storeActions(page) {
  const { store, takeState, refresh } = page;

  // Rebuilds the page and brings the refusal it now shows into view.
  function refreshRefused(lineId) {
    refresh();
    if (lineId) revealRefusal(document.getElementById(lineId));
  }

  async function setSetting(key, value) {
    store.savingSetting = key;
    store.settingsError = null;
    refresh();
    let refused = null;
    try {
      takeState(await core.setSetting(key, value));
      if (key === 'paused') announce(value ? 'Übertragung pausiert.' : 'Übertragung läuft wieder.');
    } catch (error) {
      store.settingsError = errorText(error);
      refused = SETTINGS_ERROR_ID;
    } finally {
      store.savingSetting = null;
      refreshRefused(refused);
    }
  }

  async function setFolder(folder, on) {
    store.savingFolder = folder?.id ?? null;
    store.folderError = null;
    refresh();
    let refused = null;
    try {
      takeState(await core.setFolder(folder.id, on));
      announce(`Ordner ${folder.label} ${on ? 'wird überwacht.' : 'wird nicht mehr überwacht.'}`);
    } catch (error) {
      store.folderError = { id: folder?.id ?? null, text: errorText(error) };
      refused = folderErrorId(folder?.id);
    } finally {
      store.savingFolder = null;
      refreshRefused(refused);
    }
  }

  async function addFolder(button) {
    store.settingsError = null;
    setBusy(button, true, 'Ordner wählen …');
    let refused = null;
    try {
      takeState(await core.addWatchFolder());
    } catch (error) {
      store.settingsError = errorText(error);
      refused = SETTINGS_ERROR_ID;
    } finally {
      setBusy(button, false);
      refreshRefused(refused);
    }
  }

  async function removeFolder(folder, button) {
    store.settingsError = null;
    setBusy(button, true, 'Entfernen …');
    let refused = null;
    try {
      takeState(await core.removeWatchFolder(folder.path));
      announce(`Ordner ${folder.label} wird nicht mehr überwacht.`);
    } catch (error) {
      store.settingsError = errorText(error);
      refused = SETTINGS_ERROR_ID;
    } finally {
      setBusy(button, false);
      refreshRefused(refused);
    }
  }

  async function checkUpdate() {
    store.updateCheck = { busy: true };
    refresh();
    try {
      store.updateCheck = { result: await core.checkUpdate() };
    } catch (error) {
      store.updateCheck = { error: errorText(error) };
    }
    refresh();
  }

  // Every change of the trip put together by hand goes through this one step.
  async function bookingStep(call, saidFirst) {
    store.dropMessage = null;
    if (saidFirst) announce(saidFirst);
    let refused = null;
    try {
      const view = readBooking(await call());
      if (view && view.error !== null && view.error !== store.booking.error) refused = BOOKING_ERROR_ID;
      if (view) store.booking = view;
    } catch (error) {
      store.dropMessage = errorText(error);
      refused = DROP_MESSAGE_ID;
    }
    refreshRefused(refused);
  }

  function pickFiles() {
    return bookingStep(() => core.pickForBooking());
  }

  async function addRecent(file) {
    await bookingStep(() => core.addToBooking([file.path]), `${documentName(file.fileName)} hinzugefügt.`);
    page.pollRecent();
  }

  function removeFile(file) {
    return bookingStep(() => core.removeFromBooking(file.id), `${documentName(file.fileName)} entfernt.`);
  }

  function takeAnyway(file) {
    return bookingStep(() => core.takeAnyway(file.id), `${documentName(file.fileName)} wird mitgenommen.`);
  }

  function discardBooking() {
    return bookingStep(() => core.discardBooking(), 'Die Unterlagen wurden verworfen.');
  }

  function confirmBooking() {
    return bookingStep(() => core.confirmBooking());
  }

  async function addDropped(paths) {
    const { pdfs, others } = splitDrop(paths);
    page.show('booking');
    if (pdfs.length > 0) await bookingStep(() => core.addToBooking(pdfs));
    const note = dropNote(pdfs.length, others.length);
    if (note) {
      store.dropMessage = note;
      refreshRefused(DROP_MESSAGE_ID);
    }
  }

  return {
    setSetting,
    setFolder,
    addFolder,
    removeFolder,
    checkUpdate,
    pickFiles,
    addRecent,
    removeFile,
    takeAnyway,
    discardBooking,
    confirmBooking,
    addDropped,
  };
}
