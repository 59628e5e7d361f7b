// Starts the real program under WebKitWebDriver and hands the test a selenium driver on its main
// page. Each app gets a home folder of its own (data folder, Documents, caches), so runs never see
// each other's files unless a test passes the same home on purpose.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
// The front end's packages (selenium-webdriver, pdf-lib) serve the tests too.
export const frontendRequire = createRequire(join(repoRoot, 'frontend/package.json'));
const { Builder, until, By, Key } = frontendRequire('selenium-webdriver');
export { until, By, Key };

export const binary = process.env.VELUMORA_BINARY || join(repoRoot, 'build/velumora');
export const outputDir = process.env.VELUMORA_TEST_OUTPUT || join(repoRoot, 'test-output');
export const identifier = 'app.velumora.desktop';

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

async function waitForDriver(url, child, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log()}`);
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

export function makeHome(prefix = 'velumora-e2e-') {
  const homeDir = mkdtempSync(join(tmpdir(), prefix));
  for (const sub of ['.local/share', '.cache', '.config', 'Documents']) mkdirSync(join(homeDir, sub), { recursive: true });
  return homeDir;
}

export function appEnvironment(homeDir, extra = {}) {
  return {
    ...process.env,
    HOME: homeDir,
    XDG_DATA_HOME: join(homeDir, '.local/share'),
    XDG_CACHE_HOME: join(homeDir, '.cache'),
    XDG_CONFIG_HOME: join(homeDir, '.config'),
    GSETTINGS_BACKEND: 'memory',
    LANG: 'en_US.UTF-8',
    ORT_DISABLE_TELEMETRY: '1',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

// A session bus of the app's own: the program is a single-instance application, and runs of
// different tests must not hand their documents to each other.
async function startBus(env) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((ok, fail) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) ok(text.trim());
    });
    bus.once('exit', () => fail(new Error('dbus-daemon exited')));
    setTimeout(() => fail(new Error('dbus-daemon did not start')), 10000);
  });
  return { bus, address };
}

/**
 * Launches the program. Options: name (for logs), args (extra program arguments), env, homeDir
 * (reuse a home, e.g. across a restart), program (what the driver starts instead of the binary,
 * e.g. a wrapper that notes the time), cpus (a taskset list the driver and the program are kept
 * on). Returns { driver, homeDir, dataDir, documentsDir, output(), screenshot(name),
 * screenshotScreen(name), quit() }.
 */
export async function startApp({ name = 'app', args = [], env = {}, homeDir, program = binary, cpus } = {}) {
  homeDir = homeDir || makeHome();
  const port = await freePort();
  const { bus, address } = await startBus(appEnvironment(homeDir));
  const environment = appEnvironment(homeDir, { DBUS_SESSION_BUS_ADDRESS: address, ...env });
  let output = '';
  const driverCommand = cpus ? ['taskset', '-c', String(cpus), 'WebKitWebDriver'] : ['WebKitWebDriver'];
  const driverProcess = spawn(driverCommand[0], [...driverCommand.slice(1), `--port=${port}`], {
    env: environment,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  driverProcess.stdout.on('data', (d) => (output += d));
  driverProcess.stderr.on('data', (d) => (output += d));
  const url = `http://127.0.0.1:${port}`;
  await waitForDriver(url, driverProcess, () => output);

  let driver;
  try {
    driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: 'velumora',
        'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] },
      })
      .build();
    await driver.wait(async () => (await driver.executeScript('return document.readyState')) === 'complete', 20000);
  } catch (error) {
    driverProcess.kill('SIGKILL');
    bus.kill();
    throw new Error(`${name}: could not start the program: ${error.message}\n${output}`);
  }

  const dataDir = join(homeDir, '.local/share', identifier);
  const app = {
    name,
    driver,
    homeDir,
    dataDir,
    documentsDir: join(homeDir, 'Documents'),
    /** The environment the program runs in (for a second launch on the same session bus). */
    env: environment,
    output: () => output,
    /** Process id of the running program (the driver's child), or null. */
    pid() {
      try {
        return Number(execFileSync('pgrep', ['-P', String(driverProcess.pid)], { encoding: 'utf8' }).trim().split('\n')[0]);
      } catch {
        return null;
      }
    },
    /** Calls `window.velumoraShell.invoke` in the page; resolves {ok, value} or {ok:false, error}. */
    async invoke(command, payload, headers) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.velumoraShell.invoke(arguments[0], arguments[1], arguments[2])
           .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        command,
        payload,
        headers,
      );
    },
    /** The page's viewport as PNG, after two animation frames. */
    async screenshot(shotName) {
      await driver.executeAsyncScript(
        'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
      );
      const png = await driver.takeScreenshot();
      const dir = join(outputDir, 'screenshots');
      mkdirSync(dir, { recursive: true });
      const file = join(dir, `${shotName}.png`);
      writeFileSync(file, Buffer.from(png, 'base64'));
      return file;
    },
    /** The whole X screen (window decorations, menus, native dialogs). */
    screenshotScreen(shotName) {
      const dir = join(outputDir, 'screenshots');
      mkdirSync(dir, { recursive: true });
      const file = join(dir, `${shotName}.png`);
      execFileSync('import', ['-window', 'root', file]);
      return file;
    },
    async quit() {
      const programPid = app.pid();
      try {
        await driver.quit();
      } catch {
        // the program may already be gone
      }
      driverProcess.kill('SIGTERM');
      await new Promise((r) => {
        if (driverProcess.exitCode !== null) return r();
        driverProcess.once('exit', r);
        setTimeout(() => {
          driverProcess.kill('SIGKILL');
          r();
        }, 3000);
      });
      // Gone before the next program on the same home starts: it holds the data folder's lock.
      if (programPid && !(await waitForExit(programPid, 5000))) {
        try {
          process.kill(programPid, 'SIGKILL');
        } catch {
          // gone meanwhile
        }
        await waitForExit(programPid, 5000);
      }
      bus.kill();
    },
  };
  return app;
}

