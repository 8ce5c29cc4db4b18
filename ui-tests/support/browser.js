// Shared set-up of the browser tests: Debian's chromium driven by
// playwright-core (nothing is downloaded), the static server with the pages'
// policy, and a page opened with the stand-in bridge and a scripted table.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { startServer, STAND_IN_FILE } from './server.js';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export async function openBrowser(serverOptions = {}) {
  const server = await startServer(serverOptions);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// One browser and server shared by the tests of a file: registers the file's
// before and after hooks, so call it at the top of the file. The returned env
// is filled in before the first test runs.
export function browserForFile(serverOptions = {}) {
  const env = {};
  before(async () => {
    Object.assign(env, await openBrowser(serverOptions));
  });
  after(async () => {
    await env.close?.();
  });
  return env;
}

// The text of the first element `selector` finds on `page`.
export const text = (page, selector) => page.locator(selector).first().innerText();

// Opens the main page against a stand-in whose table is `table`. Returns the
// page with the console errors and page errors it collects.
// `userAgent` names another platform (the pages read it from the agent).
export async function openPage(env, { table = {}, viewport = { width: 460, height: 680 }, standIn = {}, path = '/', reducedMotion, userAgent } = {}) {
  const context = await env.browser.newContext({ viewport, reducedMotion, userAgent });
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (msg) => msg.type() === 'error' && consoleErrors.push(msg.text()));
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.addInitScript((config) => {
    window.__STAND_IN__ = config;
  }, { table, ...standIn });
  await page.addInitScript({ path: STAND_IN_FILE });
  await page.goto(env.server.url + path);
  return { page, context, consoleErrors, pageErrors, close: () => context.close() };
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]);
export const called = (page, command) => page.evaluate((c) => window.__standIn.called(c), command);
export const script = (page, command, plan) => page.evaluate(([c, s]) => window.__standIn.script(c, s), [command, plan]);

// The page has finished its start and its entrance.
export async function settled(page) {
  await page.waitForFunction(() => {
    const root = document.getElementById('app');
    return root && !root.hasAttribute('aria-busy') && root.querySelector('.screen') && !document.querySelector('.is-opening');
  });
}

// Lets the stand-in's held answers of `command` go (a table entry with
// `held: true`), so a test acts while the command is on its way.
export const release = (page, command) => page.evaluate((c) => window.__standIn.release(c), command);
