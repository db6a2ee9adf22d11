// The page in the program's own window, WebKitGTK: page_host (built with
// the program, path in PAGE_HOST) shows the embedded page and passes every
// command to this fake shell over HTTP; the engine's WebDriver
// (WebKitWebDriver, attached to the window's inspector address) runs
// script in the page, clicks, types, resizes the window and takes pictures.
// Needs a display (xvfb-run) and a session bus (dbus-run-session).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { FakeShell } = require('./harness.js');

const START_BOUND_MS = 120000;  // WebKit under the sanitizers starts slowly

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A W3C WebDriver session over HTTP.
class WebDriverSession {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.id = null;
  }

  async call(method, target, body) {
    const response = await fetch(this.base + target, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok || (reply.value && reply.value.error)) {
      throw new Error(`WebDriver ${method} ${target}: ${JSON.stringify(reply.value)}`);
    }
    return reply.value;
  }

  async start() {
    const value = await this.call('POST', '/session', { capabilities: { alwaysMatch: {} } });
    this.id = value.sessionId;
  }

  session(rest) {
    return `/session/${this.id}${rest}`;
  }

  // Runs fn(arg) in the page (fn may be async); its JSON value.
  evaluate(fn, arg) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn.toString()})(arguments[0])).then(
        (value) => done({ value }), (e) => done({ error: String(e && e.stack || e) }));`;
    return this.call('POST', this.session('/execute/async'), { script, args: [arg === undefined ? null : arg] })
      .then((r) => {
        if (r && Object.prototype.hasOwnProperty.call(r, 'error')) throw new Error(`in the page: ${r.error}`);
        return r ? r.value : undefined;
      });
  }

  async element(selector) {
    const value = await this.call('POST', this.session('/element'), { using: 'css selector', value: selector });
    return Object.values(value)[0];
  }

  async click(selector) {
    await this.call('POST', this.session(`/element/${await this.element(selector)}/click`), {});
  }

  async type(selector, text) {
    const id = await this.element(selector);
    await this.call('POST', this.session(`/element/${id}/clear`), {});
    await this.call('POST', this.session(`/element/${id}/value`), { text });
  }

  async setWindowRect(width, height) {
    await this.call('POST', this.session('/window/rect'), { width, height });
  }

  async end() {
    if (this.id) await this.call('DELETE', this.session('')).catch(() => {});
  }
}

// One program window with its fake shell. load() starts the window, its
// WebDriver and the shell's HTTP server; close() ends all three.
class WebKitPage extends FakeShell {
  constructor() {
    super();
    this.children = [];
    // A loaded machine runs WebKit under the sanitizers slowly.
    this.waitBoundMs = 60000;
    this.logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-webkit-'));
  }

  async load() {
    const host = process.env.PAGE_HOST;
    if (!host) throw new Error('PAGE_HOST names the page_host program (see app/tests/CMakeLists.txt)');
    this.server = http.createServer(async (req, res) => {
      const body = JSON.parse(await readBody(req) || '{}');
      let answer;
      try {
        answer = req.url === '/open' ? await this.openAnswer(body.url) : await this.answer(body.command, body.args);
      } catch (err) {
        answer = { ok: false, error: String(err) };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    const inspector = await freePort();
    const driverPort = await freePort();
    this.spawn(host, [`http://127.0.0.1:${this.server.address().port}`],
      { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, 'page_host.log');
    this.spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {}, 'webdriver.log');
    this.driver = new WebDriverSession(driverPort);
    const deadline = Date.now() + START_BOUND_MS;
    for (;;) {
      try {
        await this.driver.start();
        break;
      } catch (err) {
        if (Date.now() > deadline) throw new Error(`no WebDriver session: ${err.message}\n${this.logs()}`);
        await sleep(200);
      }
    }
    await this.until(() => this.callsOf('get_state').length > 0, 'the first get_state', START_BOUND_MS);
    // idle() waits on the page's own count of unanswered messages; without
    // it an answer still on its way would pass for none.
    if (!(await this.evaluate(() => typeof window.__pending === 'object'))) {
      throw new Error('page_host did not install its message counter');
    }
    await this.idle();
  }

  spawn(program, args, env, log) {
    const out = fs.openSync(path.join(this.logDir, log), 'a');
    const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.children.push(child);
  }

  logs() {
    return fs.readdirSync(this.logDir)
      .map((f) => `--- ${f}\n${fs.readFileSync(path.join(this.logDir, f), 'utf8')}`).join('\n');
  }

  evaluate(fn, arg) {
    return this.driver.evaluate(fn, arg);
  }

  roundTrip() {
    return this.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  async click(selector) {
    await this.driver.click(selector);
    await this.idle();
  }

  async fill(selector, text) {
    await this.driver.type(selector, text);
  }

  async select(selector, value) {
    await this.evaluate(([s, v]) => {
      const el = document.querySelector(s);
      el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }, [selector, value]);
    await this.idle();
  }

  // Events reach the page as the program sends them, through its bridge.
  async emit(event, payload) {
    await this.evaluate(([e, p]) => window.__corvaneEmit(e, p), [event, payload]);
    await this.idle();
  }

  // The window's size; the page's viewport is what the window leaves it.
  async setViewport(width, height) {
    await this.driver.setWindowRect(width, height);
    await this.untilPage((w) => window.innerWidth === w, width, `a viewport ${width} px wide`);
  }

  // The whole page, as the window draws it (page_host takes the picture).
  async screenshot(file) {
    await this.evaluate((p) => window.corvaneBridge.invoke('page_host_snapshot', { path: p }), file);
  }

  // Console errors are not collected in this engine; the Chromium runs of
  // the same pages do that.
  async assertClean() {}

  async close() {
    if (this.driver) await this.driver.end();
    for (const child of this.children) child.kill('SIGTERM');
    await Promise.all(this.children.map((c) => (c.exitCode === null && c.signalCode === null
      ? new Promise((r) => c.once('exit', r)) : null)));
    if (this.server) await new Promise((r) => this.server.close(r));
    fs.rmSync(this.logDir, { recursive: true, force: true });
  }
}

module.exports = { WebKitPage };
