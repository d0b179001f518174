// What the browser tests share: the built server started on free loopback ports with its own
// configuration, cache and home directories; Chromium driven through playwright-core; and the
// checks every page test wants (accessibility, screenshots).
//
// Packages come from the web app's own node_modules, so the tests need no package.json and no
// install step of their own.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(path.join(repoRoot, 'web', 'package.json'));

// Generous on purpose: the tests share two cores with sanitizer builds, and a case that must
// succeed never gets a short real-time budget.
export const timeouts = Object.freeze({
  step: 30_000,   // one browser action, navigation or API call
  ready: 30_000,  // a started server answering /api/state
  stop: 20_000,   // a stopped server gone before it is killed
  poll: 50,       // pause between two looks at a condition
  test: 180_000,  // a whole test, for node:test's { timeout }
});

export const chromiumPath = '/usr/bin/chromium';
const kUiHeader = 'X-Lumadora-UI';
const kDefaultViewport = Object.freeze({width: 1280, height: 800});
// A system bus address that leads nowhere, for the servers and the browser these tests start.
const kNoSystemBus = 'unix:path=/nonexistent/lumadora-test-no-bus';

// Polls `check` until it returns a value other than undefined/false/null, or fails after
// `timeout` ms with `message` (a string or a function giving one, e.g. the server log). An
// error `check` throws counts as "not yet", unless it is marked { fatal: true }: then waiting
// ends with it at once.
export async function waitFor(check, {timeout = timeouts.step, message = 'condition'} = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false && value !== null) {
        return value;
      }
    } catch (err) {
      if (err?.fatal === true) {
        throw err;
      }
      lastError = err;
    }
    if (Date.now() >= deadline) {
      const text = typeof message === 'function' ? await message() : message;
      const cause = lastError ? ` (last error: ${lastError.message})` : '';
      throw new Error(`timed out after ${timeout} ms waiting for ${text}${cause}`);
    }
    await new Promise((resolve) => setTimeout(resolve, timeouts.poll));
  }
}

// A loopback port nobody is listening on right now. Ports asked for together are held open
// together, so they differ from each other.
export async function freePorts(count = 1) {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) {
      const srv = net.createServer();
      servers.push(srv);
      await new Promise((resolve, reject) => {
        srv.once('error', reject);
        srv.listen(0, '127.0.0.1', resolve);
      });
    }
    return servers.map((srv) => srv.address().port);
  } finally {
    await Promise.all(servers.map((srv) => new Promise((resolve) => srv.close(() => resolve()))));
  }
}

// ---------------------------------------------------------------------------------------------
// The server

// Every server started here and not yet stopped, so that a test process that dies on an
// uncaught error does not leave a server holding its ports.
const liveServers = new Set();
process.once('exit', () => {
  for (const srv of liveServers) {
    for (const pid of srv.knownPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
  }
});

function taskState(pid, tid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch {
    return '';
  }
}

// Whether any thread of process `pid` still runs. The leader turns zombie as soon as it has
// exited itself, while the other threads may hold the descriptors (listening sockets
// included) a moment longer; and when PID 1 does not reap orphans (as in some containers), a
// relaunched copy that has exited stays a zombie for good, so a zombie counts as gone.
function alive(pid) {
  let tasks;
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return false;
  }
  return tasks.some((tid) => !['', 'Z', 'X'].includes(taskState(pid, tid)));
}

// Whether a connection to the loopback `port` is refused, i.e. nothing listens there.
export function portRefuses(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', (err) => resolve(err.code === 'ECONNREFUSED'));
  });
}

// Whether `pid` runs with this configuration directory in its environment.
function ownsConfigDir(pid, configDir) {
  try {
    const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    return env.includes(`LUMADORA_CONFIG_DIR=${configDir}`);
  } catch {
    return false;
  }
}

// Every live process with this configuration directory: the one started here and any copy it
// relaunched, including one that has not written the PID file yet (the relaunched copy
// inherits the environment, and the configuration directory is a fresh temporary one).
function serversUsing(configDir) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    const pid = Number(name);
    if (Number.isInteger(pid) && pid !== process.pid && alive(pid) &&
        ownsConfigDir(pid, configDir)) {
      found.push(pid);
    }
  }
  return found;
}

