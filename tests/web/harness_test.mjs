// The harness's own promises, which every page test leans on: the server's environment and
// life cycle (relaunch included), what newPage sets in the browser, and the checks.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {assertNoSeriousA11y, axeCheck, closePage, launchBrowser, newPage, portRefuses, screenshot, startServer, timeouts} from './harness.mjs';

const kTestOptions = {
  timeout: timeouts.test
};

function environOf(pid) {
  return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
}

function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return false;
  }
}

describe('the server', () => {
  test(
      'starts with the asked configuration and an environment of its own', kTestOptions,
      async () => {
        process.env.LUMADORA_LEAK_CHECK = 'from the parent';
        let server;
        try {
          server = await startServer({
            config: {serverName: 'Harness Check'},
            env: {LUMADORA_EXTRA: 'asked for'},
          });
        } finally {
          delete process.env.LUMADORA_LEAK_CHECK;
        }
        try {
          const state = await server.state();
          assert.equal(state.settings.serverName, 'Harness Check');
          assert.equal(state.status.mediaPort, server.mediaPort);
          assert.equal(new URL(server.url).port, String(server.controlPort));
          assert.notEqual(server.mediaPort, server.controlPort);

          const env = environOf(server.pid);
          const {dirs} = server;
          for (const want
                   of [`LUMADORA_CONFIG_DIR=${dirs.config}`,
                       `LUMADORA_CACHE_DIR=${dirs.cache}`,
                       `XDG_CONFIG_HOME=${dirs.config}/xdg`,
                       `HOME=${dirs.home}`,
                       'LUMADORA_MEDIA_HOST=127.0.0.1',
                       'DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumadora-test-no-bus',
                       'LUMADORA_EXTRA=asked for',
          ]) {
            assert.ok(env.includes(want), `server environment lacks ${want}`);
          }
          assert.ok(
              !env.some((e) => e.startsWith('LUMADORA_LEAK_CHECK=')),
              'a LUMADORA_ variable of the parent leaked');
          assert.ok(fs.statSync(dirs.home).isDirectory());

          // The API refuses calls without the page's header, so api() must send it.
          const bare = await fetch(new URL('/api/state', server.url));
          assert.equal(bare.status, 403);
        } finally {
          await server.close();
        }
        if (process.env.LUMADORA_KEEP_TMP !== '1') {
          assert.ok(!fs.existsSync(server.dirs.tmp), 'temporary directory left behind');
        }
      });

  test(
      'stop ends a relaunched copy, and restartSameArgs brings it back', kTestOptions, async () => {
        const server = await startServer();
        try {
          const first = server.pid;
          const res = await server.api('POST', '/api/restart');
          assert.equal(res.status, 200, res.text);
          const second = await server.waitForRelaunch();
          assert.notEqual(second, first);
          assert.deepEqual(await server.exited, {code: 0, signal: null});
          assert.equal((await server.state()).status.mediaPort, server.mediaPort);
          assert.match(
              await server.log(), /restarting/, 'the output of the relaunched copy is lost');

          // Both calls wait for the same stop; a third after it returns at once.
          await Promise.all([server.stop(), server.stop()]);
          await server.stop();
          assert.ok(!running(second), `relaunched server ${second} survived stop()`);
          assert.ok(
              await portRefuses(server.controlPort), 'the control port still answers after stop()');

          await server.restartSameArgs();
          assert.notEqual(server.pid, second);
          assert.equal((await server.state()).status.mediaPort, server.mediaPort);
          await server.stop();
          assert.ok(await portRefuses(server.controlPort));
        } finally {
          await server.close();
        }
      });

  test(
      'a server that exits during start-up fails the start with its output', kTestOptions,
      async () => {
        const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'lumadora-harness-'));
        try {
          const fake = path.join(dir, 'exits');
          await fsp.writeFile(fake, '#!/bin/sh\necho "cannot start: port taken" >&2\nexit 3\n', {
            mode: 0o755,
          });
          await assert.rejects(startServer({binary: fake}), (err) => {
            // At once, not at the end of the wait for an answer.
            assert.match(err.message, /^the server exited during start-up \(code 3/);
            assert.match(err.message, /cannot start: port taken/);
            return true;
          });
        } finally {
          await fsp.rm(dir, {recursive: true, force: true});
        }
      });
});

