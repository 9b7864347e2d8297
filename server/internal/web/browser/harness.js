// What the browser tests share: the real qh and qhd, people with their own
// homes, a repository to submit from, and a headless Chromium that reaches
// only this machine.

'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const puppeteer = require(path.join(process.env.QH_NODE_MODULES, 'puppeteer-core'));

const QH = process.env.QH_BINARY;
const QHD = process.env.QHD_BINARY;
const OUT = process.env.QH_BROWSER_OUT;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const XSS = '<img src=x onerror=alert(1)>';

// A sanitizer report in qh or qhd must not pass for a clean exit.
const sanitizerEnv = {
  ASAN_OPTIONS: 'exitcode=86',
  UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1:exitcode=87',
};

const tmp = process.env.QH_TEST_TMP || os.tmpdir();
fs.mkdirSync(tmp, { recursive: true });
const work = fs.mkdtempSync(path.join(tmp, 'qh-browser-'));

// Runs `program` and gives its exit status and output once it ends.
function run(program, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, out, err }));
  });
}

// `s` as a regular expression that matches only itself.
function literally(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function git(cwd, ...args) {
  return execFileSync('git', args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// One person at a terminal: qh with their own home and configuration. Their
// desktop's opener is a stand-in that only notes the address qh asks it to
// open, so that qh starts no browser by itself.
class Person {
  constructor(name, root = work) {
    this.name = name;
    this.home = path.join(root, name);
    this.bin = path.join(this.home, 'bin');
    this.opened = path.join(this.home, 'opened');
    fs.mkdirSync(this.bin, { recursive: true });
    fs.writeFileSync(path.join(this.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" > '${this.opened}.new' && mv '${this.opened}.new' '${this.opened}'\n`, { mode: 0o755 });
  }

  // The address qh asked to open, once it did; null if qh ended first.
  async openedAddress(ended) {
    for (;;) {
      if (fs.existsSync(this.opened)) return fs.readFileSync(this.opened, 'utf8').trim();
      if (ended()) return null;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  env() {
    const env = { ...process.env, ...sanitizerEnv };
    delete env.QUILLHOUSE_SERVER;
    delete env.QUILLHOUSE_TOKEN;
    return {
      ...env,
      HOME: this.home,
      QUILLHOUSE_CONFIG_DIR: path.join(this.home, 'config'),
      PATH: `${this.bin}:${process.env.PATH}`,
      NO_COLOR: '1',
    };
  }

  qh(args, cwd = this.home) {
    return run(QH, args, { cwd, env: this.env() });
  }
}

// The real qhd on a free port, polled every second: in memory, or as `store` says.
async function startQhd(store = ['--memory']) {
  const child = spawn(QHD, [...store, '--listen', '127.0.0.1:0', '--poll-interval', '1'], {
    env: { ...process.env, ...sanitizerEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^qhd listening on (\S+)\n/);
      if (m) resolve(m[1]);
    });
    child.on('close', (status) => reject(new Error(`qhd exited with ${status}: ${log}`)));
  });
  const exited = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  return { url, log: () => log, stop: () => { child.kill('SIGTERM'); return exited; } };
}

// alice's working copy: a branch of three commits above main, one of them
// titled with markup, and a shared bare repository as origin.
function makeRepository() {
  const origin = path.join(work, 'origin.git');
  const repo = path.join(work, 'widgets');
  git(work, 'init', '-q', '--bare', '-b', 'main', origin);
  git(work, 'clone', '-q', origin, repo);
  git(repo, 'config', 'user.name', 'Alice');
  git(repo, 'config', 'user.email', 'alice@example.com');
  const commit = (message, files) => {
    for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(repo, name), content);
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', message);
  };
  commit('Start the widgets', { 'README.md': 'widgets\n' });
  git(repo, 'push', '-q', 'origin', 'main');
  git(repo, 'checkout', '-q', '-b', 'feature');
  commit('Declare count', { 'count.h': 'int count(void);\n' });
  commit('Count nothing yet', { 'count.c': '#include "count.h"\nint count(void) { return 0; }\n' });
  commit(XSS, { 'README.md': 'widgets\n\nSee count.h.\n' });
  return repo;
}

// A headless Chromium that reaches no address but this machine's: every other
// name fails to resolve.
function launchBrowser() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

// The hidden form token of the page open in `page`.
function tokenOf(page) {
  return page.$eval('input[name=csrf]', (e) => e.value);
}

// axe-core's findings on the page open in `page`, against every WCAG 2.x A
// and AA rule, as "rule: target" lines; empty when it is clean. The page's
// own policy allows no script, so the page must have been opened after
// page.setBypassCSP(true).
const AXE = path.join(process.env.QH_NODE_MODULES, 'axe-core', 'axe.min.js');
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
  }));
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}

module.exports = {
  axeFindings,
  puppeteer, QH, QHD, OUT, XSS, sanitizerEnv, tmp, work, run, literally, git, Person, startQhd,
  makeRepository, launchBrowser, tokenOf,
};
