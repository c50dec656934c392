// An agent's turn through the gateway: thinking, text and two tool calls, streamed and whole, then
// the tool results sent back in the next turn. Driven by the official libraries and by the AI SDK,
// whose providers check every event against the official shapes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createAnthropic } from '@ai-sdk/anthropic';
import { createOpenAI } from '@ai-sdk/openai';
import { generateText, streamText, tool } from 'ai';
import { z } from 'zod';

import { anthropicClient, apiKey, gatewayURL, openaiClient, scripted } from './lib/env.mjs';
import { chatBody, parseEvents, post, streamedText } from './lib/raw.mjs';

const anthropic = anthropicClient();
const openai = openaiClient();
const anthropicModel = 'claude-sonnet-4';
const openaiModel = 'gpt-4o';

// The scripted turn. The fake upstream numbers default tool ids per request, so the ids are
// scripted to let a streamed answer be compared with the whole one.
const thinking = 'weighing_the_two_lookups';
const signature = 'sig-e2e-1';
const text = 'Let me check both.';
const calls = [
  { id: 'toolu_w', name: 'get_weather', input: { city: 'Paris' }, result: '18 C' },
  { id: 'toolu_t', name: 'get_time', input: { tz: 'Europe/Paris' }, result: '10:00' },
];
const usage = { input: 11, output: 7 };
const prompt = scripted(
  [
    `thinking=${thinking} signature=${signature}`,
    ...calls.map((c) => `tool=${c.name} toolid=${c.id} input=${JSON.stringify(c.input)}`),
    `usage=${usage.input},${usage.output}`,
  ].join(' '),
  text,
);
// What the fake upstream answers to a turn that hands back only tool results.
const echoedResults = calls.map((c) => `${c.id}: ${c.result}`).join('\n');

const schemas = {
  get_weather: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  get_time: { type: 'object', properties: { tz: { type: 'string' } }, required: ['tz'] },
};
const anthropicTools = calls.map((c) => ({
  name: c.name,
  description: `${c.name} of a place`,
  input_schema: schemas[c.name],
}));
const openaiTools = calls.map((c) => ({
  type: 'function',
  function: { name: c.name, description: `${c.name} of a place`, parameters: schemas[c.name] },
}));

describe('anthropic library: agent turn', () => {
  const params = {
    model: anthropicModel,
    max_tokens: 512,
    tools: anthropicTools,
    messages: [{ role: 'user', content: prompt }],
  };

  test('a streamed turn assembles to the whole answer; tool results go back up', async () => {
    const whole = await anthropic.messages.create(params);
    assert.deepEqual(whole.content, [
      { type: 'thinking', thinking, signature },
      { type: 'text', text },
      ...calls.map((c) => ({ type: 'tool_use', id: c.id, name: c.name, input: c.input })),
    ]);
    assert.equal(whole.stop_reason, 'tool_use');
    assert.equal(whole.usage.input_tokens, usage.input);
    assert.equal(whole.usage.output_tokens, usage.output);

    const stream = anthropic.messages.stream(params);
    const events = [];
    stream.on('streamEvent', (event) => events.push(event));
    const streamed = await stream.finalMessage();
    assert.deepEqual(streamed.content, whole.content);
    for (const key of ['type', 'role', 'model', 'stop_reason']) {
      assert.equal(streamed[key], whole[key], key);
    }
    assert.equal(streamed.usage.input_tokens, whole.usage.input_tokens);
    assert.equal(streamed.usage.output_tokens, whole.usage.output_tokens);

    // The events themselves, as the library hands them over (pings aside).
    const seen = events.filter((e) => e.type !== 'ping');
    assert.equal(seen[0].type, 'message_start');
    assert.equal(seen[0].message.usage.input_tokens, usage.input);
    assert.equal(seen.filter((e) => e.type === 'message_stop').length, 1);
    assert.equal(seen.at(-1).type, 'message_stop');
    const delta = seen.find((e) => e.type === 'message_delta');
    assert.equal(delta.delta.stop_reason, 'tool_use');
    assert.equal(delta.usage.input_tokens, usage.input);
    assert.equal(delta.usage.output_tokens, usage.output);
    assert.deepEqual(
      seen.filter((e) => e.type === 'content_block_start').map((e) => [e.index, e.content_block]),
      [
        [0, { type: 'thinking', thinking: '' }],
        [1, { type: 'text', text: '' }],
        ...calls.map((c, k) => [k + 2, { type: 'tool_use', id: c.id, name: c.name, input: {} }]),
      ],
    );
    const deltasOf = (index) =>
      seen.filter((e) => e.type === 'content_block_delta' && e.index === index).map((e) => e.delta);
    assert.deepEqual(deltasOf(0), [
      { type: 'thinking_delta', thinking },
      { type: 'signature_delta', signature },
    ]);
    assert.ok(deltasOf(1).every((d) => d.type === 'text_delta'));
    calls.forEach((c, k) => {
      const fragments = deltasOf(k + 2);
      assert.ok(fragments.every((d) => d.type === 'input_json_delta'));
      assert.deepEqual(JSON.parse(fragments.map((d) => d.partial_json).join('')), c.input);
    });

    // The next turn: the assistant's blocks as they came, then both results.
    const next = await anthropic.messages
      .stream({
        ...params,
        messages: [
          ...params.messages,
          { role: 'assistant', content: streamed.content },
          {
            role: 'user',
            content: [
              { type: 'tool_result', tool_use_id: calls[0].id, content: calls[0].result },
              {
                type: 'tool_result',
                tool_use_id: calls[1].id,
                content: [{ type: 'text', text: calls[1].result }],
              },
            ],
          },
        ],
      })
      .finalMessage();
    assert.equal(next.stop_reason, 'end_turn');
    assert.deepEqual(next.content, [{ type: 'text', text: echoedResults }]);
  });
});

