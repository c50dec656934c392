// A headless chromium driven over the DevTools protocol: the browser's own WebSocket endpoint
// (--remote-debugging-port), one page, commands as promises and events as callbacks. Needs a
// global WebSocket (node 22, or node 20 with --experimental-websocket, which run.sh passes).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The chromium binary: $CHROMIUM_BIN, else `chromium` on the PATH; null when there is none.
export function findChromium() {
  const candidates = process.env.CHROMIUM_BIN ? [process.env.CHROMIUM_BIN] : ['chromium'];
  for (const bin of candidates) {
    const probe = spawnSync(bin, ['--version'], { encoding: 'utf8', timeout: 20_000 });
    if (probe.status === 0) return bin;
  }
  return null;
}

class Session {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    socket.addEventListener('message', (ev) => this.onMessage(JSON.parse(ev.data)));
    socket.addEventListener('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('devtools socket closed'));
      this.pending.clear();
    });
  }

  onMessage(msg) {
    if (msg.id !== undefined) {
      const waiter = this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      if (msg.error) waiter.reject(new Error(`${waiter.method}: ${msg.error.message}`));
      else waiter.resolve(msg.result);
      return;
    }
    for (const fn of this.listeners.get(msg.method) || []) fn(msg.params);
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, fn) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(fn);
  }

  // The value of a page expression (awaited when it is a promise); a thrown error fails the call.
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) {
      const text = exceptionDetails.exception?.description || exceptionDetails.text;
      throw new Error(`page: ${text}`);
    }
    return result.value;
  }

  // Polls a page expression until it is truthy; returns its value.
  async waitFor(expression, { timeoutMs = 10_000, what = expression } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(expression);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // A real mouse click in the middle of the element that `selector` finds. The page redraws on
  // its own (polls, charts appearing), so the click waits until the element sits still for a frame
  // and is the one under that point; a click measured before a redraw would land elsewhere.
  async click(selector, { timeoutMs = 10_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const box = await this.evaluate(`(async () => {
        const node = document.querySelector(${JSON.stringify(selector)});
        if (!node) return null;
        node.scrollIntoView({ block: 'center' });
        const before = node.getBoundingClientRect();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const r = node.getBoundingClientRect();
        if (!node.isConnected || r.left !== before.left || r.top !== before.top) return 'moving';
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        return hit && node.contains(hit) ? { x, y } : 'covered';
      })()`);
      if (box === null) throw new Error(`click: nothing matches ${selector}`);
      if (typeof box === 'object') {
        for (const type of ['mousePressed', 'mouseReleased']) {
          await this.send('Input.dispatchMouseEvent', { type, ...box, button: 'left', clickCount: 1 });
        }
        return;
      }
      if (Date.now() > deadline) throw new Error(`click: ${selector} kept ${box}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // Focuses the field and types `text` into it as keyboard input.
  async type(selector, text) {
    await this.click(selector);
    await this.send('Input.insertText', { text });
  }
}

// Starts chromium headless with a throw-away profile and attaches to its first page.
export async function launch(bin, { width = 1280, height = 900 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'zg-ui-chromium-'));
  const args = [
    '--headless=new',
    '--no-sandbox', // as root there is no other way; the page is our own
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-extensions',
    '--disable-background-networking',
    '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0',
    `--user-data-dir=${profile}`,
    `--window-size=${width},${height}`,
    'about:blank',
  ];
  // In a process group of its own, so that closing ends its helper processes too.
  const child = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const signalGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // the group is gone
    }
  };
  let stderr = '';
  const browserURL = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`chromium did not start:\n${stderr}`)), 30_000);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`chromium exited with ${code}:\n${stderr}`));
    });
  });
  const httpBase = browserURL.replace(/^ws:/, 'http:').replace(/\/devtools\/.*$/, '');
  const targets = await (await fetch(`${httpBase}/json/list`)).json();
  const page = targets.find((t) => t.type === 'page');
  if (!page) throw new Error('chromium: no page target');
  const socket = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve, { once: true });
    socket.addEventListener('error', () => reject(new Error('devtools: cannot connect')), {
      once: true,
    });
  });
  const session = new Session(socket);
  return {
    page: session,
    async close() {
      socket.close();
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        signalGroup('SIGTERM');
        const timer = setTimeout(() => signalGroup('SIGKILL'), 5_000);
        await exited;
        clearTimeout(timer);
      }
      signalGroup('SIGKILL'); // helpers that outlived the browser
      // The profile is only scratch space: a folder that cannot be removed is reported, not a
      // failure of the page under test.
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (e) {
        console.warn(`browser: profile ${profile} left behind: ${e.message}`);
      }
    },
  };
}
