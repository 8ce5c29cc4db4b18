// A static server for ui/ that sends the pages with the exact
// Content-Security-Policy header of the program, so a browser enforces the
// same policy as the window does.
//
//   node ui-tests/support/server.js [port] [--stand-in scenario.json]
//
// With --stand-in the main page (and the dock page) gets the stand-in bridge in front of its own
// script (and the scenario as its table), for looking at the pages in a plain
// browser. The tests start the server through startServer() and install the
// stand-in themselves.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CSP =
  "default-src 'self'; img-src 'self' https: http://127.0.0.1:* http://localhost:* data:; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
export const STAND_IN_FILE = path.join(here, 'stand-in-bridge.js');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};

// Extra files the tests serve beside ui/ (a page that tries an inline script).
export async function startServer({ port = 0, standIn = null, extra = {} } = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://localhost');
      let name = decodeURIComponent(url.pathname);
      if (name === '/') name = '/index.html';
      if (standIn && name === '/.stand-in/bridge.js') {
        return send(res, 200, '.js', await fs.readFile(STAND_IN_FILE));
      }
      if (standIn && name === '/.stand-in/scenario.js') {
        return send(res, 200, '.js', `window.__STAND_IN__ = ${JSON.stringify(standIn)};\n`);
      }
      if (Object.hasOwn(extra, name)) return send(res, 200, path.extname(name), extra[name]);
      const file = path.resolve(UI_DIR, `.${name}`);
      if (!file.startsWith(UI_DIR + path.sep)) return send(res, 404, '.txt', 'not found');
      let body = await fs.readFile(file);
      if (standIn && (name === '/index.html' || name === '/dock.html')) {
        body = Buffer.from(
          body
            .toString('utf8')
            .replace(
              '<script type="module"',
              '<script src="/.stand-in/scenario.js"></script>\n    <script src="/.stand-in/bridge.js"></script>\n    <script type="module"',
            ),
        );
      }
      return send(res, 200, path.extname(file), body);
    } catch {
      return send(res, 404, '.txt', 'not found');
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const { port: bound } = server.address();
  return {
    url: `http://127.0.0.1:${bound}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function send(res, status, ext, body) {
  const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
  if (ext === '.html') headers['Content-Security-Policy'] = CSP;
  res.writeHead(status, headers);
  res.end(body);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--stand-in');
  const standIn = at >= 0 ? JSON.parse(await fs.readFile(args[at + 1], 'utf8')) : null;
  const port = Number(args.find((a, i) => /^\d+$/.test(a) && i !== at + 1) || 8765);
  const { url } = await startServer({ port, standIn });
  console.log(`serving ${UI_DIR} at ${url}`);
}
