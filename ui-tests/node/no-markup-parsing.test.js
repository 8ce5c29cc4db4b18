// Everything the pages show is built as elements and text nodes: no file in
// ui/ may hand text to the HTML parser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const FORBIDDEN = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write(ln)?|createContextualFragment|DOMParser)\b/;

async function textFiles(dir) {
  const out = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await textFiles(full)));
    else if (/\.(js|html|css)$/.test(entry.name)) out.push(full);
  }
  return out;
}

test('no page file parses markup', async () => {
  const files = await textFiles(ui);
  assert.ok(files.length > 5);
  const hits = [];
  for (const file of files) {
    const lines = (await fs.readFile(file, 'utf8')).split('\n');
    lines.forEach((line, i) => {
      if (FORBIDDEN.test(line)) hits.push(`${path.relative(ui, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(hits, []);
});

test('the pages carry no inline script', async () => {
  for (const name of ['index.html', 'dock.html']) {
    const html = await fs.readFile(path.join(ui, name), 'utf8');
    for (const tag of html.match(/<script\b[^>]*>/g) || []) assert.match(tag, /\bsrc=/, `${name}: ${tag}`);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${name} has an inline event handler`);
  }
});
