// The official Anthropic client library against the gateway's /v1/messages.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';

import { anthropicClient, scripted, withAllAccountsLocked } from './lib/env.mjs';

const client = anthropicClient();
const model = 'claude-sonnet-4';

const weatherTool = {
  name: 'get_weather',
  description: 'Current weather of a city',
  input_schema: {
    type: 'object',
    properties: { city: { type: 'string' } },
    required: ['city'],
  },
};

function ask(text, extra = {}) {
  return { model, max_tokens: 256, messages: [{ role: 'user', content: text }], ...extra };
}

// Collects the text deltas and the final message of a stream, or the error it ends with.
async function runStream(params) {
  const stream = client.messages.stream(params);
  const deltas = [];
  stream.on('text', (delta) => deltas.push(delta));
  try {
    const message = await stream.finalMessage();
    return { deltas, message };
  } catch (error) {
    return { deltas, error };
  }
}

describe('anthropic whole answers', () => {
  test('text answer', async () => {
    const message = await client.messages.create(ask('hello from the anthropic library'));
    assert.equal(message.type, 'message');
    assert.equal(message.role, 'assistant');
    assert.equal(message.model, model);
    assert.match(message.id, /^msg_[0-9a-f]{32}$/);
    assert.deepEqual(message.content, [{ type: 'text', text: 'hello from the anthropic library' }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.usage.output_tokens, 5);
  });

  test('system prompt and earlier turns are accepted; the last user turn is echoed', async () => {
    const message = await client.messages.create({
      model: 'claude-3-sonnet',
      max_tokens: 64,
      system: 'You are terse.',
      messages: [
        { role: 'user', content: 'first question' },
        { role: 'assistant', content: 'first answer' },
        { role: 'user', content: [{ type: 'text', text: 'second question' }] },
      ],
    });
    assert.equal(message.model, 'claude-3-sonnet');
    assert.deepEqual(message.content, [{ type: 'text', text: 'second question' }]);
  });

  test('tool definitions go up and a tool-use answer comes back', async () => {
    const message = await client.messages.create(
      ask(scripted('tool=get_weather input={"city":"Paris"}', 'Let me look that up.'), {
        tools: [weatherTool],
        tool_choice: { type: 'auto' },
      }),
    );
    assert.equal(message.stop_reason, 'tool_use');
    assert.equal(message.content.length, 2);
    assert.deepEqual(message.content[0], { type: 'text', text: 'Let me look that up.' });
    const use = message.content[1];
    assert.equal(use.type, 'tool_use');
    assert.equal(use.name, 'get_weather');
    assert.match(use.id, /^toolu_fake_/);
    assert.deepEqual(use.input, { city: 'Paris' });

    // The tool's result goes back up in the next turn.
    const followUp = await client.messages.create({
      model,
      max_tokens: 64,
      tools: [weatherTool],
      messages: [
        { role: 'user', content: 'weather in Paris?' },
        { role: 'assistant', content: message.content },
        {
          role: 'user',
          content: [
            { type: 'tool_result', tool_use_id: use.id, content: '18 degrees and sunny' },
            { type: 'text', text: 'It is 18 degrees and sunny in Paris.' },
          ],
        },
      ],
    });
    assert.equal(followUp.stop_reason, 'end_turn');
    assert.deepEqual(followUp.content, [
      { type: 'text', text: 'It is 18 degrees and sunny in Paris.' },
    ]);
  });

  test('an upstream error surfaces as APIError with status 502', async () => {
    const error = await client.messages.create(ask(scripted('status=500', 'x'))).then(
      () => assert.fail('expected an error'),
      (e) => e,
    );
    assert.ok(error instanceof Anthropic.APIError, String(error));
    assert.ok(error instanceof Anthropic.InternalServerError);
    assert.equal(error.status, 502);
    assert.equal(error.error.type, 'error');
    assert.equal(error.error.error.type, 'api_error');
    assert.equal(
      error.error.error.message,
      'Zelto API error: zelto API error 500: {"message":"fake status 500"}',
    );
  });

  test('no account with room surfaces as APIError with status 503', async () => {
    const error = await withAllAccountsLocked(() =>
      client.messages.create(ask('anyone there?')).then(
        () => assert.fail('expected an error'),
        (e) => e,
      ),
    );
    assert.ok(error instanceof Anthropic.APIError, String(error));
    assert.equal(error.status, 503);
    assert.equal(error.error.error.message, 'no available accounts');
  });
});

describe('anthropic streamed answers', () => {
  test('finalMessage assembles the echoed text', async () => {
    const reply = 'streamed through the gateway one word at a time';
    const { deltas, message, error } = await runStream(ask(reply));
    assert.equal(error, undefined, String(error));
    assert.equal(deltas.join(''), reply);
    assert.equal(deltas.length, reply.split(' ').length);
    assert.equal(message.role, 'assistant');
    assert.equal(message.model, model);
    assert.match(message.id, /^msg_[0-9a-f]{32}$/);
    assert.deepEqual(message.content, [{ type: 'text', text: reply }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.usage.output_tokens, 9);
  });

  test('blocks after the first keep their own index', async () => {
    const { message, error } = await runStream(
      ask(scripted('blocks=3', 'alpha beta gamma delta epsilon zeta')),
    );
    assert.equal(error, undefined, String(error));
    assert.equal(message.content.length, 3);
    assert.ok(message.content.every((block) => block.type === 'text'));
    assert.equal(
      message.content.map((block) => block.text).join(''),
      'alpha beta gamma delta epsilon zeta',
    );
  });

  test('an upstream stream without its own message_stop still ends with one', async () => {
    const { message, error } = await runStream(
      ask(scripted('nostop nodone', 'no stop event upstream')),
    );
    assert.equal(error, undefined, String(error));
    assert.deepEqual(message.content, [{ type: 'text', text: 'no stop event upstream' }]);
    assert.equal(message.stop_reason, 'end_turn');
  });

  test('a streamed tool use arrives as a tool_use block with its input', async () => {
    const { message, error } = await runStream(
      ask(scripted('tool=get_weather input={"city":"Oslo"}', 'Checking.'), {
        tools: [weatherTool],
      }),
    );
    assert.equal(error, undefined, String(error));
    assert.equal(message.stop_reason, 'tool_use');
    assert.equal(message.content.length, 2);
    assert.deepEqual(message.content[0], { type: 'text', text: 'Checking.' });
    const { id, ...use } = message.content[1];
    assert.match(id, /^toolu_fake_/);
    assert.deepEqual(use, { type: 'tool_use', name: 'get_weather', input: { city: 'Oslo' } });
  });

  test('an upstream error before the stream surfaces as APIError with status 502', async () => {
    const { error } = await runStream(ask(scripted('status=500', 'x')));
    assert.ok(error instanceof Anthropic.APIError, String(error));
    assert.equal(error.status, 502);
    assert.equal(
      error.error.error.message,
      'Zelto stream error: zelto API error 500: {"message":"fake status 500"}',
    );
  });

  test('a stream cut mid-way delivers what came and then raises APIError', async () => {
    // Events 0..3: message_start, content_block_start and two deltas.
    const { deltas, error } = await runStream(ask(scripted('cut=4', 'one two three four')));
    assert.deepEqual(deltas, ['one ', 'two ']);
    assert.ok(error instanceof Anthropic.APIError, String(error));
    assert.equal(error.error.type, 'error');
    assert.equal(error.error.error.type, 'api_error');
    assert.ok(error.error.error.message.length > 0);
  });
});
