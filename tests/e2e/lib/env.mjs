// Where run.sh started the servers, clients of both libraries pointed at the gateway, and small
// helpers over the gateway's pool administration.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through tests/e2e/run.sh`);
  return value;
}

export const gatewayURL = required('GATEWAY_URL');
export const fakeURL = required('FAKE_URL');
export const apiKey = required('GATEWAY_API_KEY');

// Retries would hide the status under test and slow the run down.
export function anthropicClient(options = {}) {
  return new Anthropic({ baseURL: gatewayURL, apiKey, maxRetries: 0, timeout: 60_000, ...options });
}

export function openaiClient(options = {}) {
  return new OpenAI({
    baseURL: `${gatewayURL}/v1`,
    apiKey,
    maxRetries: 0,
    timeout: 60_000,
    ...options,
  });
}

// A user message whose first line scripts the fake upstream and whose rest is the reply.
export function scripted(directives, reply) {
  return `script: ${directives}\n${reply}`;
}

export async function admin(method, path, body) {
  const response = await fetch(gatewayURL + path, {
    method,
    headers: { 'x-api-key': apiKey, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return JSON.parse(text);
}

export async function poolStatus() {
  return admin('GET', '/pool/status');
}

// Streams whose client left are still read upstream to their end, so give them a moment.
export async function waitForIdlePool(timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let status = await poolStatus();
  while (status.global_inflight !== 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    status = await poolStatus();
  }
  return status;
}

// Locks every account for the length of fn, so every lease is refused.
export async function withAllAccountsLocked(fn) {
  const { accounts } = await poolStatus();
  const ids = accounts.map((a) => a.id);
  for (const id of ids) await admin('POST', `/pool/accounts/${encodeURIComponent(id)}/lock`);
  try {
    return await fn();
  } finally {
    for (const id of ids) await admin('POST', `/pool/accounts/${encodeURIComponent(id)}/unlock`);
  }
}

// Scripted upstream failures count against the accounts' health and cool them down; unlocking an
// account clears that, so the next test starts from healthy accounts.
export async function healAllAccounts() {
  const { accounts } = await poolStatus();
  for (const { id } of accounts) {
    await admin('POST', `/pool/accounts/${encodeURIComponent(id)}/unlock`);
  }
}

// The texts of the pool's capacity errors.
export const capacityMessages = [
  'gateway at capacity, please retry',
  'account at capacity, please retry',
  'no available accounts',
];

// A chat completions stream that the reader ends with an error ends with an error chunk, not with
// the end marker, so clients never take a truncated answer for a whole one.
export const openaiStreamErrorTodo = false;
