// The MCP conformance suite run against the real agent's streamable HTTP
// path. Scenarios listed in conformance-baseline.yml are expected to fail
// (each with its reason there); the suite itself fails the run when any other
// scenario fails or when a listed one passes, so the list stays honest.
//
// usage: node conformance_test.mjs QUARVEL_ZFS_BINARY
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Agent, TOKEN } from './agent.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2];
if (!binary) {
  console.error('usage: node conformance_test.mjs QUARVEL_ZFS_BINARY');
  process.exit(2);
}

const agent = await Agent.start(binary);
const out = mkdtempSync(join(tmpdir(), 'quarvel-zfs-conformance-'));
let status = 1;
try {
  const cli = join(here, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
  const args = ['--import', join(here, 'auth-preload.mjs'), cli, 'server',
    '--url', `${agent.base}/mcp`,
    '--expected-failures', join(here, 'conformance-baseline.yml'),
    '--suite', 'all', '--output-dir', out, ...process.argv.slice(3)];
  const child = spawn(process.execPath, args, {
    cwd: out,
    stdio: 'inherit',
    env: { ...process.env, QV_CONFORMANCE_ORIGIN: agent.base, QV_CONFORMANCE_TOKEN: TOKEN },
  });
  status = await new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0))));
  if (agent.proc.exitCode !== null || agent.proc.signalCode !== null) {
    console.error(`the agent ended during the run:\n${agent.log}`);
    status = 1;
  }
} finally {
  await agent.stop();
  rmSync(out, { recursive: true, force: true });
}
console.log(status === 0 ? 'conformance: as expected' : `conformance: FAILED (status ${status})`);
process.exit(status);
