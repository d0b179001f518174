// The settings page in a real browser against the real server: what a user does on it, and
// what the server has afterwards.

import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import {describe, test} from 'node:test';

import {
  assertNoSeriousA11y,
  browserPerFile,
  closePage,
  freePorts,
  newPage,
  portRefuses,
  screenshot,
  startServer,
  timeouts,
  waitFor,
} from './harness.mjs';

const browser = browserPerFile();

// A started server and a page showing it, closed together.
async function session(t, {config, pageOptions, home = []} = {}) {
  const server = await startServer({config});
  t.after(() => server.close());
  for (const dir of home) {
    await fsp.mkdir(path.join(server.dirs.home, dir), {recursive: true});
  }
  const page = await newPage(browser(), pageOptions);
  t.after(() => closePage(page));
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  // Whatever the page's content security policy refuses is a fault of the page.
  await watchPolicy(page, errors);
  t.after(() => assert.deepEqual(errors, [], 'the page threw or broke its policy'));
  await page.goto(server.url);
  await page.getByTestId('port').waitFor();
  return {server, page};
}

const kRefusedByPolicy = 'content security policy refused';

// Reports, as an entry of `errors`, everything the page's content security policy refuses.
async function watchPolicy(page, errors) {
  await page.context().addInitScript((prefix) => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`${prefix} ${e.effectiveDirective}: ${e.blockedURI || 'inline'}`);
    });
  }, kRefusedByPolicy);
  page.on('console', (msg) => {
    if (msg.text().startsWith(kRefusedByPolicy)) {
      errors.push(msg.text());
    }
  });
}

