// Plain fetch against the gateway, for checks on the exact bytes that the libraries hide.
import { apiKey, gatewayURL } from './env.mjs';

export const routes = {
  anthropic: '/v1/messages',
  openai: '/v1/chat/completions',
};

export function chatBody(dialect, text, { stream = false } = {}) {
  const body = {
    model: dialect === 'anthropic' ? 'claude-sonnet-4' : 'gpt-4o',
    messages: [{ role: 'user', content: text }],
    stream,
  };
  if (dialect === 'anthropic') body.max_tokens = 256;
  return body;
}

export function post(dialect, body, { signal } = {}) {
  return fetch(gatewayURL + routes[dialect], {
    method: 'POST',
    headers: { 'x-api-key': apiKey, 'content-type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

// Server-sent events of a whole body: [{event, data}] in order; data stays text. Comment lines
// (keep-alives) are skipped, as clients do.
export function parseEvents(text) {
  const events = [];
  for (const block of text.split('\n\n')) {
    const lines = block.split('\n').filter((line) => line !== '' && !line.startsWith(':'));
    if (lines.length === 0) continue;
    const event = { event: null, data: null };
    for (const line of lines) {
      if (line.startsWith('event: ')) event.event = line.slice(7);
      else if (line.startsWith('data: ')) event.data = line.slice(6);
      else throw new Error(`unexpected line in stream: ${JSON.stringify(line)}`);
    }
    events.push(event);
  }
  return events;
}

// The reply text that a stream of either dialect carries.
export function streamedText(dialect, events) {
  const parts = [];
  for (const { data } of events) {
    if (data === '[DONE]') continue;
    const value = JSON.parse(data);
    if (dialect === 'anthropic') {
      if (value.type === 'content_block_delta') parts.push(value.delta.text ?? '');
    } else if (value.choices) {
      parts.push(value.choices[0]?.delta?.content ?? '');
    }
  }
  return parts.join('');
}
