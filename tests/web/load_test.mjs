// How the settings page loads, whatever it shows: the document and its hashed assets over
// plain HTTP, and a second visit that takes its assets from the browser's cache. (How fast it
// loads and what its scripts weigh is measured by bench/web_load_bench.mjs.)

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {closePage, launchBrowser, newPage, startServer, timeouts, waitFor} from './harness.mjs';

const kImmutable = 'public, max-age=31536000, immutable';
const kTestOptions = {
  timeout: timeouts.test
};

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function perf(line) {
  console.log(`web perf: ${line}`);
}

function get(url) {
  return fetch(url, {signal: AbortSignal.timeout(timeouts.step)});
}

// The tags of an HTML document with their attributes (names lower-cased), in order.
function tags(html) {
  const out = [];
  for (const m of html.matchAll(/<([a-zA-Z][\w-]*)((?:"[^"]*"|'[^']*'|[^'">])*)>/g)) {
    const attrs = {};
    const attr = /([^\s"'=/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;
    for (const a of m[2].matchAll(attr)) {
      attrs[a[1].toLowerCase()] = a[2] ?? a[3] ?? a[4] ?? '';
    }
    out.push({name: m[1].toLowerCase(), attrs});
  }
  return out;
}

// The asset paths the document names: scripts, stylesheets, and any other src or href
// under /assets/ (preloads, icons).
function namedAssets(html) {
  const all = tags(html);
  const scripts = all.filter((t) => t.name === 'script' && t.attrs.src !== undefined);
  const isStylesheet = (t) =>
      t.name === 'link' && (t.attrs.rel ?? '').toLowerCase().split(/\s+/).includes('stylesheet');
  const styles = all.filter(isStylesheet);
  const assets = new Set();
  for (const t of all) {
    for (const v of [t.attrs.src, t.attrs.href]) {
      const p = v === undefined ? '' : new URL(v, 'http://x/').pathname;
      if (p.startsWith('/assets/')) {
        assets.add(p);
      }
    }
  }
  return {scripts, styles, assets: [...assets]};
}

const kAssetKinds = [
  {ext: /\.m?js$/, type: /^(text|application)\/javascript\b/},
  {ext: /\.css$/, type: /^text\/css\b/},
];

function kindOf(assetPath) {
  return kAssetKinds.find((k) => k.ext.test(assetPath));
}

test('the document and every asset it names answer with their caching', kTestOptions, async () => {
  const res = await get(server.url);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('cache-control'), 'no-cache');
  assert.match(res.headers.get('content-type') ?? '', /^text\/html\b/);
  const html = await res.text();
  assert.match(html, /^\s*<!doctype html>/i);

  const {scripts, styles, assets} = namedAssets(html);
  assert.ok(styles.length > 0, `no stylesheet link in the document:\n${html}`);
  for (const s of styles) {
    assert.match(s.attrs.href ?? '', /^\/assets\/[^/]+\.css$/, 'stylesheet outside /assets/');
  }
  // The placeholder page has no script; the built app has one module entry.
  for (const s of scripts) {
    assert.equal(s.attrs.type, 'module', `script ${s.attrs.src} is not a module`);
    assert.match(s.attrs.src, /^\/assets\/[^/]+\.js$/, 'script outside /assets/');
  }

  for (const a of assets) {
    const r = await get(new URL(a, server.url));
    const body = await r.arrayBuffer();
    assert.equal(r.status, 200, `${a} answered ${r.status}`);
    assert.equal(r.headers.get('cache-control'), kImmutable, `${a} Cache-Control`);
    assert.ok(body.byteLength > 0, `${a} is empty`);
    // Module scripts and stylesheets are refused by the browser under any other type; an
    // HTML fallback answered for a missing asset fails here too.
    const k = kindOf(a);
    if (k) {
      assert.match(r.headers.get('content-type') ?? '', k.type, `${a} Content-Type`);
    }
  }
  perf(`document names ${assets.length} asset(s): ${assets.join(', ')}`);
});

