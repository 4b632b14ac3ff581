// Page-test harness: Debian's chromium, headless, driven by playwright-core.
//
//   import { after, before, test } from 'node:test';
//   import { startHarness, fail, bytes } from './harness.mjs';
//
//   let h;
//   before(async () => { h = await startHarness(); });
//   after(() => h.close());
//
//   test('draws the idle bar', async () => {
//     const p = await h.open('index.html', { answers: { get_view: view, delete_report: fail('refusé') } });
//     await p.page.locator('#bar').waitFor();
//     await p.emit('view', nextView);            // calls every handler given to agent.listen('view', ...)
//     await p.clock.runFor(2000);                // the page runs on the browser's fake clock
//     assert.deepEqual(p.invoked('get_view'), [{}]);
//     await p.screenshot('idle');                // <artifacts>/pages/idle.png
//     await p.close();
//   });
//
// The pages of ui/ are served from a loopback server; any other request is refused and kept in
// p.outside. Before the page's scripts run, a stand-in `window.agent` records every invoke, listen
// and startDragging (p.calls, in order) and answers invoke from the table `answers`, by command name:
//   - a plain value: resolves with it (structured-cloned JSON);
//   - fail('text'): rejects with that text, as the shell does;
//   - bytes(Uint8Array | Buffer | ArrayBuffer): resolves with an ArrayBuffer;
//   - a function (args, p) => answer: runs here in node, may be async, may return any of the above
//     or throw (rejects with the message).
// Calls reach the test asynchronously: await p.settle() (or p.called(name), p.dragged()) after an
// action before looking at p.calls.
// A command missing from the table rejects with "unknown command: NAME". p.answer(name, spec)
// changes the table during a test; p.clear() forgets what was recorded. p.errors holds uncaught
// page errors and console errors.
// The context has the time zone Europe/Zurich and locale fr-CH; the fake clock is installed and
// paused at options.time (default 2026-03-10T09:00:00+01:00) unless options.clock is false.
// Screenshots go to $TAVORIN_ARTIFACTS_DIR, else $TAVORIN_BIN_DIR/../artifacts/pages, else
// build/debug/artifacts/pages.

import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TAVORIN_SOURCE_DIR || resolve(here, '..', '..');
export const uiDir = join(sourceDir, 'ui');
export const fixturesDir = join(sourceDir, 'tests', 'fixtures');

export const artifactsDir =
  process.env.TAVORIN_ARTIFACTS_DIR ||
  (process.env.TAVORIN_BIN_DIR
    ? join(process.env.TAVORIN_BIN_DIR, '..', 'artifacts', 'pages')
    : join(sourceDir, 'build', 'debug', 'artifacts', 'pages'));

export const defaultTime = '2026-03-10T09:00:00+01:00';

const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wav': 'audio/wav',
};

const FAIL = Symbol('fail');
const BYTES = Symbol('bytes');

/** An answer that makes invoke reject with `text`. */
export function fail(text) {
  return { [FAIL]: String(text) };
}

/** An answer that makes invoke resolve with an ArrayBuffer holding `data`. */
export function bytes(data) {
  const buf = data instanceof ArrayBuffer ? Buffer.from(new Uint8Array(data)) : Buffer.from(data);
  return { [BYTES]: buf };
}

/** Reads tests/fixtures/<relative> as JSON. */
export async function fixture(relative) {
  return JSON.parse(await readFile(join(fixturesDir, relative), 'utf8'));
}

// Runs in the page before any of its scripts. Hands every call to the test side through one binding.
function agentStandIn() {
  const listeners = new Map();
  const call = window.__tavorinAgentCall;
  delete window.__tavorinAgentCall;
  const agent = {
    invoke(name, args) {
      return call({ kind: 'invoke', name: String(name), args: args === undefined ? null : args }).then(
        (reply) => {
          if (reply.error !== undefined) throw reply.error;
          if (reply.bytes !== undefined) {
            const raw = atob(reply.bytes);
            const out = new Uint8Array(raw.length);
            for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
            return out.buffer;
          }
          return reply.value;
        },
      );
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      call({ kind: 'listen', name });
    },
    startDragging() {
      call({ kind: 'startDragging' });
    },
  };
  // Answered after every earlier call has been recorded: binding calls reach the test in order.
  Object.defineProperty(window, '__tavorinSync', { value: () => call({ kind: 'sync' }) });
  Object.defineProperty(window, 'agent', { value: Object.freeze(agent), enumerable: false });
  Object.defineProperty(window, '__tavorinEmit', {
    value: (event, payload) => {
      const handlers = listeners.get(event) || [];
      for (const h of handlers) h(payload);
      return handlers.length;
    },
  });
}

