// The page's states beyond the happy path: a server that goes away and comes back, a restart,
// the store build's general card, missing media tools, no server at all; each checked for
// accessibility and photographed in both themes at a desktop and a phone size.

import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import {describe, test} from 'node:test';

import {
  assertNoSeriousA11y,
  browserPerFile,
  closePage,
  newPage,
  screenshot,
  startServer,
  timeouts,
  waitFor,
} from './harness.mjs';

const browser = browserPerFile();

const SIZES = [
  {name: 'desktop', viewport: {width: 1280, height: 800}},
  {name: 'phone', viewport: {width: 390, height: 844}},
];
const THEMES = ['light', 'dark'];

// The page with `state` changed by `edit` on its way from the server (what a build of another
// flavour, or a machine without the media tools, would answer).
async function editState(page, edit) {
  await page.route('**/api/state', async (route) => {
    try {
      const res = await route.fetch();
      const state = await res.json();
      edit(state);
      await route.fulfill({response: res, json: state});
    } catch {
      // The page closed while its request was on the way (it asks every 3 s), or the server
      // did not answer: the request fails as it would have.
      await route.abort().catch(() => {});
    }
  });
}

const headerStatus = (page) => page.locator('header [role=status]');

// A started server and a page showing it running, closed when the test ends.
async function runningPage(t) {
  const server = await startServer();
  t.after(() => server.close());
  const page = await newPage(browser());
  t.after(() => closePage(page));
  await page.goto(server.url);
  await headerStatus(page).getByText('Running').waitFor();
  return {server, page};
}

// Photographs and checks the page in every theme and size; `prepare` brings a fresh page
// into the state to show.
async function everyLook(server, label, prepare = async () => {}) {
  for (const theme of THEMES) {
    for (const size of SIZES) {
      const page = await newPage(browser(), {colorScheme: theme, viewport: size.viewport, languages: ['en-US']});
      try {
        await prepare(page);
        await page.goto(server.url);
        await page.getByTestId('port').or(page.getByRole('heading', {name: 'Not connected'})).waitFor();
        // Notices and the pulsing dot settle before the picture.
        await page.evaluate(() => document.fonts.ready);
        await assertNoSeriousA11y(page, `${label}, ${theme}, ${size.name}`);
        await screenshot(page, `${label}-${theme}-${size.name}`);
      } finally {
        await closePage(page);
      }
    }
  }
}

