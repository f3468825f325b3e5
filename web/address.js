// The service's address rule, repeated here only to hint while the user
// types. The service decides; the page never refuses to send.

const ALPHANUMERIC = /^[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]+$/u;
const PREFIX = "grin1";
export const MIN_BYTES = 62;

const encoder = new TextEncoder();

// Returns null when the text passes, else a short sentence saying why not.
export function addressProblem(text) {
  if (text === "") return "Enter a Grin address.";
  if (text.includes(" ")) return "An address has no spaces.";
  if (!text.startsWith(PREFIX)) return `A Grin address starts with ${PREFIX}.`;
  if (!ALPHANUMERIC.test(text)) return "An address has only letters and digits.";
  const bytes = encoder.encode(text).length;
  if (bytes < MIN_BYTES) {
    // The bound is in bytes of UTF-8; for plain ASCII that is characters.
    const unit = bytes === text.length ? "characters" : "bytes";
    return `Too short: ${bytes} of at least ${MIN_BYTES} ${unit}.`;
  }
  return null;
}
