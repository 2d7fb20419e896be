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
