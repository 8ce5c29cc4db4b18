// The one icon set of both pages: strokes on a 24 by 24 grid with round caps
// and joins (set by svg() in dom.js), so every glyph has the same weight. A
// filled dot is the point of an exclamation mark or an "i".

const path = (d, extra) => ['path', { d, ...extra }];
const circle = (cx, cy, r) => ['circle', { cx, cy, r }];
const rect = (x, y, width, height, rx) => ['rect', { x, y, width, height, rx }];
const dot = (cx, cy, r = 1.1) => ['circle', { cx, cy, r, fill: 'currentColor', stroke: 'none' }];

const sheet = 'M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z';
const fold = 'M14 3v5h5';

export const icons = {
  // One dash of length 1 draws the tick whatever its size (the style sheet's icon-draw).
  check: [path('M5 12.5l4.5 4.5L19 7.5', { pathLength: 1 })],
  fileNew: [path(sheet), path(fold), path('M12 11.5v6M9 14.5h6')],
  file: [path(sheet), path(fold)],
  skip: [circle(12, 12, 9), path('M7.5 12h9')],
  lock: [rect(5, 11, 14, 10, 2), path('M8 11V7.5a4 4 0 0 1 8 0V11')],
  alert: [path('M10.3 4.2L2.6 17.6A2 2 0 0 0 4.3 20.6h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z'), path('M12 9.5v4.5'), dot(12, 17.2)],
  upload: [path('M12 15V4'), path('M7.5 8.5L12 4l4.5 4.5'), path('M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4')],
  folder: [path('M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z')],
  chevronRight: [path('M9.5 6l6 6-6 6')],
  close: [path('M6.5 6.5l11 11M17.5 6.5l-11 11')],
  computer: [rect(3, 4, 18, 12, 2), path('M12 16v4M8 20h8')],
  info: [circle(12, 12, 9), path('M12 11v5.5'), dot(12, 7.8)],
  chevronLeft: [path('M14.5 6l-6 6 6 6')],
  chevronDown: [path('M6 9.5l6 6 6-6')],
  search: [circle(11, 11, 6.5), path('M16 16l4.5 4.5')],
  settings: [
    path('M10.3 3.5h3.4l.5 2.3 1.6.9 2.2-.8 1.7 2.9-1.7 1.6v1.8l1.7 1.6-1.7 2.9-2.2-.8-1.6.9-.5 2.3h-3.4l-.5-2.3-1.6-.9-2.2.8-1.7-2.9 1.7-1.6v-1.8L4.3 8.8 6 5.9l2.2.8 1.6-.9z'),
    circle(12, 12, 2.8),
  ],
  power: [path('M12 3.5v8'), path('M7.2 6.4a7.5 7.5 0 1 0 9.6 0')],
  bell: [path('M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15z'), path('M10 20.5a2.2 2.2 0 0 0 4 0')],
  link: [path('M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1'), path('M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1')],
  external: [path('M13.5 4H20v6.5'), path('M20 4l-9 9'), path('M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4')],
  send: [path('M21 3L10.5 13.5'), path('M21 3l-6.5 18-4-7.5-7.5-4z')],
  copy: [rect(8.5, 8.5, 12, 12, 2.5), path('M15.5 8.5V6a2.5 2.5 0 0 0-2.5-2.5H6A2.5 2.5 0 0 0 3.5 6v7A2.5 2.5 0 0 0 6 15.5h2.5')],
  phone: [rect(7, 2.5, 10, 19, 2.5), path('M10.5 18.5h3')],
  plus: [path('M12 5v14M5 12h14')],
};
