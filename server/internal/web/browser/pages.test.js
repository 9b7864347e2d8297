// qhd's web pages in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core. The test starts the real qhd on a free port of 127.0.0.1,
// fills it through the real qh, and checks what the pages show and what qh
// prints after a person used them.
//
// ctest passes the programs and folders in the environment: QH_BINARY,
// QHD_BINARY, QH_NODE_MODULES (where npm ci put puppeteer-core), QH_BROWSER_OUT
// (where the screenshot of the change page goes) and CHROMIUM.

'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  QHD, OUT, XSS, sanitizerEnv, tmp, work, literally, git, Person, startQhd, makeRepository, launchBrowser, tokenOf,
  axeFindings,
} = require('./harness');

test('a person signs in, reads and reviews through the pages', { timeout: 240000 }, async (t) => {
  // qhd reads the stack's base branch from a copy of origin, made once main is pushed.
  const repos = path.join(work, 'repos');
  fs.mkdirSync(repos, { recursive: true });
  const qhd = await startQhd(['--memory', '--repos', repos]);
  const browser = await launchBrowser();
  const dialogs = [];
  // Each person has a browser profile of their own: their own cookies.
  const pageOf = async () => {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    return page;
  };
  const alice = new Person('alice');
  const bob = new Person('bob');
  const alicePage = await pageOf();
  const bobPage = await pageOf();
  const repo = makeRepository();
  git(work, 'clone', '-q', '--bare', path.join(work, 'origin.git'), path.join(repos, 'demo', 'widgets.git'));
  let stackID = '';
  let changes = [];

  try {
    // qh auth login waits; the person approves its code on the device page.
    const signIn = async (person, page) => {
      let ended = null;
      const login = person.qh(['auth', 'login', '--server', qhd.url]).then((r) => { ended = r; return r; });
      const address = await person.openedAddress(() => ended !== null);
      assert.ok(address, `qh ended before it asked to open the page: ${ended && ended.err}`);
      assert.match(address, new RegExp(`^${literally(qhd.url)}/device\\?code=[A-Z]{4}-[A-Z]{4}$`));
      await page.goto(address);
      assert.equal(await page.$eval('#code', (e) => e.value), address.split('code=')[1]);
      await page.type('#handle', person.name);
      await Promise.all([page.waitForNavigation(), page.click('#approve')]);
      assert.match(await page.$eval('#approved', (e) => e.textContent), new RegExp(`signing in as ${person.name}`));
      assert.equal(await page.$eval('#signed-in', (e) => e.textContent), `Signed in as ${person.name}`);
      const done = await login;
      assert.equal(done.status, 0, done.err);
      assert.match(done.out, new RegExp(`Approve it at ${literally(address)}\n[^]*\nok Signed in as ${person.name}\\.\n`));
      const cookies = await page.cookies();
      const session = cookies.find((c) => c.name === 'qhd_session');
      assert.ok(session && session.httpOnly && session.sameSite === 'Lax', JSON.stringify(cookies));
    };

    await t.test('qh auth login is approved on the device page', async () => {
      await signIn(alice, alicePage);
      await signIn(bob, bobPage);
    });

    await t.test('the stack, change and search pages show what qh submitted', async () => {
      const created = await alice.qh(['stack', 'create', 'Widgets', '--repo', 'demo/widgets', '--base', 'main'], repo);
      assert.equal(created.status, 0, created.err);
      stackID = created.out.match(/\/stack\/(stk_[0-9a-f]+)\n/)[1];
      const submitted = await alice.qh(['submit'], repo);
      assert.equal(submitted.status, 0, submitted.err);
      changes = [...submitted.out.matchAll(/created (\S+)  (.*)\n/g)].map((m) => ({ id: m[1], title: m[2] }));
      assert.deepEqual(changes.map((c) => c.title), ['Declare count', 'Count nothing yet', XSS]);

      await bobPage.goto(`${qhd.url}/stack/${stackID}`);
      assert.equal(await bobPage.$eval('#stack-name', (e) => e.textContent), 'Widgets');
      const rows = await bobPage.$$eval('#changes tbody tr', (trs) => trs.map((tr) => {
        const td = [...tr.querySelectorAll('td')].map((cell) => cell.textContent.trim());
        return [td[0], tr.querySelector('td a').textContent, td[2], td[3], td[4]];
      }));
      assert.deepEqual(rows, [
        ['1', 'Declare count', 'open', '1', 'none'],
        ['2', 'Count nothing yet', 'open', '1', 'none'],
        ['3', XSS, 'open', '1', 'none'],
      ]);

      await bobPage.goto(`${qhd.url}/change/${changes[1].id}`);
      assert.equal(await bobPage.$eval('#change-title', (e) => e.textContent), 'Count nothing yet');
      assert.equal(await bobPage.$eval('#revision-count', (e) => e.textContent), '1');
      const lines = await bobPage.$$eval('table.diff tbody tr:not(.note)', (trs) => trs.map((tr) =>
        [...tr.querySelectorAll('td')].map((td) => td.textContent)));
      assert.deepEqual(lines, [
        ['', '1', '+#include "count.h"'],
        ['', '2', '+int count(void) { return 0; }'],
      ]);

      await bobPage.goto(`${qhd.url}/search?q=state:open`);
      assert.equal(await bobPage.$eval('#count', (e) => e.textContent), '3 changes');
      const found = await bobPage.$$eval('#results tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
      assert.deepEqual(found.sort(), changes.map((c) => c.title).sort());
      await bobPage.goto(`${qhd.url}/search?q=${encodeURIComponent('author:alice count nothing')}`);
      assert.deepEqual(await bobPage.$$eval('#results tbody tr td:first-child', (tds) => tds.map((td) => td.textContent)),
        ['Count nothing yet']);
    });

    await t.test('a review left through the form is what qh prints', async () => {
      const change = changes[1].id;
      await bobPage.goto(`${qhd.url}/change/${change}`);
      // Picking the line number fills the first note row in.
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('table.diff tbody tr:nth-child(2) td:nth-child(2) a')]);
      const row = '#review-form .note-row:first-of-type';
      assert.equal(await bobPage.$eval(`${row} input[name=note_line]`, (e) => e.value), '2');
      assert.equal(await bobPage.$eval(`${row} select[name=note_path]`, (e) => e.value), 'count.c');
      await bobPage.click('input[name=verdict][value=request_changes]');
      await bobPage.type('#review-body', 'Count something.');
      await bobPage.type(`${row} input[name=note_body]`, 'Always 0?');
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#submit-review')]);

      assert.equal(new URL(bobPage.url()).pathname, `/change/${change}`);
      // The note sits right under its line.
      const beside = await bobPage.$eval('tr.note', (tr) => ({
        note: tr.querySelector('div.note').textContent.trim(),
        line: tr.previousElementSibling.querySelectorAll('td')[1].textContent,
      }));
      assert.deepEqual(beside, { note: 'bob: Always 0?', line: '2' });
      assert.match(await bobPage.$eval('#reviews', (e) => e.textContent), /bob\s+requested changes/);

      const view = await alice.qh(['change', 'view', change], repo);
      assert.equal(view.status, 0, view.err);
      assert.match(view.out, /\n {2}bob requested changes \(1 note\)\n {4}\[ \] count\.c:2 Always 0\?\n/);
      const list = await bob.qh(['review', 'list']);
      assert.equal(list.status, 0, list.err);
      assert.ok(!list.out.includes(change), list.out);
      assert.ok(list.out.includes(changes[0].id) && list.out.includes(changes[2].id), list.out);
      const show = await bob.qh(['review', 'show', change]);
      assert.equal(show.status, 0, show.err);
      assert.match(show.out, /Showing r1\.\.r1, what landed since your last review\n\nNothing new\./);

    });

    await t.test('the change page says first where it stands, to its author and to a reviewer', async () => {
      const change = changes[1].id;
      for (const page of [alicePage, bobPage]) {
        await page.goto(`${qhd.url}/change/${change}`);
        assert.equal(await page.$eval('#stack-link', (e) => e.textContent), 'Widgets');
        assert.equal(await page.$eval('#place', (e) => e.textContent), 'change 2 of 3');
        assert.equal(await page.$eval('#previous', (e) => e.getAttribute('href')), `/change/${changes[0].id}`);
        assert.equal(await page.$eval('#next', (e) => e.getAttribute('href')), `/change/${changes[2].id}`);
        assert.equal(await page.$eval('#waits-on', (e) => e.textContent), 'waits on alice: changes requested, 1 open note');
        assert.equal(await page.$eval('#verdicts', (e) => e.textContent.trim().replace(/\s+/g, ' ')),
          'bob requested changes on revision 1');
        // Times read as ages, with the exact time to hover.
        const time = await page.$eval('#revisions time', (e) => ({ text: e.textContent, title: e.title }));
        assert.match(time.text, /^(just now|\d+ minutes? ago)$/);
        assert.match(time.title, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
      }
      assert.equal(await alicePage.$$eval('#review-form', (f) => f.length), 0);
      assert.equal(await bobPage.$$eval('#review-form', (f) => f.length), 1);
      // The file list marks what each change did to its files against main.
      const marks = async (id) => {
        await bobPage.goto(`${qhd.url}/change/${id}`);
        return bobPage.$$eval('#file-list li', (lis) => lis.map((li) => `${li.querySelector('.mark').textContent} ${li.querySelector('a').textContent}`));
      };
      assert.deepEqual(await marks(changes[1].id), ['Aadded: count.c']);
      assert.deepEqual(await marks(changes[2].id), ['Mmodified: README.md']);

      // alice answers bob's note in its thread, beside its line.
      await alicePage.goto(`${qhd.url}/change/${change}`);
      await alicePage.click('.thread details.reply-box > summary');
      await alicePage.type('.thread .reply-form input[name=body]', 'It counts once the loop lands.');
      await Promise.all([alicePage.waitForNavigation(), alicePage.click('.thread .reply-form button')]);
      assert.equal(await alicePage.$eval('.thread .reply', (e) => e.textContent.replace(/\s+/g, ' ').trim()),
        'alice just now: It counts once the loop lands.');
    });

    await t.test('a reviewer comes back to what is new since their review, by keyboard alone', async () => {
      const change = changes[2].id;
      await bobPage.goto(`${qhd.url}/change/${change}`);
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#submit-review')]);
      // alice amends the top commit and submits it again: revision 2.
      fs.appendFileSync(path.join(repo, 'README.md'), 'Counts nothing yet.\n');
      git(repo, 'commit', '-q', '-a', '--amend', '--no-edit');
      const submitted = await alice.qh(['submit'], repo);
      assert.equal(submitted.status, 0, submitted.err);

      // The home queue links to the change, which opens on revision 2 against 1.
      await bobPage.goto(`${qhd.url}/`);
      const link = await bobPage.$$eval('#queue a', (as) => as.map((a) => a.getAttribute('href')));
      assert.ok(link.includes(`/change/${change}`), link.join(' '));
      await Promise.all([bobPage.waitForNavigation(), bobPage.click(`#queue a[href="/change/${change}"]`)]);
      assert.match(await bobPage.$eval('#scope', (e) => e.textContent), /^Since your review of revision 1: revision 2 against revision 1/);
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#whole')]);
      assert.match(await bobPage.$eval('#scope', (e) => e.textContent), /^The whole change at revision 2/);

      // From the top of the page: the second Tab reaches the skip link to the
      // form, and a handful more submit an approval.
      await bobPage.goto(`${qhd.url}/change/${change}`);
      await bobPage.keyboard.press('Tab');
      await bobPage.keyboard.press('Tab');
      assert.equal(await bobPage.evaluate(() => document.activeElement.id), 'skip-review');
      await bobPage.keyboard.press('Enter');
      let presses = 0;
      const tabTo = async (test) => {
        for (let i = 0; i < 30 && !(await bobPage.evaluate(test)); i += 1) {
          await bobPage.keyboard.press('Tab');
          presses += 1;
        }
        assert.ok(await bobPage.evaluate(test), `not reached in ${presses} presses`);
      };
      await tabTo(() => document.activeElement.name === 'verdict');
      // The checked radio has the focus; the arrows move to "Approve".
      await bobPage.keyboard.press('ArrowUp');
      await bobPage.keyboard.press('ArrowUp');
      assert.equal(await bobPage.evaluate(() => document.activeElement.value), 'approve');
      await tabTo(() => document.activeElement.id === 'review-body');
      await bobPage.keyboard.type('Reads well.');
      await tabTo(() => document.activeElement.id === 'submit-review');
      assert.ok(presses <= 20, `${presses} presses from the skip link to the button`);
      await Promise.all([bobPage.waitForNavigation(), bobPage.keyboard.press('Enter')]);
      const view = await alice.qh(['change', 'view', change], repo);
      assert.match(view.out, /bob approved/, view.out);
    });

    await t.test('every page is clean under axe-core, light and dark, and fits a phone', async () => {
      // A page of bob's own that runs axe-core: the pages' policy allows no script.
      const page = await bobPage.browserContext().newPage();
      try {
        await page.setBypassCSP(true);
        const addresses = ['/', '/explore', '/search?q=state:open', `/stack/${stackID}`, `/change/${changes[1].id}`,
          `/change/${changes[2].id}`, `/change/${changes[0].id}?base=0&head=1`, '/settings', '/device', '/no-such-page'];
        // Every finding on every page, so that one run names them all.
        const problems = [];
        for (const scheme of ['light', 'dark']) {
          await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
          for (const width of [1366, 390]) {
            await page.setViewport({ width, height: 900 });
            for (const address of addresses) {
              await page.goto(`${qhd.url}${address}`);
              for (const finding of await axeFindings(page)) problems.push(`${address} (${scheme}, ${width} px) ${finding}`);
              const wide = await page.evaluate(() => document.documentElement.scrollWidth);
              if (wide > width) problems.push(`${address} (${scheme}) is ${wide} px wide in a ${width} px window`);
            }
          }
        }
        assert.deepEqual(problems, []);
        // The dark theme is dark.
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
        await page.goto(`${qhd.url}/change/${changes[1].id}`);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const [r, g, b] = background.match(/\d+/g).map(Number);
        assert.ok(r + g + b < 150, background);

        fs.mkdirSync(OUT, { recursive: true });
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
        for (const width of [1366, 390]) {
          await page.setViewport({ width, height: 900 });
          await page.goto(`${qhd.url}/change/${changes[1].id}`);
          await page.screenshot({ path: path.join(OUT, `change-page-${width}.png`), fullPage: true });
        }
      } finally {
        await page.close();
        await bobPage.bringToFront();
      }
    });

    await t.test('a title with markup renders as text and opens no dialog', async () => {
      const change = changes[2].id;
      await bobPage.goto(`${qhd.url}/change/${change}`);
      assert.equal(await bobPage.$eval('#change-title', (e) => e.textContent), XSS);
      assert.equal(await bobPage.$$eval('main img', (imgs) => imgs.length), 0);
      await bobPage.goto(`${qhd.url}/stack/${stackID}`);
      await bobPage.goto(`${qhd.url}/search?q=onerror`);
      await bobPage.goto(`${qhd.url}/`);
      assert.equal(await bobPage.$$eval('img', (imgs) => imgs.length), 0);
      assert.deepEqual(dialogs, []);
    });

    await t.test('a form without the session\'s token, or with another\'s, changes nothing', async () => {
      const change = changes[0].id;
      await alicePage.goto(`${qhd.url}/change/${change}`);
      const aliceToken = await tokenOf(alicePage);
      await bobPage.goto(`${qhd.url}/change/${change}`);
      const bobToken = await tokenOf(bobPage);
      assert.notEqual(aliceToken, bobToken);
      const post = (page, action, fields) => page.evaluate(async (a, f) => {
        const r = await fetch(a, { method: 'POST', body: new URLSearchParams(f), redirect: 'manual' });
        return r.status;
      }, action, fields);
      assert.equal(await post(bobPage, `/change/${change}/review`, { verdict: 'approve' }), 403);
      assert.equal(await post(bobPage, `/change/${change}/review`, { verdict: 'approve', csrf: aliceToken }), 403);
      assert.equal(await post(alicePage, `/change/${change}/state`, { state: 'merged', csrf: bobToken }), 403);
      assert.equal(await post(alicePage, `/change/${change}/state`, { state: 'abandoned' }), 403);

      const view = await alice.qh(['change', 'view', change], repo);
      assert.match(view.out, new RegExp(`${change}  open  by alice`));
      assert.ok(!view.out.includes('Reviews'), view.out);

      // Once bob approves it, alice's button marks it merged with her own token.
      await bobPage.goto(`${qhd.url}/change/${change}`);
      await bobPage.click('input[name=verdict][value=approve]');
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#submit-review')]);
      await alicePage.goto(`${qhd.url}/change/${change}`);
      assert.equal(await alicePage.$eval('#landable', (e) => e.textContent), 'Landable');
      await Promise.all([alicePage.waitForNavigation(), alicePage.click('#merge')]);
      assert.equal(await alicePage.$eval('#state', (e) => e.textContent), 'merged');
      const after = await alice.qh(['change', 'view', change], repo);
      assert.match(after.out, new RegExp(`${change}  merged  by alice`));
    });

    await t.test('signing out ends the session', async () => {
      await bobPage.goto(`${qhd.url}/`);
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#sign-out')]);
      assert.equal(await bobPage.$eval('#signed-in', (e) => e.textContent), 'Not signed in');
      await bobPage.goto(`${qhd.url}/change/${changes[1].id}`);
      assert.equal(await bobPage.$$eval('#review-form', (f) => f.length), 0);
    });
  } finally {
    await browser.close();
    const ended = await qhd.stop();
    assert.deepEqual(ended, { status: 0, signal: null }, qhd.log());
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a token revoked on the settings page is rejected at once', { timeout: 120000 }, async () => {
  const root = fs.mkdtempSync(path.join(tmp, 'qh-settings-'));
  const data = path.join(root, 'data');
  execFileSync(QHD, ['user', 'add', 'alice', '--admin', '--data', data], {
    input: 'alice password 1\n',
    env: { ...process.env, ...sanitizerEnv },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const qhd = await startQhd(['--data', data, '--auth', 'password']);
  const browser = await launchBrowser();
  const alice = new Person('alice', root);
  try {
    const page = await (await browser.createBrowserContext()).newPage();
    let ended = null;
    const login = alice.qh(['auth', 'login', '--server', qhd.url]).then((r) => { ended = r; return r; });
    const address = await alice.openedAddress(() => ended !== null);
    assert.ok(address, `qh ended before it asked to open the page: ${ended && ended.err}`);
    await page.goto(address);
    await page.type('#handle', 'alice');
    await page.type('#password', 'alice password 1');
    await Promise.all([page.waitForNavigation(), page.click('#approve')]);
    const done = await login;
    assert.equal(done.status, 0, done.err);
    let status = await alice.qh(['auth', 'status']);
    assert.match(status.out, /\nStatus  signed in\n/, status.err);

    await Promise.all([page.waitForNavigation(), page.click('#settings')]);
    assert.equal(new URL(page.url()).pathname, '/settings');
    const tokens = await page.$$eval('#tokens tbody tr', (trs) => trs.map((tr) => tr.querySelector('td').textContent));
    assert.equal(tokens.length, 1);
    assert.match(tokens[0], /127\.0\.0\.1/);
    assert.match(await page.$eval('#sessions', (e) => e.textContent), /\(this browser\)/);
    await Promise.all([page.waitForNavigation(), page.click('#tokens button')]);
    assert.equal(new URL(page.url()).pathname, '/settings');
    assert.equal(await page.$$eval('#tokens', (e) => e.length), 0);

    status = await alice.qh(['auth', 'status']);
    assert.equal(status.status, 0, status.err);
    assert.match(status.out, /\nStatus  token rejected\nRun qh auth login to get a new one\.\n$/);

    await Promise.all([page.waitForNavigation(), page.click('#audit-link')]);
    const events = await page.$$eval('#events tbody tr', (trs) => trs.map((tr) =>
      [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent)));
    // Newest first: qh's refused use of the token, then its revocation.
    assert.deepEqual(events.slice(0, 2).map((e) => e.slice(0, 3)), [
      ['alice', '127.0.0.1', 'revoked token used'],
      ['alice', '127.0.0.1', 'token revoked'],
    ]);
  } finally {
    await browser.close();
    const ended = await qhd.stop();
    assert.deepEqual(ended, { status: 0, signal: null }, qhd.log());
    fs.rmSync(root, { recursive: true, force: true });
  }
});