async function serveUi() {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const rel = normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, '');
      const file = resolve(uiDir, rel || 'index.html');
      if (file !== uiDir && !file.startsWith(uiDir + sep)) throw Object.assign(new Error(), { code: 'ENOENT' });
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': contentTypes[extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

async function encodeReply(spec, args, p) {
  try {
    const value = typeof spec === 'function' ? await spec(args, p) : spec;
    if (value && typeof value === 'object' && FAIL in value) return { error: value[FAIL] };
    if (value && typeof value === 'object' && BYTES in value) return { bytes: value[BYTES].toString('base64') };
    return { value: value === undefined ? null : value };
  } catch (e) {
    return { error: String(e && e.message !== undefined ? e.message : e) };
  }
}

/** Launches chromium and the ui/ server; one per test file. */
export async function startHarness() {
  const server = await serveUi();
  const origin = `http://127.0.0.1:${server.address().port}`;
  // playwright-core gives the browser a fresh --user-data-dir of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: process.env.TAVORIN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
  });
  const opened = new Set();

  async function open(path = 'index.html', options = {}) {
    const context = await browser.newContext(contextOptions(options));
    const page = await context.newPage();
    const p = {
      page,
      context,
      clock: page.clock,
      calls: [],
      outside: [],
      errors: [],
      answers: { ...(options.answers || {}) },
      answer(name, spec) {
        p.answers[name] = spec;
      },
      async clear() {
        await p.settle();
        p.calls.length = 0;
        p.outside.length = 0;
        p.errors.length = 0;
      },
      invoked(name) {
        return p.calls.filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);
      },
      async settle() {
        await page.evaluate(() => window.__tavorinSync());
        return p;
      },
      async called(name) {
        await p.settle();
        return p.invoked(name);
      },
      async dragged() {
        await p.settle();
        return p.drags();
      },
      listened() {
        return p.calls.filter((c) => c.kind === 'listen').map((c) => c.name);
      },
      drags() {
        return p.calls.filter((c) => c.kind === 'startDragging').length;
      },
      async emit(event, payload) {
        return page.evaluate(([e, v]) => window.__tavorinEmit(e, v), [event, payload]);
      },
      async waitFor(predicate, what = 'condition', timeoutMs = 15000) {
        const start = Date.now();
        for (;;) {
          if (await predicate()) return;
          if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
          await new Promise((ok) => setTimeout(ok, 10));
        }
      },
      async waitForInvoke(name, count = 1) {
        await p.waitFor(() => p.invoked(name).length >= count, `invoke ${name} x${count}`);
        return p.invoked(name);
      },
      async screenshot(name, options = {}) {
        mkdirSync(artifactsDir, { recursive: true });
        const file = join(artifactsDir, `${name}.png`);
        await page.screenshot({ path: file, ...options });
        return file;
      },
      async close() {
        opened.delete(p);
        await context.close();
      },
    };
    opened.add(p);
    page.on('pageerror', (e) => p.errors.push(`pageerror: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') p.errors.push(`console: ${m.text()} ${m.location().url || ''}`.trim());
    });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(origin + '/') || url.startsWith('blob:') || url.startsWith('data:')) return route.fallback();
      p.outside.push(url);
      return route.abort('blockedbyclient');
    });
    await page.exposeBinding('__tavorinAgentCall', async (_source, call) => {
      if (call.kind === 'sync') return null;
      const entry = { kind: call.kind };
      if (call.kind !== 'startDragging') entry.name = call.name;
      if (call.kind === 'invoke') entry.args = call.args;
      p.calls.push(entry);
      if (call.kind !== 'invoke') return null;
      if (!(call.name in p.answers)) return { error: `unknown command: ${call.name}` };
      return encodeReply(p.answers[call.name], call.args, p);
    });
    await page.addInitScript(agentStandIn);
    if (options.clock !== false) {
      // Paused: time moves only when the test says so (runFor, fastForward, setFixedTime ...).
      // Installed a minute early: the clock runs until pauseAt, which refuses to go back in time.
      const time = new Date(options.time || defaultTime);
      await page.clock.install({ time: new Date(time.getTime() - 60000) });
      await page.clock.pauseAt(time);
    }
    await page.goto(`${origin}/${path}`);
    return p;
  }

  function contextOptions(options) {
    return {
      timezoneId: 'Europe/Zurich',
      locale: 'fr-CH',
      viewport: options.viewport || { width: 480, height: 640 },
      deviceScaleFactor: 1,
      colorScheme: 'light',
      reducedMotion: 'reduce',
      ...(options.userAgent ? { userAgent: options.userAgent } : {}),
    };
  }

  return {
    origin,
    open,
    async close() {
      for (const p of [...opened]) await p.close().catch(() => {});
      await browser.close();
      await new Promise((ok) => server.close(ok));
    },
  };
}
