// The pool dashboard (/pool/ui) in a real headless chromium against the real gateway: the key
// form, the account list, lock/unlock/add/remove through the page's own buttons, the account
// states, the Keys view (a managed key made, shown once, changed, disabled and revoked through the
// page, its usage), the narrow layout, and no script error or policy violation on the way. Skipped only when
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
  const keyIds = []; // managed keys made through the page
  const dialogs = []; // the texts of the confirmations the page asked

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
    page.on('Page.javascriptDialogOpening', (p) => {
      dialogs.push(p.message);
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
    for (const id of keyIds) {
      await fetch(`${gatewayURL}/keys/${id}`, { method: 'DELETE', headers: { 'x-api-key': apiKey } })
        .catch(() => {});
    }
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

  test('hourly key usage is summed per hour over the last 24 and drawn as stacked bars', async () => {
    const got = await page.evaluate(`(() => {
      const ui = window.zgPoolUI;
      const now = Date.parse('2027-01-03T14:35:00Z');
      const row = (hour, requests, errors, input_tokens, output_tokens, account, model) =>
        ({ hour, account, model, requests, errors, input_tokens, output_tokens });
      const series = ui.hourlySeries([
        row('2027-01-03T14:00:00Z', 2, 1, 10, 5, 'a', 'claude-sonnet-4'),
        row('2027-01-03T14:00:00Z', 1, 0, 3, 2, 'b', 'gpt-4o'), // same hour, another account/model
        row('2027-01-03T12:00:00Z', 4, 0, 40, 8, 'a', 'claude-sonnet-4'),
        row('2027-01-02T15:00:00Z', 1, 0, 1, 1, 'a', 'm'), // the oldest hour of the 24
        row('2027-01-02T14:00:00Z', 100, 0, 100, 100, 'a', 'm'), // 24 h ago: outside
        row('2027-01-03T15:00:00Z', 100, 0, 100, 100, 'a', 'm'), // not yet
        row('not a time', 100, 0, 100, 100, 'a', 'm'),
      ], now, 24);
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      const max = ui.drawBars(svg, series, [
        { value: (b) => b.input_tokens, color: '#000' },
        { value: (b) => b.output_tokens, color: '#111' },
      ], (b) => new Date(b.t).toISOString() + ' ' + b.input_tokens + '/' + b.output_tokens);
      const cols = [...svg.querySelectorAll('g')];
      const bars = (g) => [...g.querySelectorAll('rect')].filter((r) => r.getAttribute('fill') !== 'transparent');
      const k = { disabled: false, expires_at: null };
      return {
        series, max, cols: cols.length,
        lastTitle: cols[23].querySelector('title').textContent,
        hours: [cols[0].dataset.hour, cols[23].dataset.hour],
        emptyBars: bars(cols[1]).length,
        tallest: bars(cols[21]).map((r) => [Number(r.getAttribute('y')), Number(r.getAttribute('height'))]),
        states: [ui.keyState(k, now), ui.keyState({ ...k, disabled: true }, now),
                 ui.keyState({ ...k, expires_at: '2027-01-03T14:00:00Z' }, now),
                 ui.keyState({ ...k, expires_at: '2027-01-04T00:00:00Z' }, now)],
        limits: [ui.limitsText({ requests_per_minute: 60, tokens_per_minute: null, tokens_per_day: 1500000, max_inflight: 4 }),
                 ui.limitsText({ requests_per_minute: null }), ui.limitsText(null)],
      };
    })()`);
    assert.equal(got.series.length, 24);
    const hour = (text) => Date.parse(text);
    assert.deepEqual(got.series[23], {
      t: hour('2027-01-03T14:00:00Z'), requests: 3, errors: 1, input_tokens: 13, output_tokens: 7,
    });
    assert.deepEqual(got.series[21], {
      t: hour('2027-01-03T12:00:00Z'), requests: 4, errors: 0, input_tokens: 40, output_tokens: 8,
    });
    assert.equal(got.series[0].t, hour('2027-01-02T15:00:00Z'));
    assert.equal(got.series[0].requests, 1);
    assert.equal(got.series.reduce((n, b) => n + b.requests, 0), 8); // nothing from outside
    assert.ok(got.series.every((b, i) => i === 0 || b.t - got.series[i - 1].t === 3600_000));

    assert.equal(got.max, 48);
    assert.equal(got.cols, 24);
    assert.deepEqual(got.hours, ['2027-01-02T15:00:00.000Z', '2027-01-03T14:00:00.000Z']);
    assert.equal(got.lastTitle, '2027-01-03T14:00:00.000Z 13/7');
    assert.equal(got.emptyBars, 0);
    // Input at the bottom, output on it, the whole column up to the top margin.
    const [[inY, inH], [outY, outH]] = got.tallest;
    assert.ok(Math.abs(inY + inH - 100) < 0.05 && Math.abs(outY + outH - inY) < 0.05, JSON.stringify(got.tallest));
    assert.ok(Math.abs(outY - (100 - 100 / 1.15)) < 0.05, JSON.stringify(got.tallest));
    assert.ok(Math.abs(inH / outH - 40 / 8) < 0.01, JSON.stringify(got.tallest));

    assert.deepEqual(got.states, ['active', 'disabled', 'expired', 'active']);
    assert.deepEqual(got.limits, [
      '60 requests/min, 1,500,000 tokens/day, 4 in flight', 'none', 'none',
    ]);
  });

  test('a key made in the Keys view: its secret once, its limits changed, disabled, revoked', async () => {
    const name = `ui-key-${process.pid}`;
    const oddModel = `<b>model</b>&"'`; // model names are free text
    const keyRow = (id) => `tr[data-key-id=${JSON.stringify(id)}]`;
    const cell = (id, label) =>
      page.evaluate(`document.querySelector(${JSON.stringify(`${keyRow(id)} td[data-label="${label}"]`)})?.textContent`);
    const send = (secret, text) =>
      fetch(`${gatewayURL}/v1/messages`, {
        method: 'POST',
        headers: { 'x-api-key': secret, 'content-type': 'application/json' },
        body: JSON.stringify(chatBody('anthropic', text)),
      }).then(async (r) => ({ status: r.status, body: await r.text() }));

    await page.click('#views button[data-view=keys]');
    await page.waitFor(`!!document.querySelector('#make-form').offsetParent &&
                        document.querySelector('#key-rows').children.length > 0`, { what: 'the Keys view' });
    assert.equal(await page.evaluate(`!!document.querySelector('#account-rows').offsetParent`), false);
    assert.equal(await page.evaluate('location.hash'), '#keys');

    await page.type('#make-name', name);
    await page.type('#make-models', `claude-*, ${oddModel}`);
    await page.type('#make-requests_per_minute', '30');
    await page.type('#make-max_inflight', '2');
    await page.click('#make-form button[type=submit]');
    const secret = await page.waitFor(`document.querySelector('#secret-value').value`, { what: 'the new secret' });
    assert.match(secret, /^zk-[A-Za-z0-9_-]{43}$/);
    assert.match(await page.evaluate(`document.querySelector('#secret-section').innerText`),
      /Copy this key now: it will not be shown again\./);
    await page.send('Browser.grantPermissions', {
      origin: gatewayURL, permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'],
    });
    await page.click('#secret-copy');
    await page.waitFor(`document.querySelector('#secret-message').textContent === 'Copied.'`, { what: 'the copy' });
    assert.equal(await page.evaluate('navigator.clipboard.readText()'), secret);

    const made = (await admin('GET', '/keys')).keys.find((k) => k.name === name);
    assert.ok(made, 'the key is in the list');
    keyIds.push(made.id);
    assert.equal(made.prefix, secret.slice(0, 11));
    assert.deepEqual(made.models, ['claude-*', oddModel]);
    assert.deepEqual(made.limits, {
      requests_per_minute: 30, tokens_per_minute: null, tokens_per_day: null, max_inflight: 2,
    });
    await page.waitFor(`document.querySelector(${JSON.stringify(keyRow(made.id))})?.dataset.state === 'active'`,
      { what: 'the new key in the list' });
    assert.equal(await cell(made.id, 'Name'), name);
    assert.equal(await cell(made.id, 'Prefix'), made.prefix);
    assert.equal(await cell(made.id, 'Models'), `claude-*, ${oddModel}`); // as text, not markup
    assert.equal(await page.evaluate(`document.querySelectorAll('main b').length`), 0);
    assert.equal(await cell(made.id, 'Limits'), '30 requests/min, 2 in flight');
    assert.equal(await cell(made.id, 'Requests today'), '0');

    // Done: the secret leaves the page, and was never kept in the tab or the address.
    await page.click('#secret-done');
    assert.equal(await page.evaluate(`document.querySelector('#secret-value').value`), '');
    assert.equal(await page.evaluate(`!!document.querySelector('#secret-section').offsetParent`), false);
    const kept = await page.evaluate(`JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }) +
                                      location.href + document.documentElement.outerHTML`);
    assert.ok(!kept.includes(secret.slice(3)), 'the secret is kept somewhere');

    // A request with the key shows in today's figures.
    const used = await send(secret, scripted('usage=1200,345', 'hello there'));
    assert.equal(used.status, 200, used.body);
    await page.waitFor(
      `document.querySelector(${JSON.stringify(`${keyRow(made.id)} td[data-label="Tokens today"]`)})?.textContent === '1,545'`,
      { what: "the request in today's figures" },
    );
    assert.equal(await cell(made.id, 'Requests today'), '1');
    const afterUse = await admin('GET', `/keys/${made.id}`);
    assert.deepEqual(afterUse.usage.day, { requests: 1, input_tokens: 1200, output_tokens: 345 });

    // Its details: today's totals, its hour in the chart and its place among the top keys, once
    // the gateway has added the request to the hourly usage (in batches, about once a second).
    let hourly = [];
    while (hourly.length === 0) {
      hourly = (await admin('GET', `/keys/${made.id}/usage?hours=24`)).usage;
      if (hourly.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const column = (chart) =>
      `#${chart} g[data-hour=${JSON.stringify(new Date(hourly[0].hour).toISOString())}] title`;
    const openDetails = async () => {
      await page.click(`${keyRow(made.id)} button[data-action=details]`);
      await page.waitFor(`!!document.querySelector('#key-detail').offsetParent &&
                          document.querySelector('#detail-title').textContent === ${JSON.stringify(`Key ${name}`)} &&
                          document.querySelector('#detail-usage-message').textContent !== 'loading usage…'`,
        { what: 'the key details' });
    };
    await openDetails();
    assert.equal(await page.evaluate(`document.querySelector('#detail-totals [data-total="requests today"] .value').textContent`), '1');
    assert.equal(await page.evaluate(`!!document.querySelector('#detail-charts').offsetParent`), true);
    assert.match(await page.evaluate(`document.querySelector(${JSON.stringify(column('chart-key-tokens'))}).textContent`),
      /: 1,200 input, 345 output tokens$/);
    assert.match(await page.evaluate(`document.querySelector(${JSON.stringify(column('chart-key-requests'))}).textContent`),
      /: 1 request, 0 errors$/);
    assert.equal(await page.evaluate(`document.querySelector('#detail-tokens-sum').textContent`), '24 h: 1,545 tokens');
    const topRow = `#top-rows tr[data-key=${JSON.stringify(made.id)}]`;
    await page.waitFor(`document.querySelector(${JSON.stringify(`${topRow} td[data-label=Tokens]`)})?.textContent === '1,545'`,
      { what: 'the key among the top keys' });
    assert.equal(await page.evaluate(`document.querySelector(${JSON.stringify(`${topRow} td[data-label=Key]`)}).textContent`), name);
    const tops = await page.evaluate(`[...document.querySelectorAll('#top-rows td[data-label=Tokens]')].map((td) => Number(td.dataset.tokens))`);
    assert.deepEqual(tops, [...tops].sort((a, b) => b - a));

    // A gateway without the usage routes (404) leaves the view working, with a note in their place.
    await page.send('Fetch.enable', { patterns: [{ urlPattern: '*usage*' }] });
    const missingRoute = (p) =>
      page.send('Fetch.fulfillRequest', {
        requestId: p.requestId, responseCode: 404,
        body: Buffer.from('404 page not found\n').toString('base64'),
      }).catch(() => {});
    page.on('Fetch.requestPaused', missingRoute);
    try {
      await openDetails();
      await page.waitFor(`document.querySelector('#detail-usage-message').textContent === 'no usage yet' &&
                          !document.querySelector('#detail-charts').offsetParent &&
                          document.querySelector('#top-message').textContent === 'no usage yet' &&
                          !document.querySelector('#top-keys').offsetParent`, { what: 'the notes of no usage' });
      assert.equal(await page.evaluate(`document.querySelector('#detail-totals [data-total="requests today"] .value').textContent`), '1');
    } finally {
      await page.send('Fetch.disable');
    }

    // Its limits changed through the form: one changed, one added, one removed.
    assert.equal(await page.evaluate(`document.querySelector('#edit-requests_per_minute').value`), '30');
    assert.equal(await page.evaluate(`document.querySelector('#edit-max_inflight').value`), '2');
    await page.evaluate(`document.querySelector('#edit-requests_per_minute').value = ''`);
    await page.type('#edit-requests_per_minute', '5');
    await page.type('#edit-tokens_per_day', '100000');
    await page.evaluate(`document.querySelector('#edit-max_inflight').value = ''`);
    await page.click('#edit-form button[type=submit]');
    await page.waitFor(`document.querySelector('#edit-message').textContent === 'Saved.'`, { what: 'the save' });
    const changed = await admin('GET', `/keys/${made.id}`);
    assert.deepEqual(changed.limits, {
      requests_per_minute: 5, tokens_per_minute: null, tokens_per_day: 100000, max_inflight: null,
    });
    assert.deepEqual(changed.models, made.models); // fields left alone are not rewritten
    assert.equal(changed.expires_at, null);
    await page.waitFor(`document.querySelector(${JSON.stringify(`${keyRow(made.id)} td[data-label="Limits"]`)})
      ?.textContent === '5 requests/min, 100,000 tokens/day'`, { what: 'the new limits in the list' });

    // Disabled: refused as an unknown key; enabled again: let in.
    await page.click(`${keyRow(made.id)} button[data-action=disable]`);
    await page.waitFor(`document.querySelector(${JSON.stringify(keyRow(made.id))})?.dataset.state === 'disabled'`,
      { what: 'the key disabled' });
    assert.equal((await admin('GET', `/keys/${made.id}`)).disabled, true);
    assert.equal((await send(secret, 'hi')).status, 401);
    await page.click(`${keyRow(made.id)} button[data-action=enable]`);
    await page.waitFor(`document.querySelector(${JSON.stringify(keyRow(made.id))})?.dataset.state === 'active'`,
      { what: 'the key enabled' });
    assert.equal((await admin('GET', `/keys/${made.id}`)).disabled, false);

    // Revoked after a confirmation: gone from the list and the gateway, its details closed.
    const asked = dialogs.length;
    await page.click(`${keyRow(made.id)} button[data-action=revoke]`);
    await page.waitFor(`!document.querySelector(${JSON.stringify(keyRow(made.id))})`, { what: 'the revoked key to go' });
    assert.equal(dialogs.length, asked + 1);
    assert.match(dialogs[asked], new RegExp(`^Revoke key ${name}\\?`));
    assert.equal(await page.evaluate(`!!document.querySelector('#key-detail').offsetParent`), false);
    const gone = await fetch(`${gatewayURL}/keys/${made.id}`, { headers: { 'x-api-key': apiKey } });
    assert.equal(gone.status, 404);
    assert.equal((await send(secret, 'hi')).status, 401);

    await page.click('#views button[data-view=accounts]');
    await waitForRow('e2e-a', 'usable');
    assert.equal(await page.evaluate(`!!document.querySelector('#key-rows').offsetParent`), false);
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