// The media port's status for a request without sign-in, or null when nothing listens there.
function mediaStatus(port, path = '/lm/ping') {
  return new Promise((resolve) => {
    const req = http.get({host: '127.0.0.1', port, path, agent: false}, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.once('error', () => resolve(null));
  });
}

const folderNames = (page) => page.getByTestId('folder-row').locator('span.truncate').allTextContents();
const serverFolderNames = async (server) => (await server.state()).folders.map((f) => f.name);

async function addThroughPicker(page, ...names) {
  await page.getByRole('button', {name: 'Add folder'}).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', {name: 'Home (~)'}).click();
  for (const name of names) {
    await dialog.getByRole('button', {name, exact: true}).click();
  }
  await dialog.getByTestId('picker-path').getByText(names[names.length - 1]).waitFor();
  await dialog.getByRole('button', {name: 'Share this folder'}).click();
}

describe('settings page', {timeout: timeouts.test * 3}, () => {
  test('first load: the server card in English with no accessibility faults', async (t) => {
    const {server, page} = await session(t, {config: {serverName: 'Study'}});
    assert.equal(await page.title(), 'Lumadora Server');
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    await page.getByRole('status').filter({hasText: 'Running'}).waitFor();
    assert.equal(await page.getByTestId('port').textContent(), String(server.mediaPort));
    assert.equal(await page.getByLabel('Display name').inputValue(), 'Study');
    assert.match(await page.getByTestId('port-hint').textContent(), /Add Server/);
    await page.getByText('No shared folders yet').waitFor();
    await page.getByTestId('log-box').getByText('media server started').waitFor();
    await assertNoSeriousA11y(page, 'first load, light');
  });

  test('the language comes from the browser, then from the menu', async (t) => {
    const cases = [
      {languages: ['zh-TW', 'en'], want: 'zh-Hant'},
      {languages: ['nl', 'de'], want: 'de'},
      {languages: ['nl'], want: 'en'},
      {languages: ['fr'], storage: {'lm-lang': 'ko'}, want: 'ko'},
      {languages: ['fr'], storage: {'lm-lang': 'xx'}, want: 'fr'},
    ];
    const server = await startServer();
    t.after(() => server.close());
    for (const c of cases) {
      const page = await newPage(browser(), {languages: c.languages, storage: c.storage});
      try {
        await page.goto(server.url);
        await page.getByTestId('port').waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), c.want, JSON.stringify(c));
      } finally {
        await closePage(page);
      }
    }

    const page = await newPage(browser(), {languages: ['en-US']});
    t.after(() => closePage(page));
    await page.goto(server.url);
    await page.getByRole('button', {name: 'Language'}).click();
    await page.getByRole('menuitemradio', {name: '日本語'}).click();
    await waitFor(async () => (await page.locator('html').getAttribute('lang')) === 'ja');
    await page.getByRole('heading', {name: 'サーバー'}).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('lm-lang')), 'ja');
    await page.reload();
    await page.getByTestId('port').waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'ja');
  });

  test('folders: add through the picker, reorder by pointer and keyboard, remove', async (t) => {
    const {server, page} = await session(t, {home: ['Movies', 'Photos', 'Music', 'Movies/Kids']});
    await addThroughPicker(page, 'Movies');
    await page.getByText('Folder added.').waitFor();
    await page.getByRole('dialog').waitFor({state: 'detached'});
    await addThroughPicker(page, 'Photos');
    await addThroughPicker(page, 'Music');
    await waitFor(async () => (await folderNames(page)).length === 3);
    assert.deepEqual(await serverFolderNames(server), ['Movies', 'Photos', 'Music']);

    // The same folder again: the server's refusal in the page's words, nothing added.
    await addThroughPicker(page, 'Music');
    await page.getByText('This folder is already shared.').waitFor();
    await page.getByRole('button', {name: 'Cancel'}).click();
    assert.equal((await server.state()).folders.length, 3);

    await assertNoSeriousA11y(page, 'folder list');

    // Drag "Music" by its handle onto "Movies".
    const handle = page.getByRole('button', {name: 'Drag to reorder: Music'});
    const target = page.getByRole('button', {name: 'Drag to reorder: Movies'});
    await page.getByTestId('folder-row').first().scrollIntoViewIfNeeded();
    await handle.scrollIntoViewIfNeeded();
    const from = await handle.boundingBox();
    const to = await target.boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 - 10, {steps: 4});
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2 - 4, {steps: 12});
    // The drop goes where the list last saw the folder over.
    const ids = Object.fromEntries((await server.state()).folders.map((f) => [f.name, f.id]));
    const announced = page.locator('[id^=DndLiveRegion]');
    await announced.getByText(`was moved over droppable area ${ids.Movies}.`).waitFor();
    await page.mouse.up();
    await waitFor(async () => (await serverFolderNames(server)).join() === 'Music,Movies,Photos', {
      message: async () => `the dragged order on the server, have ${await serverFolderNames(server)}`,
    });
    assert.deepEqual(await folderNames(page), ['Music', 'Movies', 'Photos']);

    // The keyboard: pick up "Music", move it down one place, drop it.
    // Each key waits for the list to take the one before: a drop before the move is measured
    // drops the folder where it was.
    const music = page.getByRole('button', {name: 'Drag to reorder: Music'});
    await music.focus();
    await page.keyboard.press('Space');
    await waitFor(async () => (await music.getAttribute('aria-pressed')) === 'true');
    await page.keyboard.press('ArrowDown');
    await announced.getByText(`was moved over droppable area ${ids.Movies}.`).waitFor();
    await page.keyboard.press('Space');
    await waitFor(async () => (await serverFolderNames(server)).join() === 'Movies,Music,Photos', {
      message: async () => `the keyboard order on the server, have ${await serverFolderNames(server)}`,
    });

    // Remove asks first; cancelling keeps the folder.
    await page.getByRole('button', {name: 'Remove: Photos'}).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('“Photos” will disappear from the app. Nothing is deleted from disk.').waitFor();
    await assertNoSeriousA11y(page, 'remove confirmation');
    await confirm.getByRole('button', {name: 'Cancel'}).click();
    await confirm.waitFor({state: 'detached'});
    assert.equal((await server.state()).folders.length, 3);
    await page.getByRole('button', {name: 'Remove: Photos'}).click();
    await page.getByRole('alertdialog').getByRole('button', {name: 'Stop sharing'}).click();
    await page.getByText('Folder removed.').waitFor();
    assert.deepEqual(await serverFolderNames(server), ['Movies', 'Music']);
    assert.deepEqual(await folderNames(page), ['Movies', 'Music']);
    await fsp.access(path.join(server.dirs.home, 'Photos'));
  });

  test('a folder PIN: digits only, set, then removed', async (t) => {
    const {server, page} = await session(t, {home: ['Movies']});
    await server.api('POST', '/api/folders', {path: path.join(server.dirs.home, 'Movies')});
    const row = page.getByTestId('folder-row');
    await row.waitFor();
    await page.getByRole('button', {name: 'Folder PIN: Movies'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('This needs Lumadora 1.0.6 or later', {exact: false}).waitFor();
    const field = dialog.getByLabel('Folder PIN');
    const save = dialog.getByRole('button', {name: 'Set folder PIN'});

    // Codes the page has no text for, and answers without a body, read as a generic failure;
    // the dialog stays open with what was typed.
    for (const answer of [
      {status: 404, json: {code: 'folderNotFound', error: 'Folder not found.'}},
      {status: 500, body: ''},
    ]) {
      await page.route('**/api/folders/*/pin', (route) => route.fulfill(answer), {times: 1});
      await field.fill('2468');
      await save.click();
      await page.getByText('Something went wrong.').first().waitFor();
      assert.equal(await field.inputValue(), '2468');
    }
    await field.fill('');

    await field.pressSequentially('1a2-3');
    assert.equal(await field.inputValue(), '123');
    assert.equal(await save.isDisabled(), true);
    await field.pressSequentially('4567890');
    assert.equal(await field.inputValue(), '12345678');
    await assertNoSeriousA11y(page, 'PIN dialog');
    await save.click();
    await page.getByText('Folder PIN saved.').waitFor();
    await dialog.waitFor({state: 'detached'});
    await row.getByText('PIN protected').waitFor();
    assert.equal((await server.state()).folders[0].pinSet, true);

    await page.getByRole('button', {name: 'Folder PIN: Movies'}).click();
    await page.getByRole('dialog').getByRole('heading', {name: 'Change folder PIN'}).waitFor();
    await page.getByRole('button', {name: 'Remove folder PIN'}).click();
    await page.getByText('Folder PIN removed.').waitFor();
    await row.getByText('PIN protected').waitFor({state: 'detached'});
    assert.equal((await server.state()).folders[0].pinSet, undefined);
  });

  test('the password: set with Enter, then removed after asking', async (t) => {
    const {server, page} = await session(t);
    await page.getByText('No password').waitFor();
    const field = page.getByLabel('New password');
    await field.fill('correct horse');
    await field.press('Enter');
    await page.getByText('Password saved. Devices must sign in again.').waitFor();
    await page.getByText('Password set', {exact: true}).waitFor();
    assert.equal(await field.inputValue(), '');
    assert.equal((await server.state()).settings.passwordSet, true);
    assert.equal(await mediaStatus(server.mediaPort, '/lm/shares'), 401);

    await page.getByRole('button', {name: 'Remove password'}).click();
    await page.getByRole('alertdialog').getByRole('button', {name: 'Remove password'}).click();
    await page.getByText('Password removed.').waitFor();
    assert.equal((await server.state()).settings.passwordSet, false);
    assert.equal(await mediaStatus(server.mediaPort, '/lm/shares'), 200);
  });

  test('the media port: bad entries send nothing, a new one moves the server', async (t) => {
    const {server, page} = await session(t);
    const patches = [];
    page.on('request', (req) => {
      if (req.method() === 'PATCH') {
        patches.push(req.postData());
      }
    });
    for (const bad of ['0', '65536', '80.5', 'port']) {
      await page.getByRole('button', {name: 'Change port'}).click();
      await page.getByLabel('Port').fill(bad);
      await page.getByLabel('Port').press('Enter');
      await page.getByText('Enter a port between 1 and 65535.').first().waitFor();
      await page.getByLabel('Port').press('Escape');
      await page.getByTestId('port').waitFor();
    }
    // An unchanged port sends nothing either.
    await page.getByRole('button', {name: 'Change port'}).click();
    await page.getByLabel('Port').press('Enter');
    await page.getByTestId('port').waitFor();
    assert.deepEqual(patches, []);

    const [newPort] = await freePorts(1);
    await page.getByRole('button', {name: 'Change port'}).click();
    await page.getByLabel('Port').fill(String(newPort));
    await page.getByLabel('Port').press('Enter');
    await waitFor(async () => (await page.getByTestId('port').textContent()) === String(newPort));
    assert.deepEqual(patches, [JSON.stringify({mediaPort: newPort})]);
    const state = await server.state();
    assert.equal(state.settings.mediaPort, newPort);
    assert.equal(state.status.mediaPort, newPort);
    assert.equal(await mediaStatus(newPort), 200);
    await waitFor(() => portRefuses(server.mediaPort), {message: 'the old media port to close'});
  });

  test('the port-taken hint names both ports', async (t) => {
    // Something else holds the configured port, so the server answers on a fallback.
    const [taken] = await freePorts(1);
    const holder = http.createServer();
    await new Promise((resolve) => holder.listen(taken, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => holder.close(resolve)));
    const server = await startServer({config: {mediaPort: taken}});
    t.after(() => server.close());
    const state = await server.state();
    assert.notEqual(state.status.mediaPort, taken);
    const page = await newPage(browser());
    t.after(() => closePage(page));
    await page.goto(server.url);
    await page.getByTestId('port').waitFor();
    assert.equal(await page.getByTestId('port').textContent(), String(state.status.mediaPort));
    assert.equal(
        await page.getByTestId('port-hint').textContent(),
        `Another program is using port ${taken}, so the server is answering on ` +
            `${state.status.mediaPort}. Type these into the app's “Add Server”.`);
  });

  test('the log: new entries within a second, copy all, clear', async (t) => {
    const {server, page} = await session(t, {
      pageOptions: {contextOptions: {permissions: ['clipboard-read', 'clipboard-write']}},
    });
    const box = page.getByTestId('log-box');
    await box.getByText('media server started').waitFor();
    // The page waits on the server for new entries; each of these must show within a second
    // of being logged. The best of three keeps a moment's stall of a busy machine out of it.
    const delays = [];
    for (let i = 0; i < 3; i++) {
      const before = await box.getByText('server password updated').count();
      const start = Date.now();
      const res = await server.api('POST', '/api/password', {password: `pw${i}`});
      assert.equal(res.status, 200);
      await waitFor(async () => (await box.getByText('server password updated').count()) > before);
      delays.push(Date.now() - start);
    }
    console.log(`web perf: log entry shown after ${delays.join(', ')} ms`);
    assert.ok(Math.min(...delays) < 1000, `log entries took ${delays} ms to show`);

    await page.getByRole('button', {name: 'Copy all'}).click();
    await page.getByText('Copied', {exact: true}).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const lines = copied.split('\n');
    const entries = (await server.api('GET', '/api/logs?after=0')).json.entries;
    assert.equal(lines.length, entries.length);
    for (const line of lines) {
      assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) \[(info|warn|error)\] \S/);
    }
    assert.ok(lines.some((l) => l.endsWith('[info] server password updated')));

    await page.getByRole('button', {name: 'Clear', exact: true}).click();
    await page.getByText('Log cleared.').waitFor();
    await box.getByText('No log entries yet.').waitFor();
    assert.deepEqual((await server.api('GET', '/api/logs?after=0')).json.entries, []);
    // The tail goes on after clearing.
    await server.api('DELETE', '/api/cache');
    await box.getByText('cache cleared').waitFor();
  });

  test('general card: switches patch their setting, a failed update check says so', async (t) => {
    const {server, page} = await session(t);
    const autoUpdate = page.getByRole('switch', {name: 'Automatic updates'});
    assert.equal(await autoUpdate.getAttribute('aria-checked'), 'true');
    await autoUpdate.click();
    await waitFor(async () => (await server.state()).settings.autoUpdate === false);
    await waitFor(async () => (await autoUpdate.getAttribute('aria-checked')) === 'false');
    const config = JSON.parse(await fsp.readFile(path.join(server.dirs.config, 'config.json'), 'utf8'));
    assert.equal(config.autoUpdate, false);

    const login = page.getByRole('switch', {name: 'Start at login'});
    await login.click();
    await waitFor(async () => (await server.state()).settings.startAtLogin === true);
    await fsp.access(path.join(server.dirs.config, 'xdg', 'autostart', 'com.lumadora.server.desktop'));

    // This build's update host never resolves.
    await page.getByRole('button', {name: 'Check for updates'}).click();
    await waitFor(async () => (await page.getByTestId('update-line').textContent()) === 'Could not check for updates.');
  });

  test('another site cannot frame the page, which runs under its own policy', async (t) => {
    const {server, page} = await session(t);
    const answer = await page.request.get(server.url);
    assert.equal(answer.headers()['x-frame-options'], 'DENY');
    assert.match(answer.headers()['content-security-policy'], /frame-ancestors 'none'/);
    // The page's own inline script (it sets the theme before the first paint) by its hash;
    // that it runs is checked with every page, which fails on whatever the policy refuses.
    assert.match(answer.headers()['content-security-policy'], /script-src 'self' 'sha256-[^']+';/);

    // A page of another origin (another port) that frames the settings page.
    const [port] = await freePorts(1);
    const framer = http.createServer((req, res) => {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end(`<!doctype html><title>framer</title><iframe src="${server.url}"></iframe>`);
    });
    await new Promise((resolve) => framer.listen(port, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => framer.close(resolve)));
    const outer = await newPage(browser());
    t.after(() => closePage(outer));
    await outer.goto(`http://127.0.0.1:${port}/`, {waitUntil: 'load'});
    const frame = outer.frames().find((f) => f !== outer.mainFrame());
    assert.ok(frame, 'the framing page has its frame');
    const shown = await frame.evaluate(() => document.getElementById('root') !== null)
        .catch(() => false);  // an error page that cannot even be looked into
    assert.equal(shown, false,
        'the settings page showed inside another site\'s frame');
  });

  test('the "d" key switches the theme, except while typing', async (t) => {
    const {page} = await session(t, {pageOptions: {colorScheme: 'light'}});
    const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    assert.equal(await dark(), false);
    await page.locator('body').press('d');
    assert.equal(await dark(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await page.getByLabel('Display name').press('d');
    assert.equal(await dark(), true);
    await page.getByLabel('Display name').press('Escape');
    // The field lets go of the focus a frame after Escape; until then keys still go to it.
    await waitFor(() => page.evaluate(() => document.activeElement === document.body),
                  {message: 'the name field to let go of the focus after Escape'});
    await page.locator('body').press('Shift+D');
    assert.equal(await dark(), true);
    await page.locator('body').press('d');
    assert.equal(await dark(), false);
  });
});
