// The change page's diff in a real browser: the file list, hunks with their
// unchanged runs folded, notes that follow their lines to later revisions,
// axe-core on every layout, and the time a change of 200 files takes to load.
// The changes are made through the API with a token signed in on the device
// page, as qh would.

'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startQhd, launchBrowser } = require('./harness');

const AXE = path.join(process.env.QH_NODE_MODULES, 'axe-core', 'axe.min.js');

// The lines "l1".."l<n>", with line `edited` as `as`.
function numbered(n, edited = 0, as = '') {
  let out = '';
  for (let i = 1; i <= n; i += 1) out += `${i === edited ? as : `l${i}`}\n`;
  return out;
}

test('the diff of a change: list, folds, notes that follow, axe-clean, fast', { timeout: 240000 }, async (t) => {
  const qhd = await startQhd();
  const browser = await launchBrowser();

  // Each person has a browser of their own.
  const pageOf = async () => {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    // axe-core is injected as a script, which the pages' policy refuses.
    await page.setBypassCSP(true);
    return page;
  };
  const api = async (token, method, where, body) => {
    const r = await fetch(`${qhd.url}${where}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    assert.equal(r.status, 200, `${method} ${where}: ${text}`);
    return JSON.parse(text);
  };
  // Signs `page` in as `handle` on the device page, and gives the token the
  // same sign-in hands its client.
  const signIn = async (page, handle) => {
    const started = await (await fetch(`${qhd.url}/api/v1/auth/device/start`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"client":"browser test"}',
    })).json();
    await page.goto(`${qhd.url}/device?code=${started.user_code}`);
    await page.type('#handle', handle);
    await Promise.all([page.waitForNavigation(), page.click('#approve')]);
    const polled = await (await fetch(`${qhd.url}/api/v1/auth/device/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ device_code: started.device_code }),
    })).json();
    assert.ok(polled.token, JSON.stringify(polled));
    return polled.token;
  };
  // axe-core's WCAG 2.2 AA checks of the page open in `page`: none may fail.
  const axeClean = async (page, what) => {
    await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      // eslint-disable-next-line no-undef
      const r = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] } });
      return r.violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }));
    });
    assert.deepEqual(found, [], `${what}: ${JSON.stringify(found, null, 1)}`);
  };

  const alicePage = await pageOf();
  const bobPage = await pageOf();
  try {
    const alice = await signIn(alicePage, 'alice');
    const bob = await signIn(bobPage, 'bob');
    const stack = await api(alice, 'POST', '/api/v1/stacks', { name: 'Widgets', repo: 'alice/widgets', base: 'main', description: '' });
    const stackID = stack.id || (stack.stack && stack.stack.id);
    assert.ok(stackID, JSON.stringify(stack));
    const newChange = async (title) => {
      const made = await api(alice, 'POST', '/api/v1/changes', { stack_id: stackID, title, summary: '' });
      const id = made.id || (made.change && made.change.id);
      assert.ok(id, JSON.stringify(made));
      return id;
    };
    const pushed = (change, files) => api(alice, 'POST', `/api/v1/changes/${change}/revisions`,
      { files: Object.entries(files).map(([p, content]) => ({ path: p, content })), message: 'm' });

    // Revision 1: an 800-line file and a small one; bob notes two lines of
    // the big one. Revision 2 edits line 400 and adds two lines at the top.
    const change = await newChange('Engine');
    await pushed(change, { 'engine.c': numbered(800), 'notes.txt': 'one\n' });
    await api(bob, 'POST', `/api/v1/changes/${change}/reviews`, {
      verdict: 'comment',
      notes: [
        { path: 'engine.c', line: 2, side: 'new', body: 'two stays' },
        { path: 'engine.c', line: 400, side: 'new', body: 'four hundred changes' },
      ],
    });
    const edited = `top1\ntop2\n${numbered(800, 400, 'int four_hundred = 400;')}`;
    await pushed(change, { 'engine.c': edited, 'notes.txt': 'one\ntwo\n' });
    const href = `${qhd.url}/change/${change}`;

    await t.test('the file list links every file to its diff', async () => {
      await bobPage.goto(href);
      const listed = await bobPage.$$eval('#file-list li a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
      assert.deepEqual(listed, [['engine.c', '#file-1'], ['notes.txt', '#file-2']]);
      assert.equal(await bobPage.$eval('#file-list li', (li) => li.querySelector('.open-notes').textContent), '2 open notes');
      await bobPage.click('#file-list li:nth-child(2) a');
      assert.equal(new URL(bobPage.url()).hash, '#file-2');
      assert.equal(await bobPage.$eval('#file-2 h3', (h) => h.textContent.split(' ')[0]), 'notes.txt');
    });

    await t.test('the unchanged runs fold and open in place', async () => {
      await bobPage.goto(`${href}?base=1&head=2`);
      const header = await bobPage.$$eval('#file-1 caption.hunk', (cs) => cs.map((c) => c.textContent));
      // The note carried to line 4 keeps its own context in the first hunk.
      assert.deepEqual(header, ['@@ -1,5 +1,7 @@', '@@ -397,7 +399,7 @@']);
      const folds = await bobPage.$$eval('#file-1 details.fold', (ds) => ds.map((d) => [d.open, d.querySelector('summary').textContent]));
      assert.deepEqual(folds, [
        [false, '391 unchanged lines (lines 8\u2013398)'],
        [false, '397 unchanged lines (lines 406\u2013802)'],
      ]);
      // The whole comparison of the 800-line file fits on one screen.
      const height = await bobPage.$eval('#file-1', (e) => e.getBoundingClientRect().height);
      assert.ok(height < 900, `the file is ${height} px tall`);
      const visible = () => bobPage.$$eval('#file-1 td.code', (tds) => tds.filter((td) => td.checkVisibility()).map((td) => td.textContent.slice(1)));
      assert.ok(!(await visible()).includes('l100'));
      await bobPage.click('#file-1 details.fold:nth-of-type(1) > summary');
      assert.equal(await bobPage.$eval('#file-1 details.fold', (d) => d.open), true);
      const shown = await visible();
      assert.ok(shown.includes('l100'), shown.join(','));
      assert.equal(new URL(bobPage.url()).pathname, `/change/${change}`, 'opening a fold loads nothing');
    });

    await t.test('a note follows its unchanged line to revision 2; one whose line changed is listed above its file', async () => {
      await bobPage.goto(href);
      const beside = await bobPage.$$eval('#file-1 tr.note', (trs) => trs.map((tr) => ({
        note: tr.querySelector('div.note').textContent,
        revision: tr.querySelector('.on-revision').textContent,
        line: tr.previousElementSibling.querySelectorAll('td')[1].textContent.trim(),
      })));
      assert.deepEqual(beside, [{ note: 'bob: two stays', revision: 'on revision 1', line: '4' }]);
      const earlier = await bobPage.$eval('#file-1 .earlier', (e) => ({
        text: e.textContent.replace(/\s+/g, ' ').trim(),
        href: e.querySelector('a.on-revision').getAttribute('href'),
        beforeDiff: !!(e.compareDocumentPosition(document.querySelector('#file-1 table')) & Node.DOCUMENT_POSITION_FOLLOWING),
      }));
      assert.match(earlier.text, /On an earlier revision.*engine\.c line 400 \(new\)\s*bob: four hundred changes\s*on revision 1/);
      assert.equal(earlier.href, `/change/${change}?head=1`);
      assert.ok(earlier.beforeDiff);
      // Its link shows the revision it was written on, the note beside its line.
      await Promise.all([bobPage.waitForNavigation(), bobPage.click('#file-1 .earlier a.on-revision')]);
      const there = await bobPage.$$eval('#file-1 tr.note div.note', (ds) => ds.map((d) => d.textContent));
      assert.deepEqual(there, ['bob: two stays', 'bob: four hundred changes']);
    });

    await t.test('axe-core finds nothing on the unified, split and file-alone views', async () => {
      for (const [what, query] of [
        ['unified', '?base=1&head=2&layout=unified'],
        ['split', '?base=1&head=2&layout=split'],
        ['file alone', '?file=engine.c'],
        ['whole change, split remembered', ''],
      ]) {
        await bobPage.goto(`${href}${query}`);
        await axeClean(bobPage, what);
      }
      assert.equal(await bobPage.$$eval('table.diff.split', (ts) => ts.length > 0), true, 'the layout is remembered');
      // Line numbers are labelled and left out of the tab order.
      const links = await bobPage.$$eval('#file-1 td.num a', (as) => as.slice(0, 2).map((a) => [a.getAttribute('aria-label'), a.tabIndex]));
      assert.deepEqual(links, [['note on engine.c line 1 (new)', -1], ['note on engine.c line 2 (new)', -1]]);
      await bobPage.goto(`${href}?layout=unified`);
    });

    await t.test('a change of 200 files loads in under a second', async () => {
      const many = await newChange('Many files');
      const files = {};
      for (let i = 0; i < 200; i += 1) files[`src/f${String(i).padStart(3, '0')}.c`] = numbered(60, 30, `changed ${i}`);
      await pushed(many, files);
      const started = process.hrtime.bigint();
      await bobPage.goto(`${qhd.url}/change/${many}`, { waitUntil: 'load' });
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      t.diagnostic(`the 200-file change page loaded in ${ms.toFixed(0)} ms`);
      assert.equal(await bobPage.$$eval('#file-list li', (lis) => lis.length), 200);
      assert.equal(await bobPage.$$eval('div.file', (ds) => ds.length), 100);
      // One second for an optimised qhd; a sanitizer build has a wider budget from ctest.
      const budget = Number(process.env.QH_PAGE_BUDGET_MS || 1000);
      assert.ok(ms < budget, `it took ${ms} ms of ${budget}`);
    });
  } finally {
    await browser.close();
    const ended = await qhd.stop();
    assert.deepEqual(ended, { status: 0, signal: null }, qhd.log());
  }
});
