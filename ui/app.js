// Stand-in main page: asks for the state and lets the window appear.
const bridge = window.__TESSARO__;

async function start() {
  const status = document.getElementById('status');
  try {
    const state = await bridge.invoke('get_state', {});
    status.textContent = state && state.agency ? `Verbunden mit ${state.agency.name}` : 'Bereit.';
  } catch (error) {
    status.textContent = typeof error === 'string' ? error : 'Das hat leider nicht geklappt.';
  }
  await bridge.invoke('show_window', {});
}

start();
