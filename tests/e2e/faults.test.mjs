// Faults of the upstream and of clients, against the real binaries: every client gets its answer,
// no lease leaks and the gateway keeps serving.
import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';

import {
  capacityMessages,
  gatewayURL,
  healAllAccounts,
  openaiStreamErrorTodo,
  scripted,
  waitForIdlePool,
} from './lib/env.mjs';
import { chatBody, parseEvents, post, streamedText } from './lib/raw.mjs';

const dialects = ['anthropic', 'openai'];

async function exchange(dialect, text, options = {}) {
  const response = await post(dialect, chatBody(dialect, text, options), options);
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    text: await response.text(),
  };
}

after(async () => {
  const status = await waitForIdlePool();
  assert.equal(status.global_inflight, 0, 'a lease was not released');
  const health = await fetch(`${gatewayURL}/health`);
  assert.equal(health.status, 200);
});

describe('upstream faults', () => {
  afterEach(healAllAccounts);

  test('an upstream 500 answers 502 with the upstream status and body, whole and streamed', async () => {
    const cases = [
      ['anthropic', false, 'Zelto API error: '],
      ['anthropic', true, 'Zelto stream error: '],
      ['openai', false, 'Zelto API error: '],
      ['openai', true, 'Zelto stream error: '],
    ];
    for (const [dialect, stream, prefix] of cases) {
      // Each request fails on both accounts: three in a row would cool them.
      await healAllAccounts();
      const got = await exchange(dialect, scripted('status=500 message=overloaded', 'x'), {
        stream,
      });
      const label = `${dialect} stream=${stream}`;
      assert.equal(got.status, 502, label);
      assert.equal(got.type, 'application/json', label);
      const message = `${prefix}zelto API error 500: {"message":"overloaded"}`;
      const expected =
        dialect === 'anthropic'
          ? { error: { message, type: 'api_error' }, type: 'error' }
          : { error: { message, type: 'api_error' } };
      assert.deepEqual(JSON.parse(got.text), expected, label);
      assert.ok(got.text.endsWith('}\n'), label);
    }
  });

  test('anthropic: a cut stream relays what came, then one error event and no message_stop', async () => {
    const got = await exchange('anthropic', scripted('cut=4', 'one two three four'), {
      stream: true,
    });
    assert.equal(got.status, 200);
    assert.equal(got.type, 'text/event-stream');
    const events = parseEvents(got.text);
    assert.deepEqual(
      events.map((e) => e.event),
      [
        'message_start',
        'content_block_start',
        'content_block_delta',
        'content_block_delta',
        'error',
      ],
    );
    assert.equal(streamedText('anthropic', events), 'one two ');
    const error = JSON.parse(events.at(-1).data);
    assert.equal(error.type, 'error');
    assert.equal(error.error.type, 'api_error');
    assert.ok(error.error.message.length > 0);
  });

  test(
    'openai: a cut stream relays what came, then an error chunk and no end marker',
    { todo: openaiStreamErrorTodo },
    async () => {
      const got = await exchange('openai', scripted('cut=4', 'one two three four'), {
        stream: true,
      });
      assert.equal(got.status, 200);
      const events = parseEvents(got.text);
      assert.ok(events.every((e) => e.event === null));
      assert.notEqual(events.at(-1).data, '[DONE]', 'a truncated stream must not look whole');
      const error = JSON.parse(events.at(-1).data);
      assert.equal(error.error.type, 'api_error');
      assert.ok(error.error.message.length > 0);
      assert.equal(streamedText('openai', events.slice(0, -1)), 'one two ');
    },
  );

  test('garbage lines in a stream are skipped and the answer arrives whole', async () => {
    for (const dialect of dialects) {
      const got = await exchange(dialect, scripted('invalid=3', 'still all here'), {
        stream: true,
      });
      assert.equal(got.status, 200, dialect);
      const events = parseEvents(got.text);
      assert.equal(streamedText(dialect, events), 'still all here', dialect);
      const last = events.at(-1);
      if (dialect === 'anthropic') assert.equal(last.event, 'message_stop');
      else assert.equal(last.data, '[DONE]');
    }
  });

  test('a 20 MiB line ends the stream with an error and the gateway goes on serving', async () => {
    const got = await exchange('anthropic', scripted('long=20m longat=3', 'before the long line'), {
      stream: true,
    });
    assert.equal(got.status, 200);
    const events = parseEvents(got.text);
    assert.equal(events.at(-1).event, 'error');
    assert.equal(streamedText('anthropic', events), 'before ');
    assert.ok(got.text.length < 64 * 1024, 'the long line must not reach the client');

    const openai = await exchange('openai', scripted('long=20m longat=3', 'before the long line'), {
      stream: true,
    });
    assert.equal(openai.status, 200);
    assert.ok(openai.text.length < 64 * 1024);
    assert.equal(streamedText('openai', parseEvents(openai.text).slice(0, -1)), 'before ');

    const after = await exchange('openai', 'next request');
    assert.equal(after.status, 200);
    assert.equal(JSON.parse(after.text).choices[0].message.content, 'next request');
  });

  test('a slow upstream holds up nobody else', async () => {
    let slowDone = false;
    const slow = exchange('anthropic', scripted('delay=3000', 'slow one'), { stream: true }).then(
      (got) => {
        slowDone = true;
        return got;
      },
    );
    for (let i = 0; i < 20; ++i) {
      const got = await exchange(dialects[i % 2], `quick ${i}`);
      assert.equal(got.status, 200);
    }
    assert.equal(slowDone, false, 'quick requests waited behind the slow one');
    const got = await slow;
    assert.equal(got.status, 200);
    assert.equal(streamedText('anthropic', parseEvents(got.text)), 'slow one');
  });
});

