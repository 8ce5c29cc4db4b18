// The calls into the core that the settings page and the trip put together by
// hand make: each one marks what is busy in the store, takes the core's
// answer or its refusal, announces it and asks for a rebuild.

import { core, errorText } from './core.js';
import { announce, setBusy } from './dom.js';
import { documentName } from './format.js';
import { readBooking, splitDrop, dropNote } from './store.js';

// `page` gives what the actions need of the page: the store, `takeState`,
// `refresh`, `show` and `pollRecent`.
export function storeActions(page) {
  const { store, takeState, refresh } = page;

  async function setSetting(key, value) {
    store.savingSetting = key;
    store.settingsError = null;
    refresh();
    try {
      takeState(await core.setSetting(key, value));
      if (key === 'paused') announce(value ? 'Übertragung pausiert.' : 'Übertragung läuft wieder.');
    } catch (error) {
      store.settingsError = errorText(error);
      announce(store.settingsError);
    } finally {
      store.savingSetting = null;
      refresh();
    }
  }

  async function setFolder(folder, on) {
    store.savingFolder = folder?.id ?? null;
    store.folderError = null;
    refresh();
    try {
      takeState(await core.setFolder(folder.id, on));
      announce(`Ordner ${folder.label} ${on ? 'wird überwacht.' : 'wird nicht mehr überwacht.'}`);
    } catch (error) {
      store.folderError = { id: folder?.id ?? null, text: errorText(error) };
      announce(store.folderError.text);
    } finally {
      store.savingFolder = null;
      refresh();
    }
  }

  async function addFolder(button) {
    store.settingsError = null;
    setBusy(button, true, 'Ordner wählen …');
    try {
      takeState(await core.addWatchFolder());
    } catch (error) {
      store.settingsError = errorText(error);
    } finally {
      setBusy(button, false);
      refresh();
    }
  }

  async function removeFolder(folder, button) {
    store.settingsError = null;
    setBusy(button, true, 'Entfernen …');
    try {
      takeState(await core.removeWatchFolder(folder.path));
      announce(`Ordner ${folder.label} wird nicht mehr überwacht.`);
    } catch (error) {
      store.settingsError = errorText(error);
    } finally {
      setBusy(button, false);
      refresh();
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
    try {
      const view = readBooking(await call());
      if (view) store.booking = view;
    } catch (error) {
      store.dropMessage = errorText(error);
      announce(store.dropMessage);
    }
    refresh();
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
      announce(note);
      refresh();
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
