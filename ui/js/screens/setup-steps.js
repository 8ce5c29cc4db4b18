// The guided setup's order of steps per platform, the way back, and the step
// remembered after pairing (in `localStorage`), so a window closed half way
// opens where it left off.

import { platform } from '../format.js';

export const STEP_KEY = 'tessaro.setupStep';

// welcome and done are the doors, not steps, and carry no number.
export function stepList(on = platform) {
  return on === 'mac'
    ? ['welcome', 'connect', 'autostart', 'notifications', 'program', 'test', 'done']
    : ['welcome', 'connect', 'autostart', 'program', 'test', 'done'];
}

export function stepNumber(id, on = platform) {
  const counted = stepList(on).filter((s) => s !== 'welcome' && s !== 'done');
  const at = counted.indexOf(id);
  return at < 0 ? null : { n: at + 1, m: counted.length };
}

// No way back to the code after pairing.
export function backTarget(id, on = platform) {
  switch (id) {
    case 'connect':
      return 'welcome';
    case 'notifications':
      return 'autostart';
    case 'program':
      return on === 'mac' ? 'notifications' : 'autostart';
    case 'test':
      return 'program';
    default:
      return null;
  }
}

const rememberedSteps = (on) => stepList(on).slice(stepList(on).indexOf('autostart'));

export function entryStep(state, stored, on = platform) {
  if (state?.paired !== true) return 'welcome';
  return rememberedSteps(on).includes(stored) ? stored : 'autostart';
}

// A paired state whose onboarded is null or missing counts as set up.
export function needsSetup(state) {
  return !state || state.paired !== true || state.onboarded === false;
}

export function readStep() {
  try {
    return globalThis.localStorage?.getItem(STEP_KEY) ?? null;
  } catch {
    return null;
  }
}

// A failed write only means the setup restarts at autostart, which is harmless.
export function writeStep(id) {
  try {
    if (id === null) globalThis.localStorage?.removeItem(STEP_KEY);
    else globalThis.localStorage?.setItem(STEP_KEY, id);
  } catch {
    // nothing to do
  }
}
