// The real agent driven by the official MCP TypeScript SDK client, over the
// streamable HTTP transport and over the legacy SSE transport.
//
// usage: node sdk_clients_test.mjs QUARVEL_ZFS_BINARY
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Agent, TOKEN } from './agent.mjs';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node sdk_clients_test.mjs QUARVEL_ZFS_BINARY');
  process.exit(2);
}

const AUTH = { Authorization: `Bearer ${TOKEN}` };
const HAS_ZFS = existsSync('/dev/zfs');
// The tool calls each transport makes; the audit trail must hold one record
// for each, in this order.
const CALLS = ['agent.ping', 'agent.identity', 'volume.preflight', 'pool.list'];

let agent;
before(async () => { agent = await Agent.start(binary); });
after(async () => { await agent?.stop(); });

// Resolves p, or fails naming what did not finish within ms.
function within(ms, what, p) {
  let timer;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); }),
  ]);
}

function jsonText(result) {
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

// The calls every transport makes once connected, with the answers a machine
// without ZFS gives.
async function exercise(client) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.equal(tools.length, 20, names.join(' '));
  for (const name of [...CALLS, 'agent.health', 'agent.heartbeat', 'agent.register', 'volume.list']) {
    assert.ok(names.includes(name), `tools/list lacks ${name}`);
  }

  const ping = await client.callTool({ name: 'agent.ping' });
  assert.ok(!ping.isError, JSON.stringify(ping));

  const ident = await client.callTool({ name: 'agent.identity' });
  assert.ok(!ident.isError, JSON.stringify(ident));
  assert.equal(jsonText(ident).service, 'zfs');

  const pf = await client.callTool({ name: 'volume.preflight', arguments: { action: 'delete', id: 'tank/a' } });
  assert.ok(!pf.isError, JSON.stringify(pf));
  assert.deepEqual(Object.keys(jsonText(pf)), ['agent', 'preflight']);

  // A tool failure is a result with isError, not a JSON-RPC error: the SDK
  // resolves it rather than throwing.
  const pools = await client.callTool({ name: 'pool.list' });
  if (!HAS_ZFS) {
    assert.equal(pools.isError, true, JSON.stringify(pools));
    assert.deepEqual(jsonText(pools), { error: 'zfs: list pools failed (rc=-1)' });
  }
}

test('streamable HTTP: connect, tools, session removed by DELETE', async () => {
  // Every POST that carries a notification or a response: the agent answers
  // it 202 with no body, which must still be a complete HTTP message, or a
  // client on a kept-alive connection waits for a body that never comes.
  const bodiless = [];
  const recordingFetch = async (url, init) => {
    const res = await fetch(url, init);
    if (init?.method !== 'POST' || typeof init.body !== 'string') return res;
    const msg = JSON.parse(init.body);
    if (msg.id !== undefined) return res;
    // Read the whole answer here, so a body that never ends fails the test
    // instead of hanging the client.
    const body = await within(2000, `${msg.method}: body of the ${res.status} answer`, res.text());
    bodiless.push({ method: msg.method, status: res.status, length: res.headers.get('content-length'), body });
    return new Response(body === '' ? null : body, { status: res.status, headers: res.headers });
  };
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', agent.base), {
    requestInit: { headers: AUTH }, fetch: recordingFetch,
  });
  const client = new Client({ name: 'quarvel-mcp-clients', version: '1.0.0' });
  await within(10000, 'connect', client.connect(transport));
  assert.ok(transport.sessionId, 'no Mcp-Session-Id from initialize');
  assert.equal(client.getServerVersion()?.version, '0.2.20261001.1');
  assert.ok(client.getServerCapabilities()?.tools, 'server announces no tools capability');

  assert.deepEqual(bodiless, [
    { method: 'notifications/initialized', status: 202, length: '0', body: '' },
  ]);

  await exercise(client);

  const session = transport.sessionId;
  await within(10000, 'DELETE', transport.terminateSession());
  await client.close();

  // The session is gone: a request naming it is refused as unknown.
  const res404 = await fetch(new URL('/mcp', agent.base), {
    method: 'POST',
    headers: {
      ...AUTH, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
      'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-06-18',
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(res404.status, 404, await res404.text());
});

test('legacy SSE: connect, tools, close', async () => {
  const transport = new SSEClientTransport(new URL('/mcp/sse', agent.base), { requestInit: { headers: AUTH } });
  const client = new Client({ name: 'quarvel-mcp-clients-sse', version: '1.0.0' });
  await within(10000, 'connect', client.connect(transport));
  assert.equal(client.getServerVersion()?.version, '0.2.20261001.1');
  await exercise(client);
  await client.close();
});

test('audit trail: one record per tool call, unbroken hash chain', async () => {
  const want = [...CALLS, ...CALLS];
  let lines = [];
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    lines = readFileSync(agent.audit, 'utf8').split('\n').filter((l) => l !== '');
    if (lines.length >= want.length) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const records = lines.map((l) => JSON.parse(l));
  assert.deepEqual(records.map((r) => r.action), want);

  // Each record hashes the hash before it followed by its own JSON text
  // without "entryHash"; the stored line is that text with "entryHash" added
  // after "prevEntryHash", so removing that member gives the hashed text back.
  let prev = '';
  lines.forEach((line, i) => {
    const rec = records[i];
    assert.equal(rec.prevEntryHash ?? '', prev, `record ${i}: prevEntryHash breaks the chain`);
    assert.match(rec.entryHash, /^[0-9a-f]{64}$/);
    const member = `,"entryHash":"${rec.entryHash}"`;
    assert.equal(line.split(member).length, 2, `record ${i}: entryHash member not found once`);
    const hashed = line.replace(member, '');
    assert.equal(createHash('sha256').update(prev + hashed).digest('hex'), rec.entryHash,
      `record ${i}: entryHash does not match its text`);
    prev = rec.entryHash;
  });
});