/** The X window id of the program's main window (by its title). */
export function mainWindowId(title = 'Velumora') {
  const out = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`], {
    encoding: 'utf8',
    timeout: 10000,
  });
  return out.trim().split('\n').pop();
}

export function windowGeometry(id) {
  const out = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

/** Runs `body` in the main page as an async function of `args`; resolves its result, rejects with its error. */
export async function inPage(app, body, ...args) {
  const result = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     (async (...args) => { ${body} })(...args).then((value) => done({ value }), (e) => done({ error: String(e && e.stack || e) }));`,
    ...args,
  );
  if (result.error) throw new Error(result.error);
  return result.value;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/** Polls `body` (run in the page like inPage) until it gives a truthy value, which it resolves. */
export async function waitFor(app, body, what, { timeout = 10000, args = [] } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await inPage(app, body, ...args);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(50);
  }
}

/** Presses keys (xdotool names) in the window that has the keyboard focus. */
export function pressKeys(...keys) {
  for (const key of keys) execFileSync('xdotool', ['key', '--clearmodifiers', key]);
}

/**
 * Ids of the visible windows titled `title`, oldest first; none gives an empty list. Tooltips and
 * other pop-ups (override-redirect windows, which may carry the application's title) are left out.
 */
export function windowsNamed(title) {
  let ids;
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' })
      .trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
  return ids
    .filter((id) => /Override Redirect State:\s+no/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })))
    .sort((a, b) => Number(a) - Number(b));
}

/** Waits for a visible window titled `title` and returns its id (the newest when several). */
export async function dialogWindow(title, { timeout = 5000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const ids = windowsNamed(title);
    if (ids.length > 0) return ids.at(-1);
    if (Date.now() > deadline) throw new Error(`no window "${title}"`);
    await sleep(100);
  }
}

/** Gives the window titled `title` the keyboard focus, then presses the keys in it. */
export async function pressIn(title, ...keys) {
  const id = await dialogWindow(title);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  await sleep(400);
  pressKeys(...keys);
}

/** Resolves true once the process `pid` is gone, false when it still runs after `timeout`. */
export async function waitForExit(pid, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      process.kill(pid, 0);
    } catch {
      return true;
    }
    if (Date.now() > deadline) return false;
    await sleep(100);
  }
}

/**
 * A small window of its own at (x, y) that offers `files` by drag and drop; resolves the process
 * once it is on screen (kill it when done).
 */
export function startDragSource(app, x, y, files) {
  const source = spawn('/usr/bin/python3', [join(repoRoot, 'tests/e2e/tools/drag_source.py'), String(x), String(y), ...files], {
    env: app.env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((ok, fail) => {
    source.stdout.on('data', (d) => String(d).includes('ready') && ok(source));
    source.once('exit', () => fail(new Error('drag source exited')));
  });
}

/** Presses the mouse at `from` and moves it through `points` in small steps (release it yourself). */
export async function dragPointer(from, points) {
  execFileSync('xdotool', ['mousemove', String(from.x), String(from.y), 'mousedown', '1']);
  let at = from;
  for (const to of points) {
    for (let i = 1; i <= 10; i++) {
      const x = Math.round(at.x + ((to.x - at.x) * i) / 10);
      const y = Math.round(at.y + ((to.y - at.y) * i) / 10);
      execFileSync('xdotool', ['mousemove', String(x), String(y)]);
      await sleep(30);
    }
    at = to;
  }
}
