// The faucet page (web/) in headless Chromium against the real service with
// a fake wallet. Screenshots of every state go to $QUENBY_SCREENSHOTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const webDir = path.join(repo, "web");
const fakeWallet = path.join(repo, "tests/integration/fake_wallet.sh");
const quenby = process.env.QUENBY_BINARY;
const chromiumPath = process.env.CHROMIUM;
const shotsDir = process.env.QUENBY_SCREENSHOTS ?? path.join(os.tmpdir(), "quenby-browser-screenshots");

const SENT = "Grin sent via TOR ツ";
const LIMITED = "You can only request 1ツ every 24 hours";
const INVALID = "Invalid: Must start with 'grin1' and be a valid 62 character address";
const UNREACHABLE = /^Could not reach the faucet service\. .*Open https:\/\/127\.0\.0\.1:\d+\/ once to accept its certificate/;
const ADDRESS = "grin1" + "qpzry9x8gf2tvdw0s3jn54khce6mua7lqpzry9x8gf2tvdw0s3jn54khc";
const SLATEPACK =
  "BEGINSLATEPACK. 4H1qx1wHe668tFW yC2gfL8PPd8kSgv pcXQhyRkHbyKHZg GN75o7uWoT3dkib " +
  "R2tj1fFGN2FoRLY GWmtgsneoXf7N4D uVWuyZSamPhfF1u AHRaYWvhF7jQvKx wNJAc7qmVm9JVcm " +
  "NJLEw4k5BU7jY6S eb. ENDSLATEPACK.";
const CHROMIUM_FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let tmp;
let cert;
let key;
let browser;
const cleanups = [];

before(async () => {
  assert.ok(quenby, "QUENBY_BINARY names the service binary");
  assert.ok(chromiumPath, "CHROMIUM names the chromium binary");
  fs.mkdirSync(shotsDir, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quenby-browser-"));
  cert = path.join(tmp, "cert.pem");
  key = path.join(tmp, "key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
    "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await browser?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

async function freePort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// Serves web/ as its operator would deploy it: config.js names the service,
// and the page's CSP connect-src is changed to match.
async function startPage(settings) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, "http://x").pathname.replace(/^\/$/, "/index.html").slice(1);
    let body;
    if (name === "config.js") {
      body = `export const config = Object.freeze(${JSON.stringify({ serviceUrl: settings.serviceUrl, demo: settings.demo ?? false })});\n`;
    } else if (/^[a-z]+\.[a-z]+$/.test(name) && fs.existsSync(path.join(webDir, name))) {
      body = fs.readFileSync(path.join(webDir, name), "utf8");
      if (name === "index.html") body = body.replace("connect-src https://localhost:3031", `connect-src ${settings.serviceUrl}`);
    } else {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[path.extname(name)], "cache-control": "no-store" });
    response.end(body);
  });
  const port = await listen(server);
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return { origin: `http://127.0.0.1:${port}`, settings };
}

// The real service with the fake wallet; `wallet` holds the fake wallet's
// files (stdout, stderr, sleep).
async function startService({ allowedOrigin, wallet = {} }) {
  const dir = fs.mkdtempSync(path.join(tmp, "service-"));
  const walletDir = path.join(dir, "wallet");
  fs.mkdirSync(walletDir);
  for (const [file, text] of Object.entries(wallet)) fs.writeFileSync(path.join(walletDir, file), text);
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("QUENBY_")));
  Object.assign(env, {
    QUENBY_ALLOWED_ORIGIN: allowedOrigin,
    QUENBY_WALLET_PASSPHRASE: "browser test",
    QUENBY_LISTEN_ADDR: `127.0.0.1:${port}`,
    QUENBY_TLS_CERT: cert,
    QUENBY_TLS_KEY: key,
    QUENBY_WALLET_PROGRAM: fakeWallet,
    FAKE_WALLET_DIR: walletDir,
  });
  const child = spawn(quenby, [], { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  let running = true;
  exited.then(() => (running = false));
  const stop = async () => {
    if (running) child.kill("SIGKILL");
    await exited;
  };
  cleanups.push(stop);
  for (let attempt = 0; ; attempt++) {
    if (!running) throw new Error(`the service exited at start:\n${output}`);
    if (await canConnect(port)) break;
    if (attempt === 200) throw new Error(`the service did not listen on ${port}:\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    url: `https://127.0.0.1:${port}`,
    stop,
    walletRuns: () => (fs.existsSync(path.join(walletDir, "runs")) ? fs.readFileSync(path.join(walletDir, "runs"), "utf8").length / 2 : 0),
    walletArgs: () => fs.readFileSync(path.join(walletDir, "args"), "utf8"),
  };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => socket.destroy() && resolve(true));
    socket.once("error", () => resolve(false));
  });
}

