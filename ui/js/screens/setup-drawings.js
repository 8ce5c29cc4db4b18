// The drawings of the setup's done step, inline vector pictures rather than
// images: where the program's symbol sits in the menu bar or the taskbar.

import { h } from '../dom.js';
import { drawn } from './setup-parts.js';

const GLYPH =
  'M7.08 12.41A6.2 6.2 0 1 1 14.92 12.41L11 15.6ZM13.5 7.6A2.5 2.5 0 1 0 8.5 7.6A2.5 2.5 0 1 0 13.5 7.6ZM10.1 14.6h1.8v3h-1.8ZM13.1 19.3A2.1 2.1 0 1 0 8.9 19.3A2.1 2.1 0 1 0 13.1 19.3Z';

// A bar along the top of the screen: `left` is what stands at its left end,
// then the clock's corner with the program's symbol among the other icons.
function topBarDrawing(label, ...left) {
  const picture = drawn(
    'svg',
    { class: 'tray-drawing-svg', viewBox: '0 0 360 96', role: 'img', 'aria-label': label },
    drawn('rect', { x: 0, y: 8, width: 360, height: 34, rx: 10, fill: '#ebe8e4' }),
    ...left,
    drawn('path', { d: 'M258 22a9 9 0 0 1 12 0M261 25a5 5 0 0 1 6 0', class: 'drawing-line' }),
    drawn('circle', { cx: 264, cy: 28.5, r: 1.2, fill: '#1f2328' }),
    drawn('rect', { x: 280, y: 19, width: 20, height: 11, rx: 3, class: 'drawing-line' }),
    drawn('rect', { x: 282.5, y: 21.5, width: 12, height: 6, rx: 1.5, fill: '#1f2328' }),
    drawn('text', { x: 312, y: 30, class: 'drawing-words' }, '09:41'),
    drawn('circle', { cx: 224, cy: 25, r: 15, class: 'drawing-pulse' }),
    drawn('circle', { cx: 224, cy: 25, r: 15, fill: '#fbe8e2', stroke: '#e5694c', 'stroke-width': 2 }),
    drawn('path', { d: GLYPH, fill: '#1f2328', transform: 'translate(213 14)' }),
    drawn('path', { d: 'M224 46v22', stroke: '#e5694c', 'stroke-width': 2, 'stroke-linecap': 'round' }),
    drawn('text', { x: 224, y: 88, 'text-anchor': 'middle', class: 'drawing-label' }, 'Pelora Tessaro'),
  );
  return h('figure', { class: 'tray-drawing' }, picture);
}

export function menuBarDrawing() {
  return topBarDrawing(
    'Menüleiste oben rechts mit dem Pelora-Tessaro-Symbol',
    drawn('text', { x: 16, y: 30, class: 'drawing-words', 'xml:space': 'preserve' }, 'Finder   Ablage   Bearbeiten'),
  );
}

// Any other desktop: a plain panel with the program's symbol among the
// other icons of its tray area, no words of one desktop's menus.
export function panelDrawing() {
  return topBarDrawing(
    'Infobereich der Taskleiste mit dem Pelora-Tessaro-Symbol',
    drawn('rect', { x: 14, y: 18, width: 14, height: 14, rx: 3, class: 'drawing-line' }),
    drawn('rect', { x: 38, y: 18, width: 14, height: 14, rx: 3, class: 'drawing-line' }),
  );
}

export function taskbarDrawing() {
  const picture = drawn(
    'svg',
    { class: 'tray-drawing-svg', viewBox: '0 0 360 104', role: 'img', 'aria-label': 'Taskleiste unten rechts mit dem Pelora-Tessaro-Symbol' },
    drawn('text', { x: 196, y: 18, 'text-anchor': 'middle', class: 'drawing-label' }, 'Pelora Tessaro'),
    drawn('path', { d: 'M196 26v22', stroke: '#e5694c', 'stroke-width': 2, 'stroke-linecap': 'round' }),
    drawn('rect', { x: 0, y: 52, width: 360, height: 44, rx: 8, fill: '#ebe8e4' }),
    drawn('circle', { cx: 160, cy: 74, r: 12, class: 'drawing-line', 'stroke-dasharray': '3 3' }),
    drawn('path', { d: 'M155 77l5-5 5 5', class: 'drawing-line' }),
    drawn('circle', { cx: 196, cy: 74, r: 15, class: 'drawing-pulse' }),
    drawn('rect', { x: 184, y: 62, width: 24, height: 24, rx: 6, fill: '#e5694c' }),
    drawn('path', { d: GLYPH, fill: '#ffffff', transform: 'translate(187.4 64.6) scale(0.78)' }),
    drawn('path', { d: 'M226 72a9 9 0 0 1 12 0M229 75a5 5 0 0 1 6 0', class: 'drawing-line' }),
    drawn('text', { x: 300, y: 72, 'text-anchor': 'middle', class: 'drawing-words' }, '09:41'),
    drawn('text', { x: 300, y: 88, 'text-anchor': 'middle', class: 'drawing-words' }, '23.09.2026'),
  );
  return h(
    'figure',
    { class: 'tray-drawing' },
    picture,
    h('figcaption', { class: 'tray-caption' }, 'Nicht zu sehen? Auf den kleinen Pfeil ', h('span', { class: 'caret-sign' }, '^'), ' klicken.'),
  );
}
