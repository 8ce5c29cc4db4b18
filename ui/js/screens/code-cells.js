// The code cells of the setup's connect step: eight drawn boxes over one
// real, invisible text input, so typing, pasting, the screen reader and
// autofill all work on a plain field.

import { h } from '../dom.js';
import { codeChars, CODE_LENGTH } from '../format.js';
import { FEEDBACK_TEXT_ID } from './setup-parts.js';

// The code pulled out of a pasted text: two groups of four at word
// boundaries, else what follows the last colon ("Ihr Code: k7px-m3qd").
export function codeFromPaste(text) {
  const upper = String(text ?? '').toUpperCase();
  const match = /\b([A-Z0-9]{4})[ -]?([A-Z0-9]{4})\b/.exec(upper);
  if (match) return codeChars(match[1] + match[2]);
  return codeChars(upper.slice(upper.lastIndexOf(':') + 1));
}

export function codeCells({ onChange, onComplete }) {
  const input = h('input', {
    class: 'code-input',
    type: 'text',
    inputmode: 'text',
    autocomplete: 'one-time-code',
    autocapitalize: 'characters',
    autocorrect: 'off',
    spellcheck: 'false',
    maxlength: '16',
    'aria-label': 'Code aus dem Portal, 8 Zeichen',
    'aria-describedby': FEEDBACK_TEXT_ID,
    dataset: { key: 'code' },
  });
  const cells = Array.from({ length: CODE_LENGTH }, (_, i) => h('span', { class: 'code-cell', dataset: { index: i } }));
  const boxes = h('div', { class: 'code-boxes', 'aria-hidden': 'true' }, cells.slice(0, 4), h('span', { class: 'code-dash' }), cells.slice(4));
  const el = h('div', { class: 'code-cells' }, boxes, input);
  let painted = Array(CODE_LENGTH).fill('');
  let code = '';

  const wholly = () => input.value !== '' && input.selectionStart === 0 && input.selectionEnd === input.value.length;
  const ranged = () => input.selectionStart !== input.selectionEnd;

  function paint() {
    const focused = document.activeElement === input;
    let arrival = 0;
    cells.forEach((cell, i) => {
      const ch = code[i] ?? '';
      if (ch !== painted[i]) {
        cell.replaceChildren(ch ? h('span', { class: 'cell-char', style: `--n: ${arrival++}` }, ch) : '');
      }
      cell.classList.toggle('is-filled', i < code.length);
      cell.classList.toggle('is-active', focused && !wholly() && code.length < CODE_LENGTH && i === code.length);
      cell.classList.toggle('is-selected', focused && wholly() && i < code.length);
    });
    painted = cells.map((_, i) => code[i] ?? '');
  }

  function toEnd() {
    if (ranged()) return;
    const end = input.value.length;
    input.setSelectionRange(end, end);
  }

  function setCode(next) {
    code = next;
    input.value = next;
    if (document.activeElement === input) input.setSelectionRange(next.length, next.length);
    paint();
    onChange(code);
    if (code.length === CODE_LENGTH) onComplete(code);
  }

  function setState(state) {
    el.classList.remove('is-busy', 'is-ok', 'is-error');
    if (state) {
      if (state === 'error') void el.offsetWidth; // restarts the shake
      el.classList.add(`is-${state}`);
    }
    input.disabled = state === 'busy' || state === 'ok';
    paint();
  }

  input.addEventListener('input', () => {
    el.classList.remove('is-error');
    setCode(codeChars(input.value));
  });
  input.addEventListener('paste', (event) => {
    const text = event.clipboardData?.getData('text') ?? '';
    if (text === '') return;
    event.preventDefault();
    el.classList.remove('is-error');
    setCode(codeFromPaste(text));
  });
  // Editing happens at the end, which is all a code of eight characters needs.
  input.addEventListener('keydown', (event) => {
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(event.key)) event.preventDefault();
  });
  for (const name of ['focus', 'click', 'keyup']) {
    input.addEventListener(name, () => {
      toEnd();
      paint();
    });
  }
  input.addEventListener('select', paint);
  input.addEventListener('blur', paint);
  paint();

  return {
    el,
    input,
    setState,
    get code() {
      return code;
    },
    selectAll() {
      input.focus();
      input.select();
      paint();
    },
  };
}
