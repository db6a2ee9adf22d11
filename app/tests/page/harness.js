// Loads the window's page in Debian's Chromium, served over HTTP with the
// content security policy the desktop program sends, and stands in for the
// desktop shell: a fake bridge answers commands from Node, records every
// call and emits events. Any console error, uncaught page error or policy
// violation is collected and fails the test that caused it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '../../../ui');
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
  + 'connect-src ipc: http://ipc.localhost';
const PAGE_FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/main.js': 'text/javascript; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
};

// A snapshot as the shell sends it while signed out with default settings.
function signedOutSnapshot() {
  return {
    logged_in: false,
    mounted: false,
    mount_point: 'R:',
    api_base_url: 'https://api.zellow.cloud/api/v1',
    company_name: 'Your company',
    user_email: '',
    pinned_paths: [],
    cache_usage_human: '',
    auto_start: false,
    auto_mount: true,
    online: true,
    sync_phase: 'idle',
    sync_detail: '',
    sync_done: 0,
    sync_total: 0,
    last_sync_human: 'Never synced yet',
    app_version: '1.0.21',
    allow_custom_api_url: false,
    legacy_app_detected: false,
    slabsmith_enabled: false,
    slabsmith_connection: 'Server=localhost\\SLABSMITHSQL;Database=SlabSmith;Trusted_Connection=True;TrustServerCertificate=True',
    slabsmith_storage: '',
    slabsmith_status: '',
    taglio_enabled: false,
    taglio_connection: 'Server=localhost\\SLABVISION;Database=DBGestag;Integrated Security=SSPI;TrustServerCertificate=True',
    taglio_status: '',
    lt3raptor_enabled: false,
    lt3raptor_status: '',
  };
}

function signedInSnapshot(overrides = {}) {
  return {
    ...signedOutSnapshot(),
    logged_in: true,
    company_name: 'Marble Works',
    user_email: 'ann@marbleworks.example',
    sync_phase: 'idle',
    last_sync_human: 'Synced 2 min ago',
    cache_usage_human: '12.4 MB cached offline',
    ...overrides,
  };
}

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const type = PAGE_FILES[url.pathname];
    if (req.method !== 'GET' || !type) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(path.join(UI_DIR, url.pathname)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 440, height: 720 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// The page side of the fake bridge, installed before the page's own script.
function installBridge({ withInvoke, withListen, withOpen }) {
  const listeners = {};
  const violations = [];
  window.__violations = violations;
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const bridge = {};
  // Calls whose answer has not reached the page yet, by command, and
  // addresses being opened under "openUrl": idle() reads it, so an answer on
  // its way back still counts as work to wait for.
  const pending = {};
  window.__pending = pending;
  const counted = (key, call) => {
    pending[key] = (pending[key] || 0) + 1;
    return call.finally(() => { pending[key] -= 1; });
  };
  if (withInvoke) {
    bridge.invoke = (command, args) => counted(command,
      window.__hostInvoke(command, args === undefined ? '__absent__' : args))
      .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.error)));
  }
  if (withListen) {
    bridge.listen = (event, handler) => {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    };
  }
  if (withOpen) {
    bridge.openUrl = (url) => counted('openUrl', window.__hostOpen(url))
      .then((answer) => (answer.ok ? undefined : Promise.reject(answer.error)));
  }
  window.__emit = (event, payload) => {
    for (const handler of listeners[event] || []) handler({ event, payload });
    return (listeners[event] || []).length;
  };
  window.__listenerCount = (event) => (listeners[event] || []).length;
  window.corvaneBridge = bridge;
}

// The program's side of a page under test: its state, the answers to the
// page's commands and the record of every call. Commands are answered by
// handlers that return a value or throw { error } (any value); a deferred
// command is answered later by the test. An engine's page class extends it
// with evaluate(fn, arg) and roundTrip().
class FakeShell {
  constructor() {
    this.state = signedOutSnapshot();
    this.calls = [];
    this.opened = [];
    this.openError = null;
    this.openDelayMs = 0;  // how late the opener answers: a slow desktop
    this.problems = [];
    this.deferred = {};
    this.answering = 0;  // answers being given, not counting deferred commands
    this.waitBoundMs = 30000;  // how long until() and untilPage() wait
    this.handlers = {
      get_state: () => this.state,
      check_for_update: () => ({ update_available: false, latest_version: null, release_notes: null }),
      list_drive_folders: () => [],
    };
  }

  on(command, handler) {
    this.handlers[command] = handler;
  }

  fail(command, error) {
    this.handlers[command] = () => { throw { error }; };
  }

  // The next calls of `command` wait until the test settles them with
  // resolveNext / rejectNext, in order.
  defer(command) {
    this.deferred[command] = [];
    this.handlers[command] = () => new Promise((resolve, reject) => {
      this.deferred[command].push({ resolve, reject });
    });
  }

  async resolveNext(command, value) {
    await this.until(() => this.deferred[command].length > 0, `a pending ${command}`);
    this.deferred[command].shift().resolve(value);
  }

