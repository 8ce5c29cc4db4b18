// Motion that style rules alone cannot start. Durations come from the style
// sheet's motion tokens; reduced motion is read at each call, so a change of
// the system setting counts from the next movement on. Nothing here loops.

const EASE_IN = 'cubic-bezier(0.4, 0, 1, 1)';

function reduced() {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
}

function token(name, fallback) {
  const text = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  const ms = text.endsWith('ms') ? parseFloat(text) : text.endsWith('s') ? parseFloat(text) * 1000 : NaN;
  return Number.isFinite(ms) ? ms : fallback;
}

const canAnimate = (el) => typeof el?.animate === 'function';

// Away from where the next content comes from: a step forward leaves to the
// left, a step back to the right.
export function leave(el, direction = 0) {
  if (!el || reduced() || !canAnimate(el)) return Promise.resolve();
  const dx = direction >= 0 ? -14 : 14;
  const animation = el.animate(
    [
      { transform: 'translateX(0)', opacity: 1 },
      { transform: `translateX(${dx}px)`, opacity: 0 },
    ],
    { duration: token('--motion-exit', 110), easing: EASE_IN, fill: 'forwards' },
  );
  return animation.finished.then(
    () => animation.cancel(),
    () => {},
  );
}

export function stagger(elements, start = 0) {
  let i = start;
  for (const el of elements) {
    el.style.setProperty('--i', String(i));
    i += 1;
  }
  return i;
}

export function opening(el, ms = 700, done) {
  el.classList.add('is-opening');
  setTimeout(
    () => {
      el.classList.remove('is-opening');
      if (done) done();
    },
    reduced() ? 0 : ms,
  );
}

export function closeDialog(dialog) {
  if (!dialog || !dialog.open || dialog.dataset.closing !== undefined) return;
  if (reduced() || !canAnimate(dialog)) {
    dialog.close();
    return;
  }
  dialog.dataset.closing = '';
  const animation = dialog.animate(
    [
      { opacity: 1, transform: 'scale(1)' },
      { opacity: 0, transform: 'scale(0.97)' },
    ],
    { duration: token('--motion-exit', 110), easing: EASE_IN, fill: 'forwards' },
  );
  const finish = () => {
    delete dialog.dataset.closing;
    dialog.close();
    animation.cancel();
  };
  animation.finished.then(finish, finish);
}

export function animateDialogClose(dialog) {
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeDialog(dialog);
  });
}
