// A drop-down choice drawn by the page, operated with the keys of a select.
// It keeps no state: the caller holds { value, open, active } and rebuilds the
// page from each callback. A click outside must close it too; the caller
// listens for that, since the list is gone after every rebuild.

import { h, svg } from './dom.js';
import { icons } from './icons.js';

export function listbox({ id, label, options, view, on }) {
  const position = (optionId) => Math.max(0, options.findIndex((o) => o.id === optionId));
  const current = options[position(view.value)];
  const listId = `${id}-list`;

  const button = h(
    'button',
    {
      class: 'select-button',
      type: 'button',
      'aria-haspopup': 'listbox',
      'aria-expanded': view.open ? 'true' : 'false',
      'aria-controls': view.open ? listId : null,
      'aria-label': `${label}: ${current ? current.label : ''}`,
      dataset: { key: id },
      onClick: () => (view.open ? on.close() : on.open(view.value)),
      onKeydown: (event) => {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          on.open(view.value);
        }
      },
    },
    h('span', { class: 'select-value' }, current ? current.label : ''),
    svg(icons.chevronDown, { size: 18, stroke: 2.2 }),
  );

  if (!view.open) return h('div', { class: 'select' }, button);

  const at = position(view.active);
  const step = (n) => options[Math.min(options.length - 1, Math.max(0, at + n))].id;
  const optionId = (o) => `${id}-option-${o.id}`;

  const list = h(
    'ul',
    {
      class: 'select-list',
      id: listId,
      role: 'listbox',
      tabindex: '-1',
      'aria-label': label,
      'aria-activedescendant': options[at] ? optionId(options[at]) : null,
      dataset: { key: listId },
      onKeydown: (event) => {
        const keys = {
          ArrowDown: () => on.move(step(1)),
          ArrowUp: () => on.move(step(-1)),
          Home: () => on.move(options[0].id),
          End: () => on.move(options[options.length - 1].id),
          Enter: () => on.pick(options[at].id),
          ' ': () => on.pick(options[at].id),
          Escape: () => on.close(),
        };
        if (event.key === 'Tab') {
          // The focus goes on from the button: leave the key's default alone.
          on.close({ focusMoves: true });
          return;
        }
        const act = keys[event.key];
        if (!act || options.length === 0) return;
        event.preventDefault();
        event.stopPropagation();
        act();
      },
    },
    options.map((o, i) =>
      h(
        'li',
        {
          class: i === at ? 'select-option is-active' : 'select-option',
          id: optionId(o),
          role: 'option',
          'aria-selected': o.id === current?.id ? 'true' : 'false',
          onPointerdown: (event) => event.preventDefault(),
          onClick: () => on.pick(o.id),
        },
        h('span', { class: 'select-check' }, o.id === current?.id ? svg(icons.check, { size: 18, stroke: 2.4 }) : null),
        h('span', { class: 'select-label' }, o.label),
        o.count !== undefined && o.count !== null ? h('span', { class: 'select-count' }, o.count) : null,
      ),
    ),
  );
  return h('div', { class: 'select is-open' }, button, list);
}