function serverEnvironment(dirs, extraEnv) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('LUMADORA_') && k !== 'XDG_CONFIG_HOME' && k !== 'TMPDIR') {
      env[k] = v;
    }
  }
  Object.assign(env, {
    LUMADORA_CONFIG_DIR: dirs.config,
    LUMADORA_CACHE_DIR: dirs.cache,
    // The login item lives beside the configuration, never among the user's own autostart
    // entries.
    XDG_CONFIG_HOME: path.join(dirs.config, 'xdg'),
    LUMADORA_MEDIA_HOST: '127.0.0.1',
    // Off the system bus: an advertisement daemon started by other tests would otherwise see
    // every server these tests start and stop.
    DBUS_SYSTEM_BUS_ADDRESS: kNoSystemBus,
    HOME: dirs.home,
    // A temporary folder of its own: the server refuses to register a build that lies in the
    // temporary folder to open at login, and the checkout under test may well lie in /tmp.
    TMPDIR: dirs.scratch,
  });
  return {...env, ...extraEnv};
}

// Starts the server under test and waits until it answers. Options:
//   binary  the executable (default $LUMADORA_BINARY, else build/src/lumadora-server)
//   config  members added to config.json (mediaPort is always set, to a free port)
//   env     extra environment for the server
// Returns a Server (see the class below). Fails with the server's output when it exits or
// does not answer within timeouts.ready.
export async function startServer({binary, config = {}, env = {}} = {}) {
  const exe = binary ?? process.env.LUMADORA_BINARY ??
      path.join(repoRoot, 'build', 'src', 'lumadora-server');
  if (!path.isAbsolute(exe)) {
    throw new Error(`the server binary must be an absolute path, got ${exe}`);
  }
  await fsp.access(exe, fs.constants.X_OK).catch(() => {
    throw new Error(`no server binary at ${exe}: build it, or set LUMADORA_BINARY`);
  });
  const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'lumadora-web-'));
  const dirs = {
    tmp,
    config: path.join(tmp, 'config'),
    cache: path.join(tmp, 'cache'),
    home: path.join(tmp, 'home'),
    scratch: path.join(tmp, 'tmp'),
  };
  await fsp.mkdir(dirs.config, {recursive: true});
  await fsp.mkdir(dirs.home, {recursive: true});
  await fsp.mkdir(dirs.scratch, {recursive: true});
  const [mediaPort, controlPort] = await freePorts(2);
  const configJson = JSON.stringify({mediaPort, ...config}, null, 2) + '\n';
  await fsp.writeFile(path.join(dirs.config, 'config.json'), configJson);
  const server = new Server({
    exe,
    args: ['--foreground', '--control-port', String(controlPort)],
    env: serverEnvironment(dirs, env),
    dirs,
    mediaPort,
    controlPort,
  });
  try {
    await server.launch();
  } catch (err) {
    await server.close();
    throw err;
  }
  return server;
}

class Server {
  #exe;
  #args;
  #env;
  #child = null;
  #childExit = null;
  #stopping = null;
  #closed = false;

  constructor({exe, args, env, dirs, mediaPort, controlPort}) {
    this.#exe = exe;
    this.#args = args;
    this.#env = env;
    this.dirs = dirs;
    this.mediaPort = mediaPort;
    this.controlPort = controlPort;
    this.url = `http://127.0.0.1:${controlPort}/`;
    this.logPath = path.join(dirs.tmp, 'server.out');
    this.pidFile = path.join(dirs.config, 'server.pid');
  }

  // The PID of the process this harness started last (a relaunched copy has its own; see
  // filePid).
  get pid() {
    return this.#child?.pid;
  }

  // Resolves with { code, signal } when the process this harness started last exits.
  get exited() {
    return this.#childExit;
  }

