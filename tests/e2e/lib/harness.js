// Starts the real backend in a temporary data folder and a headless chromium beside it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { recordVisitedPages, checkVisitedPages } from './accessibility.js';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..');
const buildDir = path.resolve(root, process.env.BUILD_DIR || 'build');
export const artifactsDir = path.join(root, 'tests', 'e2e', 'artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHealth(base, child, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`backend exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${base}/health`);
      if (res.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('backend did not answer /health in time');
}

// The backends running now: their pages are the ones checked with axe-core (a peer's or
// a test's own foreign page is not ours to check).
const backendOrigins = new Set();

// `port`: a port chosen beforehand (a peer must know the backend's address first).
export async function startBackend(env = {}, { port: chosenPort } = {}) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'zelmo-e2e-'));
  const port = chosenPort ?? (await freePort());
  const child = spawn(path.join(buildDir, 'backend', 'zelmo_backend'), ['--port', String(port)], {
    env: { ...process.env, ZELMO_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForHealth(base, child);
  backendOrigins.add(base);
  return {
    base,
    dataDir,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      backendOrigins.delete(base);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// `locale` (de-CH, en-US, ...) sets the browser's language, which number inputs follow.
// `viewport`: the window's size (default 1280×800).
export async function launchBrowser({ locale, viewport = { width: 1280, height: 800 } } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'zelmo-chromium-'));
  mkdirSync(artifactsDir, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport,
    ...(locale ? { locale } : {}),
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...(locale ? [`--lang=${locale}`] : []),
    ],
  });
  // Every page the test's tabs show is checked with axe-core when the browser closes
  // (lib/accessibility.js), so close it before stopping the backend.
  const visited = recordVisitedPages(context);
  return {
    context,
    // Violations fail the running test once it has ended, so its own clean-up (stopping
    // the backend and peers after this call) still runs.
    async close() {
      let failure = null;
      try {
        await checkVisitedPages(context, visited, (address) => backendOrigins.has(new URL(address).origin));
      } catch (error) {
        failure = error;
      } finally {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      }
      if (failure) after(() => { throw failure; });
    },
  };
}