// Where the answer to each request the page makes from now on comes from ("network", "memory
// cache", "disk cache", ...), as the browser reports it, and whether it has finished.
async function recordRequests(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const requests = new Map();
  const entry = (id) => {
    if (!requests.has(id)) {
      requests.set(id, {id, source: undefined, done: false});
    }
    return requests.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => {
    Object.assign(entry(e.requestId), {url: e.request.url, type: e.type, loader: e.loaderId});
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    entry(e.requestId).source = 'memory cache';
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = entry(e.requestId);
    if (r.source !== undefined) {
      return;
    }
    if (e.response.fromDiskCache) {
      r.source = 'disk cache';
    } else if (e.response.fromPrefetchCache) {
      r.source = 'prefetch cache';
    } else if (e.response.fromServiceWorker) {
      r.source = 'service worker';
    } else {
      r.source = 'network';
    }
  });
  cdp.on('Network.loadingFinished', (e) => {
    entry(e.requestId).done = true;
  });
  cdp.on('Network.loadingFailed', (e) => {
    Object.assign(entry(e.requestId), {done: true, failed: e.errorText});
  });
  return {requests, detach: () => cdp.detach()};
}

// The API is data, not files, and the browser's own fetches of the page's icon are not the
// page's: it lives outside the hashed assets ("/favicon.png", answered "no-cache" like every
// file there), so the browser asks for it again on each visit whatever the page does.
function isFile(r) {
  const p = new URL(r.url).pathname;
  const browserIcon = (p === '/favicon.ico' || p === '/favicon.png') && r.type === 'Other';
  return !p.startsWith('/api/') && !browserIcon;
}

test(
    'a second visit fetches the document and takes the assets from the cache', kTestOptions,
    async () => {
      const page = await newPage(browser);
      try {
        await page.goto(server.url, {waitUntil: 'load'});
        await page.evaluate(() => document.fonts.ready.then(() => true));

        const {requests, detach} = await recordRequests(page);
        // A new navigation, not a reload: a reload revalidates what it may.
        await page.goto(server.url, {waitUntil: 'load'});
        await page.evaluate(() => document.fonts.ready.then(() => true));
        // Only what the second document asked for: a request the first one left running is
        // not part of this visit.
        const documentLoader =
            () => [...requests.values()].find((r) => r.type === 'Document')?.loader;
        const visit = () => [...requests.values()].filter(
            (r) => r.url !== undefined && r.loader === documentLoader());
        const files = () => visit().filter(isFile);
        await waitFor(() => files().length > 0 && files().every((r) => r.done), {
          message: () => `the second visit's requests to finish: ${JSON.stringify(files())}`,
        });
        await detach();

        const list = files();
        const seen = list.map((r) => `${new URL(r.url).pathname} (${r.type}) from ${r.source}`);
        const story = `second visit:\n  ${seen.join('\n  ')}`;
        for (const r of list) {
          assert.equal(r.failed, undefined, `${r.url} failed: ${r.failed}\n${story}`);
          // An answer the browser did not say the origin of proves nothing either way.
          assert.notEqual(r.source, undefined, `${r.url}: no word on where it came from\n${story}`);
        }
        const fromNetwork = list.filter((r) => r.source === 'network').map((r) => r.url);
        assert.deepEqual(fromNetwork, [server.url], story);
        const assets = list.filter((r) => new URL(r.url).pathname.startsWith('/assets/'));
        assert.ok(assets.length > 0, `no asset requested on the second visit\n${story}`);
        const sources = assets.map((r) => r.source).join(', ');
        const others = visit().filter((r) => !isFile(r)).map((r) => new URL(r.url).pathname);
        perf(
            `second visit: ${fromNetwork.length} file from the network, ${assets.length} ` +
            `asset(s) from the cache (${sources}); not counted: ${others.join(', ') || 'none'}`);
      } finally {
        await closePage(page);
      }
    });
