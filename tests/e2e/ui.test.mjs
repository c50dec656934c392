// The pool dashboard (/pool/ui) in a real headless chromium against the real gateway: the key
// form, the account list, lock/unlock/add/remove through the page's own buttons, the account
// states, the narrow layout, and no script error or policy violation on the way. Skipped only when
// chromium is not installed, and then failed instead where CI=true (a skip there would pass a run
// that never opened the dashboard). UI_SCREENSHOT=<file.png> also saves a wide screenshot there.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { findChromium, launch } from './lib/browser.mjs';
import { admin, apiKey, gatewayURL, healAllAccounts, poolStatus, scripted } from './lib/env.mjs';
import { chatBody, post } from './lib/raw.mjs';

const chromium = findChromium();
const missing = 'chromium not found (apt-get install chromium, or set CHROMIUM_BIN)';
const skip = chromium ? false : missing;

if (!chromium && process.env.CI === 'true') {
  test('chromium is installed', () => {
    assert.fail(`${missing} (CI=true: every test must run)`);
  });
}

function accountOf(status, id) {
  return status.accounts.find((a) => a.id === id);
}

const rowSelector = (id) => `tr[data-account-id=${JSON.stringify(id)}]`;

describe('pool dashboard in chromium', { skip }, () => {
  let browser;
  let page;
  const problems = []; // uncaught errors, console errors, policy violations
  const extraIds = [];

  before(async () => {
    browser = await launch(chromium);
    page = browser.page;
    page.on('Runtime.exceptionThrown', (p) => problems.push(p.exceptionDetails.text));
    page.on('Runtime.consoleAPICalled', (p) => {
      if (p.type === 'error') problems.push(p.args.map((a) => a.value).join(' '));
    });
    page.on('Log.entryAdded', (p) => {
      // Error answers (the refused key, a missing /metrics) are logged as network errors and are
      // expected; anything else is a fault.
      if (p.entry.level === 'error' && p.entry.source !== 'network') problems.push(p.entry.text);
    });
    page.on('Page.javascriptDialogOpening', () => {
      page.send('Page.handleJavaScriptDialog', { accept: true });
    });
    for (const domain of ['Page', 'Runtime', 'Log']) await page.send(`${domain}.enable`);
    // A blocked inline block would leave the page dead or unstyled without a script error.
    await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `document.addEventListener('securitypolicyviolation', (e) => {
        (window.cspViolations = window.cspViolations || []).push(e.violatedDirective);
      });`,
    });
  });

  after(async () => {
    for (const id of extraIds) {
      await admin('DELETE', `/pool/accounts/${encodeURIComponent(id)}`).catch(() => {});
    }
    await healAllAccounts();
    await browser?.close();
  });

  async function open() {
    // The mark tells the old document from the new one, which may not be there yet.
    await page.evaluate('window.oldPage = true');
    await page.send('Page.navigate', { url: `${gatewayURL}/pool/ui` });
    await page.waitFor(`!window.oldPage && document.readyState === 'complete' && !!window.zgPoolUI`, {
      what: 'the page script',
    });
  }

  async function rowState(id) {
    return page.evaluate(`document.querySelector(${JSON.stringify(rowSelector(id))})?.dataset.state`);
  }

  async function waitForRow(id, state) {
    return page.waitFor(
      `document.querySelector(${JSON.stringify(rowSelector(id))})?.dataset.state === ${JSON.stringify(state)}`,
      { what: `${id} shown as ${state}` },
    );
  }

  test('the key is asked once, kept in the tab, never in the URL, and opens the pool', async () => {
    await open();
    assert.equal(await page.evaluate(`!!document.querySelector('#key-form').offsetParent`), true);
    assert.equal(await page.evaluate(`document.querySelectorAll('#account-rows tr').length`), 0);

    // A wrong key is refused and asked again.
    await page.type('#key-input', 'not-the-key');
    await page.click('#key-form button[type=submit]');
    await page.waitFor(`document.querySelector('#key-message').textContent.includes('refused')`);
    assert.equal(await page.evaluate(`sessionStorage.getItem('zg-pool-key')`), null);

    await page.type('#key-input', apiKey);
    await page.click('#key-form button[type=submit]');
    await waitForRow('e2e-a', 'usable');
    await waitForRow('e2e-b', 'usable');
    assert.equal(await page.evaluate(`document.querySelector('#key-input').value`), '');
    assert.equal(await page.evaluate(`sessionStorage.getItem('zg-pool-key')`), apiKey);
    assert.ok(!(await page.evaluate('location.href')).includes(apiKey));

    // A reload keeps the key of this tab.
    await open();
    await waitForRow('e2e-a', 'usable');
  });

  test('lock and unlock through the buttons reach the pool', async () => {
    await page.click(`${rowSelector('e2e-a')} button[data-action=lock]`);
    await waitForRow('e2e-a', 'locked');
    let a = accountOf(await poolStatus(), 'e2e-a');
    assert.equal(a.disabled, true);
    assert.equal(a.disabled_reason, null);
    assert.equal(accountOf(await poolStatus(), 'e2e-b').disabled, false);

    await page.click(`${rowSelector('e2e-a')} button[data-action=unlock]`);
    await waitForRow('e2e-a', 'usable');
    a = accountOf(await poolStatus(), 'e2e-a');
    assert.equal(a.disabled, false);
  });

  test('an added account with markup in its source shows as text; remove asks and removes', async () => {
    // Ids are plain names; the source is free text from outside.
    const id = 'ui-added.1';
    const source = '<img src=x id=injected>"&<b>source</b>';
    extraIds.push(id);
    await page.type('#add-token', 'rt-ui-added');
    await page.type('#add-id', id);
    await page.type('#add-source', source);
    await page.click('#add-form button[type=submit]');
    await waitForRow(id, 'usable');
    assert.equal(await page.evaluate(`document.querySelector('#add-token').value`), '');
    assert.equal(await page.evaluate(`document.getElementById('injected')`), null);
    assert.equal(await page.evaluate(`document.querySelectorAll('#accounts img, #accounts b').length`), 0);
    assert.equal(
      await page.evaluate(`document.querySelector(${JSON.stringify(rowSelector(id))} + ' td[data-label=Source]').textContent`),
      source,
    );
    const added = accountOf(await poolStatus(), id);
    assert.equal(added.source, source);

    await page.click(`${rowSelector(id)} button[data-action=remove]`);
    await page.waitFor(`!document.querySelector(${JSON.stringify(rowSelector(id))})`, {
      what: 'the removed row to go',
    });
    assert.equal(accountOf(await poolStatus(), id), undefined);
  });

  test('the Prometheus text is read for zg_requests_total by code', async () => {
    const text = [
      '# HELP zg_requests_total Requests answered.',
      '# TYPE zg_requests_total counter',
      'zg_requests_total{route="/v1/messages",code="2xx"} 10',
      'zg_requests_total{code="5xx",route="/v1/messages"} 2 1700000000000',
      'zg_requests_total{route="/a\\"b,c=\\"d",code="4xx"} 3',
      'zg_requests_total{route="/v1/chat/completions",code="2xx"} 1.5e1',
      'zg_other_total{code="5xx"} 100',
      'garbage line here',
      '',
    ].join('\n');
    const got = await page.evaluate(`(() => {
      const ui = window.zgPoolUI;
      const parsed = ui.parseMetrics(${JSON.stringify(text)});
      return { sums: ui.requestCounters(parsed), route: parsed[2].labels.route,
               rates: ui.rates([{t: 0, total: 10}, {t: 5000, total: 20}, {t: 10000, total: 4}], 'total') };
    })()`);
    assert.deepEqual(got.sums, { total: 30, c4xx: 3, c5xx: 2 });
    assert.equal(got.route, '/a"b,c="d'); // escaped quotes do not end the value
    // A counter that went down (a restart) counts from zero again.
    assert.deepEqual(got.rates, [{ t: 5000, v: 2 }, { t: 10000, v: 0.8 }]);

    // Points over the last ten minutes land inside the view, the highest at the top margin.
    const drawn = await page.evaluate(`(() => {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      const now = 600000;
      const max = window.zgPoolUI.drawChart(svg, [
        { cls: 'req', points: [{ t: 0, v: 1 }, { t: 300000, v: 4 }, { t: 600000, v: 2 }] },
        { cls: 'c5xx', points: [] },
      ], now);
      const lines = svg.querySelectorAll('polyline');
      return { max, count: lines.length, points: lines[0].getAttribute('points') };
    })()`);
    assert.equal(drawn.max, 4);
    assert.equal(drawn.count, 1);
    const points = drawn.points.split(' ').map((p) => p.split(',').map(Number));
    assert.deepEqual(points.map(([x]) => x), [0, 150, 300]);
    assert.ok(points.every(([, y]) => y >= 0 && y <= 100), drawn.points);
    assert.ok(Math.abs(points[1][1] - (100 - 100 / 1.15)) < 0.1, drawn.points);

    // Against the gateway: either a chart or the note that there are no metrics.
    await page.waitFor(
      `(() => { const m = document.querySelector('#metrics-message').textContent;
                return m.includes('metrics unavailable') || m.includes('collecting') ||
                       !!document.querySelector('#chart-requests polyline'); })()`,
      { what: 'the rate charts or their note' },
    );
  });

  test('every account state shows, in a table when wide and as cards when narrow', async () => {
    // invalid_grant from the identity service disables an account with a reason; an upstream 429
    // cools one down. Each is made the only usable account while its request runs.
    const disabledId = 'ui-disabled';
    const coolingId = 'ui-cooling';
    extraIds.push(disabledId, coolingId);
    await admin('POST', '/pool/accounts', {
      refresh_token: 'rt-ui-disabled;status=400;body={"error":"invalid_grant"}',
      account_id: disabledId,
      source: 'import',
    });
    await admin('POST', '/pool/accounts', { refresh_token: 'rt-ui-cooling', account_id: coolingId });
    for (const { id } of (await poolStatus()).accounts) {
      await admin('POST', `/pool/accounts/${encodeURIComponent(id)}/${id === coolingId ? 'unlock' : 'lock'}`);
    }
    await (await post('openai', chatBody('openai', scripted('status=429 retryafter=600', 'x')))).text();
    // The cooling account is not usable, so the disabled one takes the next request alone.
    await admin('POST', `/pool/accounts/${disabledId}/unlock`);
    await (await post('openai', chatBody('openai', 'hello'))).text();
    await admin('POST', '/pool/accounts/e2e-b/unlock');
    for (let i = 0; i < 3; i++) await (await post('openai', chatBody('openai', 'hi'))).text();

    const status = await poolStatus();
    assert.ok(accountOf(status, disabledId).disabled_reason, JSON.stringify(status));
    assert.ok(accountOf(status, coolingId).cooldown_until, JSON.stringify(status));

    await page.click('#forget-key'); // and back in, so the page reads the pool now
    await page.type('#key-input', apiKey);
    await page.click('#key-form button[type=submit]');
    await waitForRow('e2e-a', 'locked');
    await waitForRow('e2e-b', 'usable');
    await waitForRow(disabledId, 'disabled');
    await waitForRow(coolingId, 'cooling');
    const stateText = (id) =>
      page.evaluate(`document.querySelector(${JSON.stringify(rowSelector(id))} + ' .state').textContent`);
    assert.match(await stateText(disabledId), /^disabled \(.+\)$/);
    assert.match(await stateText(coolingId), /^cooling \(until .+\)$/);
    assert.equal(await rowState('e2e-a'), 'locked');

    const layout = () =>
      page.evaluate(`({ head: getComputedStyle(document.querySelector('#accounts thead')).display,
                        row: getComputedStyle(document.querySelector('#account-rows tr')).display })`);
    await page.send('Emulation.setDeviceMetricsOverride', {
      width: 390, height: 844, deviceScaleFactor: 1, mobile: true,
    });
    assert.deepEqual(await layout(), { head: 'none', row: 'block' });
    await page.send('Emulation.setDeviceMetricsOverride', {
      width: 1280, height: 720, deviceScaleFactor: 1, mobile: false,
    });
    assert.deepEqual(await layout(), { head: 'table-header-group', row: 'table-row' });

    if (process.env.UI_SCREENSHOT) {
      const height = await page.evaluate('document.documentElement.scrollHeight');
      await page.send('Emulation.setDeviceMetricsOverride', {
        width: 1280, height, deviceScaleFactor: 1, mobile: false,
      });
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      writeFileSync(process.env.UI_SCREENSHOT, Buffer.from(shot.data, 'base64'));
    }
    assert.deepEqual(await page.evaluate('window.cspViolations || []'), []);
    assert.deepEqual(problems, []);
  });
});
