// A managed key through the official client libraries: its limits and its allowed models reach
// them as their own rate-limit and permission errors, and a revoked key as an authentication one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { admin, anthropicClient, openaiClient } from './lib/env.mjs';

const hi = [{ role: 'user', content: 'hi' }];

// The libraries hand the answer's headers over as a Headers object or a plain one.
function retryAfter(error) {
  const h = error.headers;
  return Number(typeof h?.get === 'function' ? h.get('retry-after') : h?.['retry-after']);
}

test('a managed key is limited, kept to its models and revoked', async () => {
  const made = await admin('POST', '/keys', {
    name: `e2e-${process.pid}`,
    models: ['claude-*'],
    limits: { requests_per_minute: 1 },
  });
  const anthropic = anthropicClient({ apiKey: made.key });
  const openai = openaiClient({ apiKey: made.key });
  try {
    const message = await anthropic.messages.create({
      model: 'claude-sonnet-4',
      max_tokens: 32,
      messages: hi,
    });
    assert.equal(message.type, 'message');

    await assert.rejects(
      anthropic.messages.create({ model: 'claude-sonnet-4', max_tokens: 32, messages: hi }),
      (error) => {
        assert.ok(error instanceof Anthropic.RateLimitError, String(error));
        const after = retryAfter(error);
        assert.ok(after >= 1 && after <= 60, `Retry-After ${after}`);
        return true;
      },
    );
    await assert.rejects(
      openai.chat.completions.create({ model: 'claude-sonnet-4', messages: hi }),
      (error) => {
        assert.ok(error instanceof OpenAI.RateLimitError, String(error));
        assert.ok(retryAfter(error) >= 1);
        return true;
      },
    );
    await assert.rejects(
      anthropic.messages.create({ model: 'gpt-4o', max_tokens: 32, messages: hi }),
      (error) => error instanceof Anthropic.PermissionDeniedError,
    );
    await assert.rejects(
      openai.chat.completions.create({ model: 'gpt-4o', messages: hi }),
      (error) => error instanceof OpenAI.PermissionDeniedError,
    );
  } finally {
    await admin('DELETE', `/keys/${made.id}`);
  }
  await assert.rejects(
    anthropic.messages.create({ model: 'claude-sonnet-4', max_tokens: 32, messages: hi }),
    (error) => error instanceof Anthropic.AuthenticationError,
  );
});
