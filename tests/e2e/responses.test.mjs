// The Responses dialect through the gateway, driven by the clients that speak it: the official
// library (create, stream, the tool loop, failures), the Agents SDK running an agent to its final
// output, and the AI SDK's default OpenAI provider. Each of them checks the answers against the
// official shapes as it assembles them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { describe, test } from 'node:test';
import { createOpenAI } from '@ai-sdk/openai';
import {
  Agent,
  run,
  setDefaultOpenAIClient,
  setOpenAIAPI,
  setTracingDisabled,
  tool as agentTool,
} from '@openai/agents';
import { generateText, stepCountIs, streamText, tool } from 'ai';
import OpenAI from 'openai';
import { z } from 'zod';

import {
  admin,
  apiKey,
  gatewayURL,
  healAllAccounts,
  openaiClient,
  poolStatus,
  scripted,
} from './lib/env.mjs';

const openai = openaiClient();
const model = 'gpt-4o';

// The scripted turn: reasoning, text and two function calls. The ids of the calls are scripted so
// that two answers can be compared.
const thinking = 'weighing_the_two_lookups';
const text = 'Let me check both.';
const calls = [
  { id: 'call_w', name: 'get_weather', input: { city: 'Paris' }, result: '18 C' },
  { id: 'call_t', name: 'get_time', input: { tz: 'Europe/Paris' }, result: '10:00' },
];
const usage = { input: 11, output: 7 };
const prompt = scripted(
  [
    `thinking=${thinking} signature=sig-r1`,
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
const tools = calls.map((c) => ({
  type: 'function',
  name: c.name,
  description: `${c.name} of a place`,
  parameters: schemas[c.name],
  strict: false,
}));
const params = { model, tools, input: prompt };

// What the gateway makes of the scripted turn: the output items without their generated ids.
const expectedOutput = [
  { type: 'reasoning', summary: [{ type: 'summary_text', text: thinking }] },
  {
    type: 'message',
    status: 'completed',
    content: [{ type: 'output_text', text, annotations: [] }],
    role: 'assistant',
  },
  ...calls.map((c) => ({
    type: 'function_call',
    status: 'completed',
    arguments: JSON.stringify(c.input),
    call_id: c.id,
    name: c.name,
  })),
];
const expectedUsage = {
  input_tokens: usage.input,
  input_tokens_details: { cached_tokens: 0 },
  output_tokens: usage.output,
  output_tokens_details: { reasoning_tokens: 0 },
  total_tokens: usage.input + usage.output,
};

// A Response with the values generated per request (ids, creation time) and the conveniences the
// library adds while parsing (output_text, parsed arguments and texts) taken out.
function comparable(response) {
  const { id, created_at, output_text, output_parsed, ...rest } = response;
  return { ...rest, output: response.output.map(({ id: itemID, ...item }) => asSent(item)) };
}

// An output item without what the library adds while parsing.
function asSent({ parsed_arguments, ...item }) {
  if (!item.content) return item;
  return { ...item, content: item.content.map(({ parsed, ...part }) => part) };
}

describe('openai library: responses', () => {
  test('responses.create answers the official Response object', async () => {
    const whole = await openai.responses.create(params);
    assert.match(whole.id, /^resp_/);
    assert.equal(whole.object, 'response');
    assert.equal(whole.status, 'completed');
    assert.equal(whole.error, null);
    assert.equal(whole.incomplete_details, null);
    assert.equal(whole.model, model);
    assert.equal(whole.store, false);
    assert.ok(Number.isInteger(whole.created_at) && whole.created_at > 1_600_000_000);
    assert.deepEqual(
      whole.tools.map((t) => t.name),
      calls.map((c) => c.name),
    );
    assert.deepEqual(comparable(whole).output, expectedOutput);
    assert.deepEqual(
      whole.output.map((item) => item.id.split('_')[0]),
      ['rs', 'msg', 'fc', 'fc'],
    );
    assert.equal(new Set(whole.output.map((item) => item.id)).size, whole.output.length);
    assert.equal(whole.output_text, text);
    assert.deepEqual(whole.usage, expectedUsage);
  });

  test('responses.stream assembles to the whole answer of the same request', async () => {
    const whole = await openai.responses.create(params);
    const stream = openai.responses.stream(params);
    const events = [];
    // The library fills the added items in place as deltas arrive, so keep copies as they came.
    stream.on('event', (event) => events.push(structuredClone(event)));
    const streamed = await stream.finalResponse();

    assert.deepEqual(comparable(streamed), comparable(whole));
    assert.deepEqual(
      streamed.output
        .filter((item) => item.type === 'function_call')
        .map((item) => [item.call_id, item.name, JSON.parse(item.arguments)]),
      calls.map((c) => [c.id, c.name, c.input]),
    );

    // Ids are generated per request: within one answer they agree everywhere.
    assert.notEqual(streamed.id, whole.id);
    assert.deepEqual(
      events.map((e) => e.sequence_number),
      events.map((_, k) => k),
    );
    for (const e of events.filter((e) => e.response)) assert.equal(e.response.id, streamed.id);
    const added = events.filter((e) => e.type === 'response.output_item.added');
    const done = events.filter((e) => e.type === 'response.output_item.done');
    assert.deepEqual(
      added.map((e) => [e.output_index, e.item.id]),
      streamed.output.map((item, k) => [k, item.id]),
    );
    assert.deepEqual(
      done.map((e) => e.item),
      streamed.output.map(asSent),
    );
    for (const e of events.filter((e) => 'item_id' in e)) {
      assert.equal(e.item_id, streamed.output[e.output_index].id, e.type);
    }

    // The events of each item kind, in the official order.
    assert.deepEqual(
      events.map((e) => e.type),
      [
        'response.created',
        'response.in_progress',
        'response.output_item.added',
        'response.reasoning_summary_part.added',
        'response.reasoning_summary_text.delta',
        'response.reasoning_summary_text.done',
        'response.reasoning_summary_part.done',
        'response.output_item.done',
        'response.output_item.added',
        'response.content_part.added',
        ...text.split(' ').map(() => 'response.output_text.delta'),
        'response.output_text.done',
        'response.content_part.done',
        'response.output_item.done',
        ...calls.flatMap(() => [
          'response.output_item.added',
          'response.function_call_arguments.delta',
          'response.function_call_arguments.delta',
          'response.function_call_arguments.done',
          'response.output_item.done',
        ]),
        'response.completed',
      ],
    );
    assert.equal(events[0].response.status, 'in_progress');
    assert.deepEqual(events[0].response.output, []);
    calls.forEach((c, k) => {
      const index = k + 2;
      const fragments = events.filter(
        (e) => e.type === 'response.function_call_arguments.delta' && e.output_index === index,
      );
      assert.deepEqual(JSON.parse(fragments.map((e) => e.delta).join('')), c.input);
      assert.deepEqual(added[index].item, {
        id: streamed.output[index].id,
        type: 'function_call',
        status: 'in_progress',
        arguments: '',
        call_id: c.id,
        name: c.name,
      });
    });
  });

  test('a tool loop: function_call_output items go back up and the answer names them', async () => {
    const first = await openai.responses.stream(params).finalResponse();
    const input = [
      { role: 'user', content: prompt },
      // The answer's items as they came, library additions included, as agents send them back.
      ...first.output,
      { type: 'function_call_output', call_id: calls[0].id, output: calls[0].result },
      {
        type: 'function_call_output',
        call_id: calls[1].id,
        output: [{ type: 'input_text', text: calls[1].result }],
      },
    ];
    const whole = await openai.responses.create({ ...params, input });
    assert.equal(whole.status, 'completed');
    assert.equal(whole.output_text, echoedResults);
    assert.deepEqual(
      whole.output.map((item) => item.type),
      ['message'],
    );
    const streamed = await openai.responses.stream({ ...params, input }).finalResponse();
    assert.deepEqual(comparable(streamed), comparable(whole));
  });

  test('a stream broken upstream ends with response.failed and the items done so far', async () => {
    // Upstream events: message_start, the thinking block (start, delta, stop), the text block's
    // start and first delta; then the connection drops.
    const stream = await openai.responses.create({
      model,
      input: scripted(`thinking=${thinking} cut=6`, 'one two three four'),
      stream: true,
    });
    const events = [];
    for await (const event of stream) events.push(event);
    await healAllAccounts();

    const failed = events.at(-1);
    assert.equal(failed.type, 'response.failed');
    assert.equal(events.filter((e) => e.type.startsWith('response.failed')).length, 1);
    assert.ok(!events.some((e) => e.type === 'response.completed'));
    assert.equal(failed.response.status, 'failed');
    assert.equal(failed.response.error.code, 'server_error');
    assert.ok(failed.response.error.message.length > 0);
    // The reasoning item was done; the message cut half-way is not reported as an item.
    assert.deepEqual(
      failed.response.output.map((item) => item.type),
      ['reasoning'],
    );
    assert.equal(
      events
        .filter((e) => e.type === 'response.output_text.delta')
        .map((e) => e.delta)
        .join(''),
      'one ',
    );
    assert.equal(failed.response.id, events[0].response.id);
  });

  test('a whole answer that breaks upstream is an APIError of this dialect', async () => {
    await assert.rejects(
      openai.responses.create({ model, input: scripted('cut=1', 'one two') }),
      (error) => {
        assert.ok(error instanceof OpenAI.APIError, String(error));
        assert.equal(error.status, 502);
        assert.equal(error.error.type, 'api_error');
        assert.equal(error.error.param, null);
        assert.ok(error.error.message.length > 0);
        return true;
      },
    );
    await healAllAccounts();
  });

  test('previous_response_id and conversation are refused as BadRequestError', async () => {
    for (const extra of [{ previous_response_id: 'resp_earlier' }, { conversation: 'conv_1' }]) {
      await assert.rejects(
        openai.responses.create({ model, input: 'and then?', ...extra }),
        (error) => {
          assert.ok(error instanceof OpenAI.BadRequestError, String(error));
          assert.equal(error.status, 400);
          assert.equal(error.error.type, 'invalid_request_error');
          assert.match(error.message, /stores no responses.*send the whole conversation in input/);
          return true;
        },
        JSON.stringify(extra),
      );
    }
  });

  test('responses.inputTokens.count counts the converted request', async () => {
    const counted = await openai.responses.inputTokens.count({ model, tools, input: prompt });
    assert.equal(counted.object, 'response.input_tokens');
    assert.ok(Number.isInteger(counted.input_tokens) && counted.input_tokens > 0);
    const more = await openai.responses.inputTokens.count({
      model,
      tools,
      input: prompt,
      instructions: 'Answer in French. '.repeat(50),
    });
    assert.ok(more.input_tokens > counted.input_tokens);
  });
});

// The Agents SDK's default model class speaks the Responses API through the client it is given.
describe('Agents SDK', () => {
  setTracingDisabled(true);
  setOpenAIAPI('responses');
  setDefaultOpenAIClient(openaiClient());

  // The first turn carries the script: a call of get_weather. The second turn carries only the
  // tool's result, which the fake upstream echoes as the final text.
  const callID = 'w1';
  const getWeather = agentTool({
    name: 'get_weather',
    description: 'The weather of a city',
    parameters: z.object({ city: z.string() }),
    execute: async ({ city }) => `18 C and sunny in ${city}`,
  });
  const agent = new Agent({
    name: 'Forecaster',
    instructions: 'Answer with the weather.',
    model,
    tools: [getWeather],
  });
  const question = scripted(
    `tool=get_weather toolid=${callID} input=${JSON.stringify({ city: 'Paris' })}`,
    'Looking it up.',
  );

  for (const stream of [false, true]) {
    test(`an agent with a function tool runs to its final output (stream: ${stream})`, async () => {
      const result = await run(agent, question, { stream });
      if (stream) {
        for await (const _ of result.toStream()) {
          // Drained so the run goes on.
        }
        await result.completed;
        assert.equal(result.error, null);
      }
      assert.equal(result.finalOutput, `${callID}: 18 C and sunny in Paris`);
      const made = result.newItems
        .filter((item) => item.type === 'tool_call_item')
        .map(({ rawItem }) => [rawItem.callId, rawItem.name, JSON.parse(rawItem.arguments)]);
      assert.deepEqual(made, [[callID, 'get_weather', { city: 'Paris' }]]);
      assert.equal(result.rawResponses.length, 2);
    });
  }
});

// The AI SDK's default OpenAI provider speaks the Responses API; the fetch it is given records the
// paths it calls.
describe('AI SDK: default OpenAI provider', () => {
  function provider() {
    const paths = [];
    const fetchAndRecord = (url, init) => {
      paths.push(new URL(url).pathname);
      return fetch(url, init);
    };
    const languageModel = createOpenAI({
      baseURL: `${gatewayURL}/v1`,
      apiKey,
      fetch: fetchAndRecord,
    })(model);
    return { languageModel, paths };
  }
  const sdkTools = {
    get_weather: tool({
      description: 'Weather of a city',
      inputSchema: z.object({ city: z.string() }),
      execute: async () => calls[0].result,
    }),
    get_time: tool({
      description: 'Time of a zone',
      inputSchema: z.object({ tz: z.string() }),
      execute: async () => calls[1].result,
    }),
  };

  // The two steps: the scripted calls and their results, then the echo of the results.
  async function checkSteps(result, paths) {
    assert.deepEqual(paths, ['/v1/responses', '/v1/responses']);
    const steps = await result.steps;
    assert.equal(steps.length, 2);
    const [first, second] = steps;
    assert.equal(first.text, text);
    assert.equal(first.reasoningText, thinking);
    assert.equal(first.finishReason, 'tool-calls');
    assert.deepEqual(
      first.toolCalls.map((c) => [c.toolCallId, c.toolName, c.input]),
      calls.map((c) => [c.id, c.name, c.input]),
    );
    assert.deepEqual(
      first.toolResults.map((r) => [r.toolCallId, r.output]),
      calls.map((c) => [c.id, c.result]),
    );
    assert.deepEqual(
      [first.usage.inputTokens, first.usage.outputTokens, first.usage.totalTokens],
      [usage.input, usage.output, usage.input + usage.output],
    );
    assert.equal(second.text, echoedResults);
    assert.equal(second.finishReason, 'stop');
    assert.equal(await result.text, echoedResults);
  }

  const options = { tools: sdkTools, prompt, stopWhen: stepCountIs(2), maxRetries: 0 };

  test('generateText runs the tool and sends its result back', async () => {
    const { languageModel, paths } = provider();
    const result = await generateText({ ...options, model: languageModel });
    await checkSteps(result, paths);
  });

  test('streamText runs the tool and sends its result back', async () => {
    const { languageModel, paths } = provider();
    const result = streamText({ ...options, model: languageModel, onError: () => {} });
    const errors = [];
    for await (const part of result.fullStream) {
      if (part.type === 'error') errors.push(part.error);
    }
    assert.deepEqual(errors, [], String(errors[0]));
    await checkSteps(result, paths);
  });
});

// Agents name their conversation in the body and often open a new connection per request: without
// X-Session-ID the session comes from that name, so the conversation stays on one account.
describe('conversation affinity from the body', () => {
  // One request on a connection of its own.
  function postOnce(path, body, headers = {}) {
    return new Promise((resolve, reject) => {
      const request = http.request(
        `${gatewayURL}${path}`,
        {
          method: 'POST',
          agent: false,
          headers: { 'x-api-key': apiKey, 'content-type': 'application/json', ...headers },
        },
        (response) => {
          response.resume();
          response.on('end', () => resolve(response.statusCode));
          response.on('error', reject);
        },
      );
      request.on('error', reject);
      request.end(JSON.stringify(body));
    });
  }

  // The accounts holding a session of this id, with its request count.
  async function holders(sessionID) {
    const { accounts } = await poolStatus();
    const found = [];
    for (const { id } of accounts) {
      const history = await admin('GET', `/pool/accounts/${encodeURIComponent(id)}/history`);
      for (const s of history.sessions) {
        if (s.session_id === sessionID) found.push([id, s.request_count]);
      }
    }
    return found;
  }

  const tag = `${process.pid}-${Date.now()}`;
  const long = `conv-${tag}-`.padEnd(200, 'x');
  const longHeader = `header-${tag}-`.padEnd(300, 'y');
  const sha = (text) => createHash('sha256').update(text).digest('base64');
  const cases = [
    {
      name: 'responses: prompt_cache_key',
      path: '/v1/responses',
      body: { model, input: 'hello', prompt_cache_key: `conv-r-${tag}` },
      session: `prompt_cache_key:conv-r-${tag}`,
    },
    {
      name: 'chat completions: prompt_cache_key',
      path: '/v1/chat/completions',
      body: {
        model,
        messages: [{ role: 'user', content: 'hello' }],
        prompt_cache_key: `conv-c-${tag}`,
      },
      session: `prompt_cache_key:conv-c-${tag}`,
    },
    {
      name: 'messages: metadata.user_id',
      path: '/v1/messages',
      body: {
        model: 'claude-sonnet-4',
        max_tokens: 64,
        messages: [{ role: 'user', content: 'hello' }],
        metadata: { user_id: `user-${tag}` },
      },
      session: `metadata.user_id:user-${tag}`,
    },
    {
      name: 'a key longer than 128 bytes goes by its hash',
      path: '/v1/responses',
      body: { model, input: 'hello', prompt_cache_key: long },
      session: `prompt_cache_key:sha256:${sha(long)}`,
    },
    {
      name: 'an X-Session-ID longer than 128 bytes goes by its hash',
      path: '/v1/responses',
      body: { model, input: 'hello' },
      headers: { 'x-session-id': longHeader },
      session: `sha256:${sha(longHeader)}`,
    },
    {
      name: 'X-Session-ID wins over the body',
      path: '/v1/responses',
      body: { model, input: 'hello', prompt_cache_key: `conv-h-${tag}` },
      headers: { 'x-session-id': `header-${tag}` },
      session: `header-${tag}`,
    },
  ];

  test('each conversation is one session on one account, whatever the connection', async () => {
    for (const c of cases) {
      for (let k = 0; k < 3; k++) {
        assert.equal(await postOnce(c.path, c.body, c.headers), 200, c.name);
      }
      const found = await holders(c.session);
      assert.deepEqual(
        found.map(([, count]) => count),
        [3],
        `${c.name}: ${JSON.stringify(found)}`,
      );
    }
    assert.deepEqual(await holders(`prompt_cache_key:conv-h-${tag}`), []);
  });
});
