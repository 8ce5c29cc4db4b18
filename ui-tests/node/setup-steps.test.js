// The guided setup's rules that need no page: whether a state needs the
// setup (an onboarded never set counts as set up), the steps per platform,
// the way back and the step a window opens at.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { needsSetup, stepList, stepNumber, backTarget, entryStep } from '../../ui/js/screens/setup-steps.js';

test('needsSetup: not paired, or onboarded exactly false; never set counts as set up', () => {
  const cases = [
    ['no state yet', null, true],
    ['not paired', { paired: false, onboarded: true }, true],
    ['paired, onboarded false', { paired: true, onboarded: false }, true],
    ['paired, onboarded true', { paired: true, onboarded: true }, false],
    ['paired, onboarded null (never set)', { paired: true, onboarded: null }, false],
    ['paired, onboarded missing', { paired: true }, false],
    ['paired, onboarded undefined', { paired: true, onboarded: undefined }, false],
    ['not paired, onboarded null', { paired: false, onboarded: null }, true],
    ['paired as a word', { paired: 'true', onboarded: null }, true],
  ];
  for (const [name, state, wanted] of cases) assert.equal(needsSetup(state), wanted, name);
});

test('the steps, their numbers and the way back per platform', () => {
  assert.deepEqual(stepList('mac'), ['welcome', 'connect', 'autostart', 'notifications', 'program', 'test', 'done']);
  assert.deepEqual(stepList('other'), ['welcome', 'connect', 'autostart', 'program', 'test', 'done']);
  const cases = [
    // platform, step, number, back
    ['mac', 'welcome', null, null],
    ['mac', 'connect', { n: 1, m: 5 }, 'welcome'],
    ['mac', 'autostart', { n: 2, m: 5 }, null],
    ['mac', 'notifications', { n: 3, m: 5 }, 'autostart'],
    ['mac', 'program', { n: 4, m: 5 }, 'notifications'],
    ['mac', 'test', { n: 5, m: 5 }, 'program'],
    ['mac', 'done', null, null],
    ['windows', 'connect', { n: 1, m: 4 }, 'welcome'],
    ['windows', 'program', { n: 3, m: 4 }, 'autostart'],
    ['windows', 'notifications', null, 'autostart'],
    ['other', 'test', { n: 4, m: 4 }, 'program'],
  ];
  for (const [on, id, number, back] of cases) {
    assert.deepEqual(stepNumber(id, on), number, `${on} ${id} number`);
    assert.equal(backTarget(id, on), back, `${on} ${id} back`);
  }
});

test('the entry step: welcome unless paired, then the remembered step when it is one of this platform', () => {
  const paired = { paired: true, onboarded: false };
  const cases = [
    ['not paired', { paired: false }, 'program', 'other', 'welcome'],
    ['paired, nothing kept', paired, null, 'other', 'autostart'],
    ['paired, test kept', paired, 'test', 'other', 'test'],
    ['paired, done kept', paired, 'done', 'other', 'done'],
    ['paired, the code kept', paired, 'connect', 'other', 'autostart'],
    ['paired, a Mac step elsewhere', paired, 'notifications', 'other', 'autostart'],
    ['paired, a Mac step on a Mac', paired, 'notifications', 'mac', 'notifications'],
    ['paired, rubbish kept', paired, 'x', 'mac', 'autostart'],
  ];
  for (const [name, state, stored, on, wanted] of cases) assert.equal(entryStep(state, stored, on), wanted, name);
});