describe('client faults', () => {
  test('a client that leaves mid-stream: the lease is released once the upstream ends', async () => {
    for (const dialect of dialects) {
      const controller = new AbortController();
      const response = await post(
        dialect,
        chatBody(dialect, scripted('events=20 pace=25', 'tick'), { stream: true }),
        { signal: controller.signal },
      );
      assert.equal(response.status, 200);
      const reader = response.body.getReader();
      const first = await reader.read();
      assert.equal(first.done, false);
      controller.abort();
      await assert.rejects(reader.read(), { name: 'AbortError' });
    }
    const status = await waitForIdlePool();
    assert.equal(status.global_inflight, 0);
    const got = await exchange('anthropic', 'still serving');
    assert.equal(got.status, 200);
  });

  test('200 clients at once on 2 accounts of 5: success or 503 with the capacity text', async (t) => {
    const work = [];
    for (let i = 0; i < 200; ++i) {
      const dialect = dialects[i % 2];
      const stream = i % 4 >= 2;
      const directives = stream ? 'events=4 pace=50' : 'delay=200';
      const reply = `client ${i}`;
      work.push(
        exchange(dialect, scripted(directives, reply), { stream }).then((got) => ({
          ...got,
          dialect,
          stream,
          reply,
        })),
      );
    }
    const results = await Promise.all(work);
    let ok = 0;
    let refused = 0;
    for (const got of results) {
      const label = `${got.dialect} stream=${got.stream}: ${got.status} ${got.text.slice(0, 200)}`;
      if (got.status === 503) {
        ++refused;
        const body = JSON.parse(got.text);
        assert.ok(capacityMessages.includes(body.error.message), label);
        continue;
      }
      assert.equal(got.status, 200, label);
      ++ok;
      if (!got.stream) {
        const body = JSON.parse(got.text);
        const text =
          got.dialect === 'anthropic' ? body.content[0].text : body.choices[0].message.content;
        assert.equal(text, got.reply, label);
      } else {
        const events = parseEvents(got.text);
        assert.equal(streamedText(got.dialect, events), got.reply.repeat(4), label);
        const last = events.at(-1);
        if (got.dialect === 'anthropic') assert.equal(last.event, 'message_stop', label);
        else assert.equal(last.data, '[DONE]', label);
      }
    }
    t.diagnostic(`${ok} served, ${refused} turned away`);
    assert.equal(ok + refused, 200);
    assert.ok(ok >= 10, `only ${ok} clients were served`);
    assert.ok(refused > 0, 'no client was turned away');
    const status = await waitForIdlePool();
    assert.equal(status.global_inflight, 0);
    assert.ok(status.accounts.every((a) => a.in_flight === 0));
  });
});