describe('the browser', () => {
  let browser;
  let site;
  let siteUrl;

  before(async () => {
    browser = await launchBrowser();
    // A page of its own, so nothing the settings page stores or fetches gets in the way. Its
    // inline script records what localStorage held before any page script ran.
    site = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(
          '<!doctype html><html lang="en"><title>probe</title><main><h1>probe</h1></main>' +
              '<script>window.seenAtStart = { ...localStorage };</script>',
      );
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    siteUrl = `http://127.0.0.1:${site.address().port}/`;
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (site ? site.close(resolve) : resolve()));
  });

  const probe = () => ({
    language: navigator.language,
    languages: [...navigator.languages],
    intl: Intl.DateTimeFormat().resolvedOptions().locale,
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    width: innerWidth,
    height: innerHeight,
  });

  test('newPage sets languages, locale, colour scheme and viewport', kTestOptions, async () => {
    const cases = [
      {
        name: 'defaults',
        options: {},
        want: {dark: false, width: 1280, height: 800},
      },
      {
        name: 'a list of languages',
        options: {languages: ['zh-TW', 'en']},
        want: {language: 'zh-TW', languages: ['zh-TW', 'en'], intl: 'zh-TW'},
      },
      {
        name: 'a locale apart from the languages',
        options: {locale: 'de-DE', languages: ['fr-CA', 'fr', 'en']},
        want: {language: 'fr-CA', languages: ['fr-CA', 'fr', 'en'], intl: 'de-DE'},
      },
      {
        name: 'a locale alone',
        options: {locale: 'ja-JP'},
        want: {language: 'ja-JP', intl: 'ja-JP'},
      },
      {
        name: 'dark on a phone',
        options: {colorScheme: 'dark', viewport: {width: 390, height: 844}},
        want: {dark: true, width: 390, height: 844},
      },
    ];
    for (const c of cases) {
      const page = await newPage(browser, c.options);
      try {
        await page.goto(siteUrl);
        const first = await page.evaluate(probe);
        for (const [k, v] of Object.entries(c.want)) {
          assert.deepEqual(first[k], v, `${c.name}: ${k}`);
        }
        // Every document of the page, not only the first.
        await page.reload();
        assert.deepEqual(await page.evaluate(probe), first, `${c.name}: after a reload`);
      } finally {
        await closePage(page);
      }
    }
  });

  test(
      'storage is in place before the page runs a script, once per tab', kTestOptions, async () => {
        const page = await newPage(browser, {storage: {theme: 'dark', prefs: {lang: 'fr'}}});
        try {
          await page.goto(siteUrl);
          assert.deepEqual(await page.evaluate(() => window.seenAtStart), {
            theme: 'dark',
            prefs: '{"lang":"fr"}',
          });
          // What the page stores itself survives its reload instead of being seeded over.
          await page.evaluate(() => localStorage.setItem('theme', 'light'));
          await page.reload();
          assert.equal(await page.evaluate(() => window.seenAtStart.theme), 'light');
        } finally {
          await closePage(page);
        }
        const fresh = await newPage(browser);
        try {
          await fresh.goto(siteUrl);
          assert.deepEqual(await fresh.evaluate(() => window.seenAtStart), {});
        } finally {
          await closePage(fresh);
        }
      });

  test(
      'axeCheck reports serious findings readably, under a strict policy too', kTestOptions,
      async () => {
        const faulty = '<!doctype html><html lang="en"><title>t</title><main>' +
            '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">' +
            '<button id="bare"></button></main>';
        const cases = [
          {name: 'plain', head: ''},
          {
            name: 'no inline scripts allowed',
            head: `<meta http-equiv="Content-Security-Policy" content="script-src 'none'">`,
          },
        ];
        for (const c of cases) {
          const page = await newPage(browser);
          try {
            await page.setContent(faulty.replace('<title>', `${c.head}<title>`));
            const found = await axeCheck(page, 'faulty');
            const ids = found.map((v) => v.id).sort();
            assert.deepEqual(ids, ['button-name', 'image-alt'], c.name);
            const button = found.find((v) => v.id === 'button-name');
            assert.deepEqual(button.targets, ['#bare'], c.name);
            assert.match(button.text, /^faulty: critical button-name: .+ \[#bare\]$/, c.name);
            await assert.rejects(assertNoSeriousA11y(page, 'faulty page'), (err) => {
              assert.match(err.message, /faulty page.*2 serious or critical/);
              assert.match(err.message, /image-alt/);
              return true;
            });
          } finally {
            await closePage(page);
          }
        }
        const page = await newPage(browser);
        try {
          await page.goto(siteUrl);
          await assertNoSeriousA11y(page, 'probe page');
        } finally {
          await closePage(page);
        }
      });

  test('screenshot writes the whole page where it is told to', kTestOptions, async () => {
    const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'lumadora-screens-'));
    const saved = process.env.LUMADORA_SCREENSHOT_DIR;
    process.env.LUMADORA_SCREENSHOT_DIR = path.join(dir, 'not', 'yet');
    const page = await newPage(browser);
    try {
      await page.setContent('<body style="margin:0"><div style="height:2000px">tall</div>');
      const file = await screenshot(page, 'settings/dark mode');
      assert.equal(path.dirname(file), process.env.LUMADORA_SCREENSHOT_DIR);
      assert.equal(path.basename(file), 'settings-dark-mode.png');
      const png = await fsp.readFile(file);
      assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      // The IHDR height: the whole page, not the 800-pixel viewport.
      assert.ok(png.readUInt32BE(20) >= 2000, `height ${png.readUInt32BE(20)}`);
    } finally {
      await closePage(page);
      if (saved === undefined) {
        delete process.env.LUMADORA_SCREENSHOT_DIR;
      } else {
        process.env.LUMADORA_SCREENSHOT_DIR = saved;
      }
      await fsp.rm(dir, {recursive: true, force: true});
    }
  });
});
