// What the e2e harness and the page's tests share: reading their options,
// finding a program on PATH, serving a set of files on loopback, and
// starting a headless Chromium that makes no request of its own.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

// `--name VALUE` from the command line, or `fallback`.
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

export function findOnPath(program) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, program);
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return undefined;
}

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.wasm': 'application/wasm', '.json': 'application/json',
};

// Serves on 127.0.0.1: `files` maps a URL path ("/page.html") to a file, or
// `root` serves a folder (index.html for "/"), never anything outside it.
// Resolves to { origin, close() }.
export async function serve({ files, root }) {
  const realRoot = root && fs.realpathSync(root);
  const lookUp = url => {
    const name = decodeURIComponent(new URL(url, 'http://127.0.0.1').pathname);
    if (files) return files[name];
    const file = path.resolve(realRoot, name.replace(/^\/+/, '') || 'index.html');
    const inside = file.startsWith(realRoot + path.sep);
    return inside && fs.existsSync(file) && fs.statSync(file).isFile() ? file : undefined;
  };
  const server = http.createServer((req, res) => {
    const file = lookUp(req.url);
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise(resolve => server.close(resolve)),
  };
}

// Headless Chromium with its background connections off: this machine's
// network is closed, and a test must see only the requests of its page.
// As root Chromium starts only without its sandbox; users never run it so.
export function launchChromium(executablePath = findOnPath('chromium')) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args });
}

// Firefox (Debian's firefox-esr) over WebDriver BiDi, headless, with a
// profile of its own that puppeteer removes again; downloads would go to
// `downloads`, never to a dialog.
export async function launchFirefox(executablePath = findOnPath('firefox-esr'), downloads = undefined) {
  const { default: puppeteer } = await import('puppeteer-core');
  return puppeteer.launch({
    browser: 'firefox', executablePath, headless: true,
    extraPrefsFirefox: {
      'network.proxy.type': 0,
      'app.update.enabled': false,
      ...(downloads ? { 'browser.download.folderList': 2, 'browser.download.dir': downloads,
        'browser.download.useDownloadDir': true } : {}),
    },
  });
}

// WebKitGTK, the engine of Safari, through Debian's webkit2gtk-driver:
// WebKitWebDriver on a loopback port, driving its MiniBrowser in
// automation mode (under an X server: xvfb-run). Its caches and storage go
// to `home`, not the user's. Resolves to a W3C WebDriver session:
// { call(method, path, body), url, close() }, `call` taking paths below
// /session/ID.
export async function launchWebKit({ driver = findOnPath('WebKitWebDriver'), browser, home }) {
  const { spawn } = await import('node:child_process');
  const net = await import('node:net');
  const port = await new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const env = { ...process.env };
  if (home) Object.assign(env, { XDG_CACHE_HOME: `${home}/cache`, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config` });
  const child = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, urlPath, body) => {
    const r = await fetch(base + urlPath, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${method} ${urlPath}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  };
  let session;
  for (let tries = 0; ; tries++) {
    try {
      session = await request('POST', '/session', { capabilities: { alwaysMatch: {
        'webkitgtk:browserOptions': { binary: browser, args: ['--automation'] } } } });
      break;
    } catch (e) {
      if (tries >= 100 || child.exitCode !== null) {
        child.kill();
        throw e;
      }
      await new Promise(resolve => setTimeout(resolve, 100));
    }
  }
  const id = session.sessionId;
  return {
    version: session.capabilities.browserVersion,
    call: (method, urlPath, body) => request(method, `/session/${id}${urlPath}`, body),
    close: async () => {
      try {
        await request('DELETE', `/session/${id}`);
      } finally {
        child.kill();
        await new Promise(resolve => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      }
    },
  };
}
