// How fast the settings page comes up in Chromium, and what its scripts weigh.
//
// The same built files are loaded from the server and from nginx on loopback, alternately,
// each visit in a fresh browser context with an empty cache: DOMContentLoaded, and the moment
// the first server state is on screen. Prints every visit's figures, the medians and best
// visits, the ratio of the server's medians to nginx's, and the compressed sizes of the
// scripts and stylesheets against the 150 KB budget for the scripts.
//
//   node bench/web_load_bench.mjs [path/to/lumadora-server]     (BENCH_VISITS, default 10)

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import {
  closePage,
  freePorts,
  launchBrowser,
  newPage,
  repoRoot,
  startServer,
  waitFor,
} from '../tests/web/harness.mjs';

const binary = process.argv[2] ?? path.join(repoRoot, 'build', 'src', 'lumadora-server');
const dist = path.join(path.dirname(path.dirname(binary)), 'web', 'dist');
const visits = Number(process.env.BENCH_VISITS ?? 10);
const kScriptBudget = 150 * 1024;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const kb = (x) => `${(x / 1024).toFixed(1)} KB`;

// nginx serving the same files with the same caching rules and the same fallback to the page,
// passing the page's API requests on to the server.
async function startNginx(dir, apiPort) {
  const [port] = await freePorts(1);
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'lumadora-web-bench-'));
  await fsp.mkdir(path.join(work, 'logs'));
  // The worker runs as the user running this (nginx would drop root for an unprivileged user):
  // the server answers its API only to its own user.
  const user = os.userInfo().uid === 0 ? 'user root;\n' : '';
  const conf = `${user}worker_processes 1;
daemon off;
pid ${work}/nginx.pid;
error_log ${work}/logs/error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${dir};
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
    location / { add_header Cache-Control "no-cache"; try_files $uri /index.html; }
    location /api/ {
      proxy_pass http://127.0.0.1:${apiPort};
      proxy_set_header Host 127.0.0.1;
      proxy_buffering off;
    }
  }
}
`;
  await fsp.writeFile(path.join(work, 'nginx.conf'), conf);
  const child = spawn('nginx', ['-p', work, '-e', `${work}/logs/error.log`, '-c', `${work}/nginx.conf`],
                      {stdio: 'inherit'});
  const url = `http://127.0.0.1:${port}/`;
  await waitFor(async () => (await fetch(url)).status === 200, {message: 'nginx to answer'});
  return {
    url,
    close: async () => {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
      await fsp.rm(work, {recursive: true, force: true});
    },
  };
}

// Marks the moment the server's port, the first thing drawn from a server state, appears.
function watchFirstState() {
  new MutationObserver((_, observer) => {
    if (document.querySelector('[data-testid=port]')) {
      window.__firstState = performance.now();
      observer.disconnect();
    }
  }).observe(document, {childList: true, subtree: true});
}

async function visit(browser, url) {
  const page = await newPage(browser);
  try {
    await page.addInitScript(watchFirstState);
    await page.goto(url, {waitUntil: 'load'});
    await page.waitForFunction(() => window.__firstState !== undefined);
    return await page.evaluate(() => ({
      dcl: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
      state: window.__firstState,
    }));
  } finally {
    await closePage(page);
  }
}

const server = await startServer({binary});
const nginx = await startNginx(dist, server.controlPort);
const browser = await launchBrowser();
try {
  // One visit each first, so that neither side pays for the browser's own warming up.
  await visit(browser, server.url);
  await visit(browser, nginx.url);
  const ours = [];
  const ref = [];
  for (let i = 0; i < visits; i++) {
    ours.push(await visit(browser, server.url));
    ref.push(await visit(browser, nginx.url));
    console.log(`visit ${i + 1}: server DOMContentLoaded ${ms(ours[i].dcl)}, first state ` +
                `${ms(ours[i].state)}; nginx ${ms(ref[i].dcl)}, ${ms(ref[i].state)}`);
  }
  for (const [name, key] of [['DOMContentLoaded', 'dcl'], ['first state on screen', 'state']]) {
    const a = ours.map((v) => v[key]);
    const b = ref.map((v) => v[key]);
    console.log(`${name}: server median ${ms(median(a))} (best ${ms(Math.min(...a))}), nginx ` +
                `median ${ms(median(b))} (best ${ms(Math.min(...b))}), ratio ` +
                `${(median(a) / median(b)).toFixed(2)}`);
  }

  let js = 0;
  for (const name of fs.readdirSync(path.join(dist, 'assets')).sort()) {
    if (!/\.(js|css)$/.test(name)) {
      continue;
    }
    const body = fs.readFileSync(path.join(dist, 'assets', name));
    const gz = zlib.gzipSync(body, {level: 9}).length;
    if (name.endsWith('.js')) {
      js += gz;
    }
    console.log(`${name}: ${kb(body.length)} raw, ${kb(gz)} gzip`);
  }
  console.log(`scripts: ${kb(js)} gzip, ratio to the 150 KB budget ${(js / kScriptBudget).toFixed(2)}`);
} finally {
  await browser.close();
  await nginx.close();
  await server.close();
}
