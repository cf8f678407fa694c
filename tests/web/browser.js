// Headless Chromium driven over its DevTools protocol (through the pipe that
// --remote-debugging-pipe opens, so no WebSocket client is needed), and a
// static file server on the loopback address for the pages it opens.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

// The Chromium to drive: $CHROMIUM, else the first of the usual names on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'chrome']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch (_) { /* not here */ }
    }
  }
  return null;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.tqv': 'application/octet-stream' };

// Serves each URL prefix from its folder (mounts: {'/': dir, '/fixtures/': dir}).
function serve(mounts) {
  const server = http.createServer((req, res) => {
    const url = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    const prefix = Object.keys(mounts).filter((p) => url.startsWith(p)).sort((a, b) => b.length - a.length)[0];
    const file = prefix && path.join(mounts[prefix], path.normalize(url.slice(prefix.length) || 'index.html'));
    if (!file || !file.startsWith(mounts[prefix]) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

class Browser {
  // Starts Chromium with a fresh profile in `work`; its output goes to work/chromium.log.
  static async launch(executable, work) {
    const profile = fs.mkdtempSync(path.join(work, 'profile-'));
    const args = [
      '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
      `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank',
    ];
    // Chromium refuses to start as root with its sandbox on.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const log = fs.openSync(path.join(work, 'chromium.log'), 'w');
    // A process group of its own, so that its helper processes end with it.
    const child = spawn(executable, args, { stdio: ['ignore', log, log, 'pipe', 'pipe'], detached: true });
    const browser = new Browser(child, profile);
    await browser.send('Target.getTargets');
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    let buffered = Buffer.alloc(0);
    child.stdio[4].on('data', (data) => {
      buffered = Buffer.concat([buffered, data]);
      let end;
      while ((end = buffered.indexOf(0)) >= 0) {
        const msg = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        this.dispatch(msg);
      }
    });
    child.on('exit', (code) => {
      for (const { reject } of this.waiting.values()) reject(new Error(`chromium ended (${code})`));
      this.waiting.clear();
    });
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const call = this.waiting.get(msg.id);
      if (!call) return;
      this.waiting.delete(msg.id);
      if (msg.error) call.reject(new Error(`${call.method}: ${msg.error.message}`));
      else call.resolve(msg.result);
      return;
    }
    for (const l of this.listeners) l(msg);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    });
  }

  // A new tab, attached: its calls go through the Page it returns.
  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  async close() {
    try {
      await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 3000))]);
    } catch (_) { /* ended already */ }
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    await this.exited;
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (_) { /* the group has ended */ }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.errors = [];   // exceptions thrown in the page and its worker
    browser.listeners.push((msg) => {
      if (msg.sessionId === sessionId && msg.method === 'Runtime.exceptionThrown') {
        this.errors.push(msg.params.exceptionDetails.exception?.description || msg.params.exceptionDetails.text);
      }
    });
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async navigate(url) {
    const loaded = new Promise((resolve) => {
      const l = (msg) => {
        if (msg.sessionId === this.sessionId && msg.method === 'Page.loadEventFired') {
          this.browser.listeners.splice(this.browser.listeners.indexOf(l), 1);
          resolve();
        }
      };
      this.browser.listeners.push(l);
    });
    await this.send('Page.navigate', { url });
    await loaded;
  }

  // The value of a JavaScript expression in the page (promises awaited).
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Waits until `expression` is true in the page, at most `ms` milliseconds.
  async waitFor(expression, ms = 30000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (await this.eval(`!!(${expression})`)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out waiting for ${expression}`);
  }

  // Puts files in the <input type=file> that `selector` finds, as a user picking them would.
  async setFiles(selector, files) {
    const { root } = await this.send('DOM.getDocument');
    const { nodeId } = await this.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    await this.send('DOM.setFileInputFiles', { nodeId, files });
  }
}

module.exports = { findChromium, serve, Browser, tmpdir: os.tmpdir };