describe('openai library: agent turn', () => {
  const params = {
    model: openaiModel,
    tools: openaiTools,
    messages: [{ role: 'user', content: prompt }],
  };

  // What both ways of answering must agree on; arguments compared as parsed JSON.
  function summary(completion) {
    const [choice] = completion.choices;
    return {
      role: choice.message.role,
      content: choice.message.content,
      toolCalls: (choice.message.tool_calls ?? []).map((call) => ({
        id: call.id,
        type: call.type,
        name: call.function.name,
        input: JSON.parse(call.function.arguments),
      })),
      finishReason: choice.finish_reason,
      usage: {
        prompt_tokens: completion.usage?.prompt_tokens,
        completion_tokens: completion.usage?.completion_tokens,
        total_tokens: completion.usage?.total_tokens,
      },
    };
  }

  test('a streamed turn assembles to the whole answer; thinking leaves no trace', async () => {
    const whole = await openai.chat.completions.create(params);
    assert.deepEqual(summary(whole), {
      role: 'assistant',
      content: text,
      toolCalls: calls.map((c) => ({ id: c.id, type: 'function', name: c.name, input: c.input })),
      finishReason: 'tool_calls',
      usage: {
        prompt_tokens: usage.input,
        completion_tokens: usage.output,
        total_tokens: usage.input + usage.output,
      },
    });

    const stream = openai.chat.completions.stream({
      ...params,
      stream_options: { include_usage: true },
    });
    const chunks = [];
    stream.on('chunk', (chunk) => chunks.push(chunk));
    const streamed = await stream.finalChatCompletion();
    assert.deepEqual(summary(streamed), summary(whole));

    for (const body of [JSON.stringify(whole), JSON.stringify(chunks)]) {
      assert.ok(!body.includes(thinking) && !body.includes(signature), body);
    }
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    const finishes = chunks.filter((c) => c.choices.some((ch) => ch.finish_reason !== null));
    assert.equal(finishes.length, 1, 'exactly one chunk carries a finish reason');
    assert.equal(finishes[0].choices[0].finish_reason, 'tool_calls');
    // Each call opens with its id, type and name, then only argument fragments follow.
    const toolDeltas = chunks.flatMap((c) => c.choices.flatMap((ch) => ch.delta?.tool_calls ?? []));
    calls.forEach((c, k) => {
      const [first, ...rest] = toolDeltas.filter((d) => d.index === k);
      assert.deepEqual(first, {
        index: k,
        id: c.id,
        type: 'function',
        function: { name: c.name, arguments: '' },
      });
      for (const d of rest) assert.deepEqual(Object.keys(d).sort(), ['function', 'index']);
      assert.deepEqual(
        JSON.parse(rest.map((d) => d.function.arguments).join('')),
        c.input,
        `arguments of call ${k}`,
      );
    });
  });

  test('tool results whose content is a list of text parts go back up', async () => {
    const whole = await openai.chat.completions.create(params);
    const next = await openai.chat.completions.create({
      ...params,
      messages: [
        ...params.messages,
        whole.choices[0].message,
        ...calls.map((c) => ({
          role: 'tool',
          tool_call_id: c.id,
          content: [{ type: 'text', text: c.result }],
        })),
      ],
    });
    assert.equal(next.choices[0].finish_reason, 'stop');
    assert.equal(next.choices[0].message.content, echoedResults);
  });
});

// The AI SDK's providers: streamText against generateText on the same turn, then the next turn.
const providers = {
  anthropic: () => createAnthropic({ baseURL: `${gatewayURL}/v1`, apiKey })(anthropicModel),
  openai: () => createOpenAI({ baseURL: `${gatewayURL}/v1`, apiKey }).chat(openaiModel),
};
const sdkTools = {
  get_weather: tool({
    description: 'Weather of a city',
    inputSchema: z.object({ city: z.string() }),
  }),
  get_time: tool({ description: 'Time of a zone', inputSchema: z.object({ tz: z.string() }) }),
};
// Set, so the providers need not guess a limit for model names they do not know.
const maxOutputTokens = 256;

