// Starts the real quarvel-zfs binary on a free loopback port with a token and
// a throw-away audit trail, for the tests that drive it with MCP clients
// written elsewhere.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const TOKEN = 'mcp-clients-token-0123456789abcdef';

export class Agent {
  static async start(binary) {
    const a = new Agent();
    a.dir = mkdtempSync(join(tmpdir(), 'quarvel-zfs-mcp-clients-'));
    a.audit = join(a.dir, 'audit', 'audit.jsonl');
    const cfgPath = join(a.dir, 'agent.json');
    // Port 0: the agent binds a free port and names it in its start-up log,
    // so no other process can take the port between choosing and binding.
    writeFileSync(cfgPath, JSON.stringify({
      mcp: { listen: '127.0.0.1:0', streamPath: '/mcp', auditTrail: a.audit },
    }));
    const env = Object.fromEntries(
      Object.entries(process.env).filter(([k]) => !k.startsWith('QUARVEL_')));
    env.QUARVEL_AGENT_TOKEN = TOKEN;
    a.proc = spawn(binary, ['-config', cfgPath], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    a.log = '';
    a.exited = new Promise((resolve) => a.proc.on('exit', (code, signal) => resolve({ code, signal })));
    const addr = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`agent did not listen within 20 s:\n${a.log}`)), 20000);
      a.proc.stderr.setEncoding('utf8');
      a.proc.stderr.on('data', (chunk) => {
        a.log += chunk;
        const m = /mcp: listening on (\S+) \[http\]/.exec(a.log);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      a.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`agent exited (${code ?? signal}) before listening:\n${a.log}`));
      });
    }).catch((err) => {
      a.stop();
      throw err;
    });
    a.base = `http://${addr}`;
    return a;
  }

  // Ends the agent with SIGTERM (SIGKILL after 10 s) and removes its files.
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
