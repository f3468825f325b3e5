import { config } from "./config.js";
import { addressProblem } from "./address.js";

const BEGIN = "BEGINSLATEPACK.";
const END = "ENDSLATEPACK.";
// A wallet run may take up to two minutes on the service; give it some room.
const REPLY_TIMEOUT_MS = 180_000;

const serviceUrl = config.serviceUrl.replace(/\/+$/, "");
const sendUrl = `${serviceUrl}/send`;

const form = document.getElementById("send-form");
const field = document.getElementById("address");
const hint = document.getElementById("address-hint");
const button = document.getElementById("send");
const result = document.getElementById("result");
const slatepack = document.getElementById("slatepack");
const slatepackText = document.getElementById("slatepack-text");
const copyButton = document.getElementById("copy");
const copyStatus = document.getElementById("copy-status");

document.getElementById("demo-banner").hidden = config.demo !== true;

function showHint() {
  const text = field.value;
  const problem = text === "" ? null : addressProblem(text);
  hint.textContent = problem ?? (text === "" ? "" : "Looks like a Grin address.");
  hint.classList.toggle("warn", problem !== null);
  field.setAttribute("aria-invalid", problem === null ? "false" : "true");
}

// Texts go in as text nodes (replaceChildren, textContent), never as HTML.
function showText(kind, ...parts) {
  slatepack.hidden = true;
  result.className = kind;
  result.replaceChildren(...parts);
}

function showSlatepack(text) {
  result.className = "ok";
  result.textContent = "The faucet's wallet made a Slatepack for you.";
  slatepackText.value = text;
  copyStatus.textContent = "";
  slatepack.hidden = false;
}

function serviceLink() {
  const link = document.createElement("a");
  link.href = `${serviceUrl}/`;
  link.target = "_blank";
  link.rel = "noopener";
  link.textContent = `${serviceUrl}/`;
  return link;
}

// fetch reports a service that is down, a certificate the browser does not
// trust yet and a cross-origin refusal all as the same TypeError.
function showUnreachable() {
  showText(
    "error",
    "Could not reach the faucet service. It may be down, your browser may not yet trust its certificate, " +
      "or it may not accept requests from this page. Open ",
    serviceLink(),
    " once to accept its certificate, then try again.",
  );
}

function isSlatepack(message) {
  return message.startsWith(BEGIN) && message.endsWith(END);
}

async function readReply(response) {
  if (!response.ok) {
    const text = (await response.text()).trim();
    const kind = response.status < 500 ? "refused the request" : "failed";
    showText("error", `The faucet service ${kind} (HTTP ${response.status})${text ? `: ${text}` : "."}`);
    return;
  }
  let message;
  try {
    message = (await response.json()).message;
  } catch {
    message = undefined;
  }
  if (typeof message !== "string") {
    showText("error", "The faucet service gave an answer this page does not understand.");
  } else if (isSlatepack(message)) {
    showSlatepack(message);
  } else {
    const kind = message === "Grin sent via TOR ツ" ? "ok" : message.startsWith("Error: ") ? "error" : "info";
    showText(kind, message);
  }
}

// A serviceUrl that the page's own policy forbids fails like a network error;
// say what to fix instead, for whoever deploys the page.
let blockedByPolicy = false;
function showPolicyBlock(event) {
  if (!event.violatedDirective.startsWith("connect-src")) return;
  blockedByPolicy = true;
  showText(
    "error",
    `This page's Content-Security-Policy does not allow it to reach ${serviceUrl}: ` +
      "the connect-src in index.html must name the serviceUrl of config.js.",
  );
}

async function send(event) {
  event.preventDefault();
  if (button.disabled) return;
  button.disabled = true;
  blockedByPolicy = false;
  form.setAttribute("aria-busy", "true");
  showText("pending", "Sending…");
  try {
    const response = await fetch(sendUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ address: field.value }),
      credentials: "omit",
      cache: "no-store",
      signal: AbortSignal.timeout(REPLY_TIMEOUT_MS),
    });
    await readReply(response);
  } catch (error) {
    if (error?.name === "TimeoutError") {
      showText("error", "The faucet service did not answer in time. Try again later.");
    } else if (!blockedByPolicy) {
      showUnreachable();
    }
  } finally {
    button.disabled = false;
    form.removeAttribute("aria-busy");
  }
}

async function copySlatepack() {
  try {
    await navigator.clipboard.writeText(slatepackText.value);
    copyStatus.textContent = "Copied.";
  } catch {
    // No clipboard access: leave the text selected for a manual copy.
    slatepackText.focus();
    slatepackText.select();
    copyStatus.textContent = "Selected: copy it with Ctrl+C.";
  }
}

field.addEventListener("input", showHint);
form.addEventListener("submit", send);
copyButton.addEventListener("click", copySlatepack);
document.addEventListener("securitypolicyviolation", showPolicyBlock);
showHint();