  async launch() {
    // Appending, through a descriptor the child inherits, so a relaunched copy keeps writing
    // to the same file.
    const out = fs.openSync(this.logPath, 'a');
    try {
      this.#child = spawn(this.#exe, this.#args, {env: this.#env, stdio: ['ignore', out, out]});
    } finally {
      fs.closeSync(out);
    }
    const child = this.#child;
    this.#childExit = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({code, signal}));
      child.once('error', (err) => resolve({code: null, signal: null, error: err}));
    });
    this.#stopping = null;
    liveServers.add(this);
    let exit = null;
    this.#childExit.then((e) => {
      exit = e;
    });
    const answers = async () => {
      if (exit) {
        const how = exit.error ? exit.error.message : `code ${exit.code}, signal ${exit.signal}`;
        const err = new Error(`the server exited during start-up (${how})`);
        err.fatal = true;
        throw err;
      }
      const res = await this.api('GET', '/api/state', undefined, {timeout: 5_000});
      return res.status === 200;
    };
    try {
      await waitFor(answers, {timeout: timeouts.ready, message: 'the server to answer'});
    } catch (err) {
      throw new Error(`${err.message}\n--- server output ---\n${await this.log()}`);
    }
  }

  // The server's standard output and error so far (every process that wrote to it).
  async log() {
    try {
      return await fsp.readFile(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // The PID the server wrote to its PID file, or undefined when there is none.
  filePid() {
    try {
      const n = Number.parseInt(fs.readFileSync(this.pidFile, 'utf8').trim(), 10);
      return Number.isInteger(n) && n > 0 ? n : undefined;
    } catch {
      return undefined;
    }
  }

  knownPids() {
    const pids = new Set(serversUsing(this.dirs.config));
    if (this.#child?.pid && this.#child.exitCode === null && this.#child.signalCode === null) {
      pids.add(this.#child.pid);
    }
    return [...pids];
  }

  // A control API call with the header the API asks for. `body` (if any) is sent as JSON.
  // Resolves with { status, headers, text, json }: headers as node:http gives them (names in
  // lower case), json undefined when the body is not JSON. Each call has a connection of its
  // own, so a pooled connection to a server that has since stopped or relaunched is never
  // reused.
  async api(method, apiPath, body, {timeout = timeouts.step, headers = {}} = {}) {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const requestHeaders = {[kUiHeader]: '1', ...headers};
    if (payload) {
      requestHeaders['Content-Type'] = 'application/json';
      requestHeaders['Content-Length'] = String(payload.length);
    }
    const url = new URL(apiPath, this.url);
    const options =
        {method, headers: requestHeaders, agent: false, signal: AbortSignal.timeout(timeout)};
    const res = await new Promise((resolve, reject) => {
      const req = http.request(url, options, resolve);
      req.once('error', reject);
      req.end(payload);
    });
    const chunks = [];
    for await (const chunk of res) {
      chunks.push(chunk);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return {status: res.statusCode, headers: res.headers, text, json};
  }

  // GET /api/state's answer, failing on anything but 200.
  async state() {
    const res = await this.api('GET', '/api/state');
    assert.equal(res.status, 200, `GET /api/state answered ${res.status}: ${res.text}`);
    return res.json;
  }

  // Waits until a server process other than `previousPid` (by default the one started here)
  // has written the PID file and answers; for the settings page's restart. Resolves with the
  // new PID.
  async waitForRelaunch(previousPid = this.pid) {
    const relaunched = async () => {
      const pid = this.filePid();
      if (!pid || pid === previousPid || !alive(pid)) {
        return undefined;
      }
      const res = await this.api('GET', '/api/state', undefined, {timeout: 5_000});
      return res.status === 200 ? pid : undefined;
    };
    return waitFor(relaunched, {
      timeout: timeouts.ready,
      message: async () => `a relaunched server to answer\n${await this.log()}`
    });
  }

  // Stops the server: SIGTERM to the process started here and to every copy it relaunched
  // (found by its configuration directory; the PID file names the latest), then waits for all
  // of them to be gone, killing any still there after timeouts.stop, and for the control port
  // to be free. Safe to call again; a second call waits for the first.
  stop() {
    this.#stopping ??= this.#stop();
    return this.#stopping;
  }

  async #stop() {
    // A copy that was relaunching may have started another before it went, so the search
    // repeats until it finds nothing.
    const signalled = new Set();
    for (let pids = this.knownPids(); pids.length > 0; pids = this.knownPids()) {
      for (const pid of pids.filter((p) => !signalled.has(p))) {
        signalled.add(pid);
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // Gone already.
        }
      }
      await this.#waitGone(pids);
    }
    if (this.#child) {
      await this.#childExit;
    }
    liveServers.delete(this);
    // Whatever else may have inherited the listener (a child the server started) keeps the
    // port busy, and a server started next on it would fail to bind.
    await waitFor(() => portRefuses(this.controlPort), {
      timeout: timeouts.stop,
      message: `port ${this.controlPort} to be free after the server stopped`,
    });
  }

  async #waitGone(pids) {
    const child = this.#child;
    const gone = (pid) => {
      if (pid === child?.pid) {
        return child.exitCode !== null || child.signalCode !== null;
      }
      return !alive(pid);
    };
    try {
      await waitFor(() => pids.every(gone), {timeout: timeouts.stop, message: 'the server'});
    } catch {
      for (const pid of pids.filter((p) => !gone(p))) {
        process.stderr.write(
            `harness: server ${pid} ignored SIGTERM for ${timeouts.stop} ms; killing it\n`);
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Gone in the meantime.
        }
      }
      await waitFor(() => pids.every(gone), {timeout: timeouts.stop, message: 'a killed server'});
    }
  }

  // Stops whatever runs and starts a new process with the same arguments, ports, directories
  // and environment, then waits until it answers (a "the server comes back" test).
  async restartSameArgs() {
    assert.ok(!this.#closed, 'restartSameArgs after close');
    await this.stop();
    await this.launch();
  }

  // Stops the server and removes its temporary directory (kept when LUMADORA_KEEP_TMP=1, and
  // its path printed). Safe to call again.
  async close() {
    await this.stop();
    if (this.#closed) {
      return;
    }
    this.#closed = true;
    if (process.env.LUMADORA_KEEP_TMP === '1') {
      process.stderr.write(`harness: kept ${this.dirs.tmp}\n`);
      return;
    }
    await fsp.rm(this.dirs.tmp, {recursive: true, force: true});
  }
}

// ---------------------------------------------------------------------------------------------
// The browser

// playwright-core itself, from the web app's packages.
export function playwright() {
  return require('playwright-core');
}

// Chromium from the system's package, headless. Fails with what to do when it is missing.
export async function launchBrowser() {
  try {
    await fsp.access(chromiumPath, fs.constants.X_OK);
  } catch {
    throw new Error(
        `no browser at ${chromiumPath}: the browser tests use the system's Chromium, which ` +
        'scripts/setup.sh installs (the chromium package)');
  }
  return playwright().chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Buses that lead nowhere: Chromium ends itself when a bus it joined goes away, and other
    // tests bring a system bus up and down while these run.
    env: {
      ...process.env,
      DBUS_SYSTEM_BUS_ADDRESS: kNoSystemBus,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/lumadora-test-no-session-bus',
    },
    timeout: timeouts.step,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// One browser for all the tests of a file: launched before the first, closed after the last.
// Returns a function that gives it.
export function browserPerFile() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// Runs in every document before the page's own scripts. Arguments arrive as one JSON value.
function pageSetup({languages, storage}) {
  if (languages) {
    const list = Object.freeze([...languages]);
    Object.defineProperty(Navigator.prototype, 'language', {
      configurable: true,
      get: () => list[0],
    });
    Object.defineProperty(Navigator.prototype, 'languages', {
      configurable: true,
      get: () => list,
    });
  }
  if (storage && /^https?:$/.test(location.protocol)) {
    // Seeded once per tab and origin, so what the page stores itself survives its reloads.
    const marker = '__lumadoraHarnessSeeded';
    try {
      if (sessionStorage.getItem(marker) === null) {
        for (const [k, v] of Object.entries(storage)) {
          localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
        }
        sessionStorage.setItem(marker, '1');
      }
    } catch {
      // Storage is unavailable in this document (an opaque origin).
    }
  }
}

// A page in a fresh browser context (so its storage starts empty). Options:
//   viewport     { width, height }, default 1280x800
//   colorScheme  "light" or "dark" (prefers-color-scheme)
//   locale       the browser's locale (Intl, navigator.language, Accept-Language); on its own
//                it leaves navigator.languages as that one tag
//   languages    a list such as ["zh-TW", "en"]: navigator.language is the first and
//                navigator.languages the list, in every document of the page; the locale is
//                the first unless `locale` says otherwise (Accept-Language stays the locale)
//   storage      { key: value } written to localStorage before the page's first script
//                (strings as they are, anything else as JSON), once per tab
//   contextOptions  further playwright context options
// Close it with closePage(page), which closes its context.
export async function newPage(browser, options = {}) {
  const {viewport = kDefaultViewport, colorScheme, locale, languages, storage} = options;
  if (languages !== undefined) {
    const tags = Array.isArray(languages) && languages.length > 0 &&
        languages.every((l) => typeof l === 'string' && l !== '');
    assert.ok(tags, `languages must be a non-empty list of tags, got ${JSON.stringify(languages)}`);
  }
  const contextOptions = {viewport: {...viewport}, ...options.contextOptions};
  if (colorScheme !== undefined) {
    contextOptions.colorScheme = colorScheme;
  }
  const effectiveLocale = locale ?? languages?.[0];
  if (effectiveLocale !== undefined) {
    contextOptions.locale = effectiveLocale;
  }
  const context = await browser.newContext(contextOptions);
  context.setDefaultTimeout(timeouts.step);
  context.setDefaultNavigationTimeout(timeouts.step);
  if (languages !== undefined || storage !== undefined) {
    await context.addInitScript(pageSetup, {languages, storage});
  }
  return context.newPage();
}

export async function closePage(page) {
  await page.context().close();
}

// ---------------------------------------------------------------------------------------------
// Checks

const kTargetsShown = 3;

// What the page's side of axeCheck hands back: only what the report needs, as plain data.
async function runAxe() {
  const result = await window.axe.run(document, {resultTypes: ['violations']});
  return result.violations.map((v) => {
    const targets = v.nodes.map((n) => n.target.map(String).join(' '));
    return {id: v.id, impact: v.impact, help: v.help, targets};
  });
}

// Runs axe over the whole document and returns its serious and critical violations, each as
// { id, impact, help, targets, count, text } (targets: the first few selectors; text: one
// readable line). `label` names the page state in the lines.
export async function axeCheck(page, label) {
  // Colours are judged as they end up: a dialog or notice still fading in has its text at part
  // opacity. Endless animations (the status dot's pulse) never settle and are left out.
  await waitFor(() => page.evaluate(() => document.getAnimations().every(
                    (a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)),
                {message: `the animations of "${label}" to finish`});
  const has = () => page.evaluate(() => typeof window.axe?.run === 'function');
  if (!(await has())) {
    // Evaluated through the debugging protocol, which a content security policy that refuses
    // inline scripts (as the settings page's does) does not govern; an inline script tag would
    // be refused, and reported as the page's fault.
    const source = await fsp.readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
    await page.evaluate(source);
  }
  const found = [];
  for (const v of await page.evaluate(runAxe)) {
    if (v.impact !== 'serious' && v.impact !== 'critical') {
      continue;
    }
    const targets = v.targets.slice(0, kTargetsShown);
    const more =
        v.targets.length > targets.length ? ` and ${v.targets.length - targets.length} more` : '';
    const text = `${label}: ${v.impact} ${v.id}: ${v.help} [${targets.join(', ')}${more}]`;
    found.push({id: v.id, impact: v.impact, help: v.help, targets, count: v.targets.length, text});
  }
  return found;
}

// Fails, listing them, when axe finds serious or critical violations on the page.
export async function assertNoSeriousA11y(page, label) {
  const found = await axeCheck(page, label);
  if (found.length > 0) {
    const lines = found.map((v) => `  ${v.text}`).join('\n');
    assert.fail(
        `accessibility (${label}): ${found.length} serious or critical violation(s)\n${lines}`);
  }
}

// A full-page PNG in $LUMADORA_SCREENSHOT_DIR (default build/web-screens); returns its path.
export async function screenshot(page, name) {
  const dir = process.env.LUMADORA_SCREENSHOT_DIR || path.join(repoRoot, 'build', 'web-screens');
  await fsp.mkdir(dir, {recursive: true});
  const base = name.replace(/\.png$/i, '').replace(/[^A-Za-z0-9._-]+/g, '-');
  const file = path.join(dir, `${base}.png`);
  await page.screenshot({path: file, fullPage: true, timeout: timeouts.step});
  return file;
}
