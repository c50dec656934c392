// The official OpenAI client library against the gateway's /v1/chat/completions and /v1/models.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import OpenAI from 'openai';

import {
  apiKey,
  gatewayURL,
  openaiClient,
  openaiStreamErrorTodo,
  scripted,
  withAllAccountsLocked,
} from './lib/env.mjs';

const client = openaiClient();
const model = 'gpt-4o';

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string' } },
      required: ['city'],
    },
  },
};

function ask(text, extra = {}) {
  return { model, messages: [{ role: 'user', content: text }], ...extra };
}

// Collects the content deltas and the final completion of a stream, or the error it ends with.
async function runStream(params) {
  const stream = client.chat.completions.stream(params);
  const deltas = [];
  stream.on('content', (delta) => deltas.push(delta));
  try {
    const completion = await stream.finalChatCompletion();
    return { deltas, completion };
  } catch (error) {
    return { deltas, error };
  }
}

describe('openai whole answers', () => {
  test('text answer', async () => {
    const completion = await client.chat.completions.create(ask('hello from the openai library'));
    assert.equal(completion.object, 'chat.completion');
    assert.equal(completion.model, model);
    assert.match(completion.id, /^chatcmpl-[0-9a-f]{32}$/);
    assert.equal(completion.choices.length, 1);
    const [choice] = completion.choices;
    assert.equal(choice.index, 0);
    assert.equal(choice.finish_reason, 'stop');
    assert.equal(choice.message.role, 'assistant');
    assert.equal(choice.message.content, 'hello from the openai library');
    assert.equal(completion.usage.completion_tokens, 5);
    assert.equal(
      completion.usage.total_tokens,
      completion.usage.prompt_tokens + completion.usage.completion_tokens,
    );
  });

  test('system and earlier turns are accepted; the last user turn is echoed', async () => {
    const completion = await client.chat.completions.create({
      model: 'gpt-4o-mini',
      max_tokens: 32,
      messages: [
        { role: 'system', content: 'You are terse.' },
        { role: 'user', content: 'first question' },
        { role: 'assistant', content: 'first answer' },
        { role: 'user', content: [{ type: 'text', text: 'second question' }] },
      ],
    });
    assert.equal(completion.model, 'gpt-4o-mini');
    assert.equal(completion.choices[0].message.content, 'second question');
  });

  test('tool definitions go up and a tool call comes back', async () => {
    const completion = await client.chat.completions.create(
      ask(scripted('tool=get_weather input={"city":"Paris","days":2}', ''), {
        tools: [weatherTool],
        tool_choice: 'auto',
      }),
    );
    const [choice] = completion.choices;
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.role, 'assistant');
    assert.equal(choice.message.tool_calls.length, 1);
    const [call] = choice.message.tool_calls;
    assert.equal(call.type, 'function');
    assert.match(call.id, /^toolu_fake_/);
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris', days: 2 });

    // The tool's result goes back up in the next turn.
    const followUp = await client.chat.completions.create({
      model,
      tools: [weatherTool],
      messages: [
        { role: 'user', content: 'weather in Paris?' },
        choice.message,
        { role: 'tool', tool_call_id: call.id, content: '18 degrees and sunny' },
        { role: 'user', content: 'Thanks, summarise it.' },
      ],
    });
    assert.equal(followUp.choices[0].finish_reason, 'stop');
    assert.equal(followUp.choices[0].message.content, 'Thanks, summarise it.');
  });

  test('an upstream error surfaces as APIError with status 502', async () => {
    const error = await client.chat.completions.create(ask(scripted('status=500', 'x'))).then(
      () => assert.fail('expected an error'),
      (e) => e,
    );
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.ok(error instanceof OpenAI.InternalServerError);
    assert.equal(error.status, 502);
    assert.equal(error.type, 'api_error');
    assert.equal(
      error.error.message,
      'Zelto API error: zelto API error 500: {"message":"fake status 500"}',
    );
  });

  test('no account with room surfaces as APIError with status 503', async () => {
    const error = await withAllAccountsLocked(() =>
      client.chat.completions.create(ask('anyone there?')).then(
        () => assert.fail('expected an error'),
        (e) => e,
      ),
    );
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.equal(error.status, 503);
    assert.equal(error.error.message, 'no available accounts');
  });
});

describe('openai streamed answers', () => {
  test('finalChatCompletion assembles the echoed text', async () => {
    const reply = 'streamed through the gateway one word at a time';
    const { deltas, completion, error } = await runStream(ask(reply));
    assert.equal(error, undefined, String(error));
    assert.equal(deltas.join(''), reply);
    assert.equal(completion.model, model);
    assert.match(completion.id, /^chatcmpl-[0-9a-f]{32}$/);
    const [choice] = completion.choices;
    assert.equal(choice.message.role, 'assistant');
    assert.equal(choice.message.content, reply);
    assert.equal(choice.finish_reason, 'stop');
    assert.equal(completion.usage.completion_tokens, 9);
  });

  test('the raw chunks: role once in the first, one id, then the end marker', async () => {
    const stream = await client.chat.completions.create(ask('raw chunks', { stream: true }));
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.ok(chunks.length >= 3);
    assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant', content: 'raw ' });
    assert.ok(chunks.slice(1).every((c) => c.choices[0].delta.role === undefined));
    assert.equal(new Set(chunks.map((c) => c.id)).size, 1);
    assert.ok(chunks.every((c) => c.object === 'chat.completion.chunk' && c.model === model));
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
  });

  test('an upstream error before the stream surfaces as APIError with status 502', async () => {
    const { error } = await runStream(ask(scripted('status=500', 'x')));
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.equal(error.status, 502);
    assert.equal(
      error.error.message,
      'Zelto stream error: zelto API error 500: {"message":"fake status 500"}',
    );
  });
});

describe('openai stream errors', () => {
  test(
    'a stream cut mid-way delivers what came and then raises APIError',
    { todo: openaiStreamErrorTodo },
    async () => {
      const { deltas, completion, error } = await runStream(
        ask(scripted('cut=4', 'one two three four')),
      );
      assert.deepEqual(deltas, ['one ', 'two ']);
      assert.equal(completion, undefined, 'a truncated stream was taken for a whole answer');
      assert.ok(error instanceof OpenAI.APIError, String(error));
      assert.equal(error.error.type, 'api_error');
      assert.ok(error.error.message.length > 0);
    },
  );
});

describe('openai models', () => {
  test('models.list gives the entries of /v1/models', async () => {
    const raw = await fetch(`${gatewayURL}/v1/models`, {
      headers: { authorization: `Bearer ${apiKey}` },
    });
    assert.equal(raw.status, 200);
    const body = await raw.json();
    assert.deepEqual(Object.keys(body), ['data', 'object']);
    assert.equal(body.object, 'list');
    assert.ok(Array.isArray(body.data));

    const entries = [];
    for await (const entry of client.models.list()) entries.push(entry);
    assert.deepEqual(entries, body.data);
    for (const entry of entries) {
      assert.deepEqual(Object.keys(entry), ['id', 'object', 'created', 'owned_by']);
      assert.equal(entry.object, 'model');
      assert.equal(entry.created, 1700000000);
      assert.equal(entry.owned_by, 'zelto');
    }
  });
});
