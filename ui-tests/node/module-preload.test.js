// The main page names every module that app.js reaches in its head, so they
// load side by side instead of one import level after the other: the window
// appears only once its first screen is built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const IMPORT = /^\s*(?:import|export)\b[^;]*?\bfrom\s+'([^']+)'/gms;

async function reached(file, seen = new Set()) {
  for (const [, spec] of (await fs.readFile(path.join(ui, file), 'utf8')).matchAll(IMPORT)) {
    const next = path.posix.normalize(path.posix.join(path.posix.dirname(file), spec));
    if (seen.has(next)) continue;
    seen.add(next);
    await reached(next, seen);
  }
  return seen;
}

test('index.html preloads exactly the modules app.js reaches', async () => {
  const html = await fs.readFile(path.join(ui, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  const modules = [...(await reached('app.js'))].sort();
  assert.ok(modules.includes('js/main-screen.js'), modules.join(' '));
  assert.deepEqual(preloaded, modules);
});