// One browser context per test; page errors and CSP violations fail it.
async function openPage(t, page_) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    permissions: ["clipboard-read", "clipboard-write"],
    viewport: { width: 1280, height: 800 },
  });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content.Security.Policy/i.test(message.text())) problems.push(`CSP: ${message.text()}`);
  });
  t.after(() => assert.deepEqual(problems, []));
  await page.goto(`${page_.origin}/`);
  return page;
}

async function send(page, address) {
  await page.fill("#address", address);
  await page.click("#send");
  return reply(page);
}

// Waits for the answer to the request under way and returns the result text.
async function reply(page) {
  await page.waitForFunction(() => {
    const result = document.getElementById("result");
    return !document.getElementById("send").disabled && result.className !== "pending" && result.textContent !== "";
  });
  return page.textContent("#result");
}

async function shoot(page, name) {
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await page.screenshot({ path: path.join(shotsDir, `${name}-${colorScheme}-${width}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 800 });
}

test("the shipped page names the same service in its CSP and its config", async () => {
  const html = fs.readFileSync(path.join(webDir, "index.html"), "utf8");
  const csp = html.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)?.[1];
  assert.ok(csp, "index.html carries a CSP");
  assert.match(csp, /(^|; )default-src 'self'(;|$)/);
  const { config } = await import(path.join(webDir, "config.js"));
  assert.equal(config.demo, false);
  assert.equal(csp.match(/connect-src ([^;]*)/)?.[1], new URL(config.serviceUrl).origin);
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//, "no resource from elsewhere");
});

test("a valid address is served once, then refused for 24 hours; an invalid one gets the service's words", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({});
  const service = await startService({ allowedOrigin: page_.origin, wallet: { sleep: "1" } });
  page_.settings.serviceUrl = service.url;
  const page = await openPage(t, page_);
  assert.equal(await page.isVisible("#demo-banner"), false);
  assert.equal(await page.getAttribute("#address", "aria-describedby"), "address-hint");
  assert.equal(await page.textContent("label[for=address]"), "Your Grin address");
  await shoot(page, "start");

  await page.fill("#address", "grin1qpzry");
  assert.equal(await page.textContent("#address-hint"), "Too short: 10 of at least 62 characters.");
  await shoot(page, "hint");

  // Enter submits; the button stays disabled until the reply is in.
  await page.fill("#address", ADDRESS);
  assert.equal(await page.textContent("#address-hint"), "Looks like a Grin address.");
  await page.press("#address", "Enter");
  assert.equal(await page.isDisabled("#send"), true);
  assert.equal(await page.textContent("#result"), "Sending…");
  assert.equal(await reply(page), SENT);
  assert.equal(service.walletArgs(), `send\n-d\n${ADDRESS}\n1\n`);
  assert.equal(await page.getAttribute("#result", "aria-live"), "polite");
  await shoot(page, "sent");

  assert.equal(await send(page, ADDRESS), LIMITED);
  await shoot(page, "limited");

  // The hint warns, but the service decides: the request still goes.
  const invalid = ADDRESS.slice(0, 40) + "-" + ADDRESS.slice(41);
  await page.fill("#address", invalid);
  assert.equal(await page.textContent("#address-hint"), "An address has only letters and digits.");
  assert.equal(await send(page, invalid), INVALID);
  await shoot(page, "invalid");
  assert.equal(service.walletRuns(), 1);
});

test("the page's hint agrees with the service on the address rule", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({});
  const service = await startService({ allowedOrigin: page_.origin });
  page_.settings.serviceUrl = service.url;
  const page = await openPage(t, page_);
  const tail = (n) => "q".repeat(n);
  const cases = [
    "", " ", "grin1", "grin1" + tail(56), "grin1" + tail(57), "grin1" + tail(58), "grin1" + tail(1000),
    " grin1" + tail(57), "grin1" + tail(57) + " ", "grin1" + tail(28) + " " + tail(28),
    ...["\t", "\n", "-", "_", ".", "\u00a0", "\u20ac"].map((c) => "grin1" + tail(28) + c + tail(28)),
    "Grin1" + tail(57), "GRIN1" + tail(57), "grin2" + tail(57), "grinX" + tail(57),
    "grin1" + "\u00e9".repeat(29), "grin1" + "\u00e9".repeat(28), "grin1" + "\u6f22".repeat(19),
    "grin1" + tail(50) + "\u0661\u2162\u00bd", "grin1" + tail(50) + "QPZRY9X",
  ];
  const verdicts = await page.evaluate(async ({ cases, url }) => {
    const { addressProblem } = await import("/address.js");
    const verdicts = [];
    for (const address of cases) {
      const response = await fetch(`${url}/send`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ address }),
      });
      const { message } = await response.json();
      verdicts.push({ address, page: addressProblem(address) === null, service: message !== "Invalid: Must start with 'grin1' and be a valid 62 character address" });
    }
    return verdicts;
  }, { cases, url: service.url });
  for (const verdict of verdicts) assert.equal(verdict.page, verdict.service, JSON.stringify(verdict.address));
  assert.ok(verdicts.some((v) => v.service) && verdicts.some((v) => !v.service));
});

test("a Slatepack reply shows in its block and the copy button copies it", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({});
  const stdout = `Slatepack data follows.\n\n--- CUT BELOW THIS LINE ---\n\n${SLATEPACK}\n\n--- CUT ABOVE THIS LINE ---\n`;
  const service = await startService({ allowedOrigin: page_.origin, wallet: { stdout } });
  page_.settings.serviceUrl = service.url;
  const page = await openPage(t, page_);
  await send(page, ADDRESS);
  assert.equal(await page.isVisible("#slatepack"), true);
  assert.equal(await page.inputValue("#slatepack-text"), SLATEPACK);
  assert.equal(await page.getAttribute("#slatepack-text", "readonly"), "");
  assert.match(await page.textContent("#slatepack"), /grin-wallet receive/);
  await page.click("#copy");
  await page.waitForFunction(() => document.getElementById("copy-status").textContent !== "");
  assert.equal(await page.textContent("#copy-status"), "Copied.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SLATEPACK);
  await shoot(page, "slatepack");

  // The next answer replaces the block.
  assert.equal(await send(page, ADDRESS), LIMITED);
  assert.equal(await page.isVisible("#slatepack"), false);
});

test("a wallet error is shown as text, never as markup", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({});
  const stderr = `<img src=x id=injected> wallet <b>locked</b>\n`;
  const service = await startService({ allowedOrigin: page_.origin, wallet: { stderr } });
  page_.settings.serviceUrl = service.url;
  const page = await openPage(t, page_);
  assert.equal(await send(page, ADDRESS), `Error: ${stderr}`);
  assert.equal(await page.locator("#result *").count(), 0);
  await shoot(page, "wallet-error");
});

test("a page on another origin is refused by CORS and says so", { timeout: 60_000 }, async (t) => {
  const allowed = await startPage({});
  const other = await startPage({});
  const service = await startService({ allowedOrigin: allowed.origin });
  allowed.settings.serviceUrl = other.settings.serviceUrl = service.url;
  const page = await openPage(t, other);
  assert.match(await send(page, ADDRESS), UNREACHABLE);
  assert.equal(await page.getAttribute("#result a", "href"), `${service.url}/`);
  assert.equal(service.walletRuns(), 0);
  await shoot(page, "unreachable");
});

test("a stopped service is reported as unreachable", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({});
  const service = await startService({ allowedOrigin: page_.origin });
  page_.settings.serviceUrl = service.url;
  const page = await openPage(t, page_);
  await service.stop();
  assert.match(await send(page, ADDRESS), UNREACHABLE);
});

test("a plain-text refusal is shown with its status", { timeout: 60_000 }, async (t) => {
  // The service's own refusals carry no CORS field, so a browser hides them;
  // one behind a proxy that adds it reaches the page like this.
  const page_ = await startPage({});
  const refuser = http.createServer((request, response) => {
    const cors = { "access-control-allow-origin": page_.origin, "access-control-allow-headers": "content-type", "access-control-allow-methods": "POST" };
    if (request.method === "OPTIONS") return response.writeHead(200, cors).end();
    response.writeHead(415, { ...cors, "content-type": "text/plain; charset=utf-8" }).end("The request's content-type is not supported");
  });
  const port = await listen(refuser);
  cleanups.push(() => new Promise((resolve) => refuser.close(resolve)));
  page_.settings.serviceUrl = `http://127.0.0.1:${port}`;
  const page = await openPage(t, page_);
  assert.equal(await send(page, ADDRESS), "The faucet service refused the request (HTTP 415): The request's content-type is not supported");
  await shoot(page, "refused");
});

test("the demo configuration shows the demo banner", { timeout: 60_000 }, async (t) => {
  const page_ = await startPage({ serviceUrl: "https://127.0.0.1:9", demo: true });
  const page = await openPage(t, page_);
  assert.equal(await page.isVisible("#demo-banner"), true);
  await shoot(page, "demo");
});