// The parts of a result that a streamed and a whole answer must share.
async function sdkSummary(result) {
  const reasoning = await result.reasoning;
  const used = await result.usage;
  return {
    text: await result.text,
    reasoning: reasoning.map((r) => ({
      text: r.text,
      signature: r.providerMetadata?.anthropic?.signature,
    })),
    toolCalls: (await result.toolCalls).map((c) => ({
      toolCallId: c.toolCallId,
      toolName: c.toolName,
      input: c.input,
    })),
    finishReason: await result.finishReason,
    usage: {
      inputTokens: used.inputTokens,
      outputTokens: used.outputTokens,
      totalTokens: used.totalTokens,
    },
  };
}

// streamText reports failures as stream parts rather than throwing: collect them.
async function streamAll(options) {
  const result = streamText({ ...options, maxOutputTokens, maxRetries: 0, onError: () => {} });
  const errors = [];
  for await (const part of result.fullStream) {
    if (part.type === 'error') errors.push(part.error);
  }
  assert.deepEqual(errors, [], String(errors[0]));
  return result;
}

describe('AI SDK: agent turn', () => {
  for (const [dialect, model] of Object.entries(providers)) {
    test(`${dialect}: streamText matches generateText; the results go back up`, async () => {
      const options = { model: model(), tools: sdkTools, prompt };
      const whole = await generateText({ ...options, maxOutputTokens, maxRetries: 0 });
      const expected = {
        text,
        // Only the Anthropic dialect carries thinking.
        reasoning: dialect === 'anthropic' ? [{ text: thinking, signature }] : [],
        toolCalls: calls.map((c) => ({ toolCallId: c.id, toolName: c.name, input: c.input })),
        finishReason: 'tool-calls',
        usage: {
          inputTokens: usage.input,
          outputTokens: usage.output,
          totalTokens: usage.input + usage.output,
        },
      };
      assert.deepEqual(await sdkSummary(whole), expected);
      const streamed = await streamAll(options);
      assert.deepEqual(await sdkSummary(streamed), expected);

      const next = await streamAll({
        model: model(),
        tools: sdkTools,
        messages: [
          { role: 'user', content: prompt },
          ...(await streamed.response).messages,
          {
            role: 'tool',
            content: calls.map((c) => ({
              type: 'tool-result',
              toolCallId: c.id,
              toolName: c.name,
              output: { type: 'text', value: c.result },
            })),
          },
        ],
      });
      assert.equal(await next.text, echoedResults);
      assert.equal(await next.finishReason, 'stop');
    });
  }
});

// run.sh sets server.streamKeepAliveSeconds to 0.5; the fake pauses longer between deltas.
describe('keep-alive on slow streams', () => {
  const slowText = 'slow reply';
  const slowCall = { id: 'toolu_k', name: 'get_weather', input: { city: 'Oslo' } };
  const slow = scripted(
    `pace=800 tool=${slowCall.name} toolid=${slowCall.id} input=${JSON.stringify(slowCall.input)}`,
    slowText,
  );

  async function rawStream(dialect) {
    const body = chatBody(dialect, slow, { stream: true });
    body.tools = dialect === 'anthropic' ? anthropicTools : openaiTools;
    const response = await post(dialect, body);
    assert.equal(response.status, 200);
    return response.text();
  }

  test('pings keep the connection busy and every library still assembles the answer', async () => {
    // Side by side: each takes a few seconds of upstream pauses.
    const [anthropicRaw, openaiRaw, message, completion] = await Promise.all([
      rawStream('anthropic'),
      rawStream('openai'),
      anthropic.messages
        .stream({
          model: anthropicModel,
          max_tokens: 256,
          tools: anthropicTools,
          messages: [{ role: 'user', content: slow }],
        })
        .finalMessage(),
      openai.chat.completions
        .stream({
          model: openaiModel,
          tools: openaiTools,
          messages: [{ role: 'user', content: slow }],
        })
        .finalChatCompletion(),
    ]);

    assert.ok(anthropicRaw.includes('event: ping\ndata: {"type":"ping"}\n\n'), anthropicRaw);
    assert.equal(streamedText('anthropic', parseEvents(anthropicRaw)), slowText);
    assert.ok(
      openaiRaw.split('\n').some((line) => line.startsWith(':')),
      `no comment line in:\n${openaiRaw}`,
    );
    assert.equal(streamedText('openai', parseEvents(openaiRaw)), slowText);

    assert.deepEqual(message.content, [
      { type: 'text', text: slowText },
      { type: 'tool_use', id: slowCall.id, name: slowCall.name, input: slowCall.input },
    ]);
    assert.equal(message.stop_reason, 'tool_use');
    const [choice] = completion.choices;
    assert.equal(choice.message.content, slowText);
    assert.deepEqual(
      choice.message.tool_calls.map((c) => [
        c.id,
        c.function.name,
        JSON.parse(c.function.arguments),
      ]),
      [[slowCall.id, slowCall.name, slowCall.input]],
    );
    assert.equal(choice.finish_reason, 'tool_calls');
  });
});