describe('page states', {timeout: timeouts.test * 4}, () => {
  test('the main page with folders, in every look', async (t) => {
    const server = await startServer({config: {serverName: 'Living room'}});
    t.after(() => server.close());
    for (const name of ['Movies', 'Family photos', 'A folder with a rather long name to wrap']) {
      await fsp.mkdir(path.join(server.dirs.home, name));
      const res = await server.api('POST', '/api/folders', {path: path.join(server.dirs.home, name)});
      assert.equal(res.status, 200, res.text);
    }
    const pinned = (await server.state()).folders[0].id;
    assert.equal((await server.api('PUT', `/api/folders/${pinned}/pin`, {pin: '2468'})).status, 200);
    await fsp.rm(path.join(server.dirs.home, 'Family photos'), {recursive: true});
    await everyLook(server, 'main');

    // The dialogs, in the light desktop look.
    const page = await newPage(browser(), {colorScheme: 'light'});
    t.after(() => closePage(page));
    await page.goto(server.url);
    await page.getByRole('button', {name: 'Add folder'}).click();
    await page.getByRole('dialog').getByRole('button', {name: 'Home (~)'}).waitFor();
    await assertNoSeriousA11y(page, 'folder picker');
    await screenshot(page, 'picker-light-desktop');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({state: 'detached'});
    await page.getByRole('button', {name: 'Folder PIN: Movies'}).click();
    await page.getByRole('dialog').getByRole('heading', {name: 'Change folder PIN'}).waitFor();
    await screenshot(page, 'pin-light-desktop');
  });

  test('a server that stops keeps the cards and comes back', async (t) => {
    const {server, page} = await runningPage(t);

    await server.stop();
    await headerStatus(page).getByText('Not connected').waitFor();
    assert.equal(await page.getByTestId('port').textContent(), String(server.mediaPort));
    await assertNoSeriousA11y(page, 'connection lost');
    await screenshot(page, 'disconnected-light-desktop');

    // Back with something in the cache, which the page then clears.
    await fsp.mkdir(path.join(server.dirs.cache, 'thumb'), {recursive: true});
    await fsp.writeFile(path.join(server.dirs.cache, 'thumb', 'x.jpg'), Buffer.alloc(1536));
    await server.restartSameArgs();
    await headerStatus(page).getByText('Running').waitFor();
    await waitFor(async () => (await page.getByTestId('cache-size').textContent()) === '1.5 KB');
    await page.getByRole('button', {name: 'Clear cache'}).click();
    await page.getByText('Freed 1.5 KB.').waitFor();
    await waitFor(async () => (await page.getByTestId('cache-size').textContent()) === '0 B');
    await assert.rejects(fsp.access(path.join(server.dirs.cache, 'thumb', 'x.jpg')));
  });

  test('no answer yet: an empty page that says so, then the cards', async (t) => {
    const server = await startServer();
    t.after(() => server.close());
    // The page comes from the server, but no state request gets through.
    await everyLook(server, 'unreachable', (page) => page.route('**/api/state', (route) => route.abort().catch(() => {})));
    const page = await newPage(browser());
    t.after(() => closePage(page));
    await page.route('**/api/state', (route) => route.abort().catch(() => {}));
    await page.goto(server.url);
    await page.getByRole('heading', {name: 'Not connected'}).waitFor();
    await page.getByText("Can't reach the Lumadora server.").waitFor();
    assert.equal(await page.getByTestId('port').count(), 0);
    await page.unroute('**/api/state');
    await page.getByTestId('port').waitFor();
    await headerStatus(page).getByText('Running').waitFor();
  });

  test('restart: the page waits for the new server and reloads', async (t) => {
    const {server, page} = await runningPage(t);
    const firstPid = server.filePid();
    const reloaded = page.waitForEvent('load', {timeout: timeouts.ready * 2});
    await page.getByRole('button', {name: 'Restart'}).click();
    await page.getByRole('button', {name: 'Restarting…'}).waitFor();
    const newPid = await server.waitForRelaunch(firstPid);
    assert.notEqual(newPid, firstPid);
    await reloaded;
    await headerStatus(page).getByText('Running').waitFor();
    await page.getByRole('button', {name: 'Restart'}).waitFor();
  });

  test('store builds leave updates and login startup to the store', async (t) => {
    const server = await startServer();
    t.after(() => server.close());
    await everyLook(server, 'store', (page) => editState(page, (s) => {
      s.status.flavor = 'store';
    }));
    const page = await newPage(browser());
    t.after(() => closePage(page));
    await editState(page, (s) => {
      s.status.flavor = 'store';
    });
    await page.goto(server.url);
    const text = await page.getByTestId('store-managed').textContent();
    assert.equal(text, `Updates and login startup are managed by the Microsoft Store. · v${(await server.state()).status.version}`);
    assert.equal(await page.getByRole('switch').count(), 0);
    assert.equal(await page.getByRole('button', {name: 'Check for updates'}).count(), 0);
  });

  test('a stopped media server: the configured port, no uptime', async (t) => {
    const server = await startServer();
    t.after(() => server.close());
    const page = await newPage(browser());
    t.after(() => closePage(page));
    await editState(page, (s) => {
      s.status.running = false;
      s.status.mediaPort = 0;
      s.status.uptimeSec = 0;
    });
    await page.goto(server.url);
    await headerStatus(page).getByText('Stopped').waitFor();
    assert.equal(await page.getByTestId('port').textContent(), String(server.mediaPort));
    assert.equal(await page.getByTestId('uptime').count(), 0);
    await page.getByTestId('port-hint').getByText("If the app doesn't find this server").waitFor();
  });

  test('missing media tools are announced', async (t) => {
    const server = await startServer();
    t.after(() => server.close());
    await everyLook(server, 'no-ffmpeg', (page) => editState(page, (s) => {
      s.status.ffmpeg = false;
    }));
  });
});