  async rejectNext(command, error) {
    await this.until(() => this.deferred[command].length > 0, `a pending ${command}`);
    this.deferred[command].shift().reject({ error });
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  async answer(command, args) {
    this.calls.push(args === '__absent__' ? { command } : { command, args });
    const handler = this.handlers[command];
    if (!handler) return { ok: false, error: `unknown command ${command}` };
    // Answers the test settles itself (defer) are not waited for by idle().
    const counted = !(command in this.deferred);
    if (counted) this.answering += 1;
    try {
      return { ok: true, value: await handler(args) };
    } catch (thrown) {
      if (thrown && Object.prototype.hasOwnProperty.call(thrown, 'error')) {
        return { ok: false, error: thrown.error };
      }
      throw thrown;
    } finally {
      if (counted) this.answering -= 1;
    }
  }

  async openAnswer(url) {
    this.opened.push(url);
    if (this.openDelayMs > 0) await new Promise((r) => setTimeout(r, this.openDelayMs));
    return this.openError === null ? { ok: true } : { ok: false, error: this.openError };
  }

  // Waits (real time, polling) until a condition over Node-side state holds.
  // The limit only ends a test that would wait forever: a loaded machine can
  // take seconds to start the page.
  async until(condition, what, timeoutMs = this.waitBoundMs) {
    const deadline = Date.now() + timeoutMs;
    while (!condition()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Waits until a condition evaluated in the page holds.
  async untilPage(fn, arg, what) {
    const deadline = Date.now() + this.waitBoundMs;
    for (;;) {
      if (await this.evaluate(fn, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what || fn.toString()}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Lets the page finish the command calls it started: waits until every
  // call the page made has its answer back in the page, except those the
  // test still holds (defer), and no new call came for a few round trips.
  // The page counts its own calls, so an answer given here but still on its
  // way back (slow on a busy machine) is waited for too.
  async idle() {
    let seen = -1;
    let stable = 0;
    while (stable < 3) {
      const inPage = await this.evaluate(() => ({ ...(window.__pending || {}) }));
      let waiting = 0;
      for (const [command, count] of Object.entries(inPage)) {
        waiting += count - (this.deferred[command] ? this.deferred[command].length : 0);
      }
      if (this.calls.length === seen && this.answering === 0 && waiting === 0) stable += 1;
      else {
        seen = this.calls.length;
        stable = 0;
      }
    }
  }

  async visible(id) {
    return this.evaluate((i) => {
      const el = document.getElementById(i);
      for (let node = el; node; node = node.parentElement) {
        if (node.classList.contains('hidden')) return false;
      }
      return true;
    }, id);
  }

  text(selector) {
    return this.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  async errorLine() {
    return (await this.visible('error')) ? this.text('#error') : null;
  }
}

// One page in Chromium with its fake shell, which stands in for the bridge.
class ShellPage extends FakeShell {
  constructor(page, server) {
    super();
    this.page = page;
    this.server = server;
  }

  evaluate(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  roundTrip() {
    return this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  async fill(selector, text) {
    await this.page.fill(selector, text);
  }

  async select(selector, value) {
    await this.page.selectOption(selector, value);
    await this.idle();
  }

  async setViewport(width, height) {
    await this.page.setViewportSize({ width, height });
  }

  async screenshot(file) {
    await this.page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
  }

  async load({ withInvoke = true, withListen = true, withOpen = true, clock = true } = {}) {
    const page = this.page;
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.problems.push('console: ' + msg.text());
    });
    page.on('pageerror', (err) => this.problems.push('page error: ' + err.message));
    await page.exposeFunction('__hostInvoke', (command, args) => this.answer(command, args));
    await page.exposeFunction('__hostOpen', (url) => this.openAnswer(url));
    await page.addInitScript(installBridge, { withInvoke, withListen, withOpen });
    if (clock) {
      // Page time stands still except where a test moves it.
      await page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
      await page.clock.pauseAt(new Date('2026-03-02T09:00:01Z'));
    }
    const { port } = this.server.address();
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    if (withInvoke) await this.until(() => this.callsOf('get_state').length > 0, 'the first get_state');
    await this.idle();
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
    await this.idle();
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  async click(selector) {
    await this.page.click(selector);
    await this.idle();
  }

  // Fails when the page logged an error, threw, or broke its policy.
  async assertClean() {
    const violations = await this.page.evaluate(() => window.__violations);
    assert.deepEqual([...this.problems, ...violations], []);
  }
}

// One browser and one page server for a test file. Each test gets a fresh
// page with its fake shell and fails when the page was not clean at its end.
function pageSuite() {
  const { before, after, test } = require('node:test');
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser.close();
    await new Promise((r) => shared.server.close(r));
  });
  return function pageTest(name, body) {
    test(name, async () => {
      const page = await shared.browser.context.newPage();
      const shell = new ShellPage(page, shared.server);
      try {
        await body(shell);
        await shell.assertClean();
      } finally {
        await page.close();
      }
    });
  };
}

module.exports = {
  CSP, FakeShell, ShellPage, launchBrowser, pageSuite, signedInSnapshot, signedOutSnapshot, startServer,
};
