// Where the faucet service listens. When you change serviceUrl, change the
// connect-src of the Content-Security-Policy in index.html to the same
// origin: the page may talk to no other.
export const config = Object.freeze({
  serviceUrl: "https://localhost:3031",
  // true only for the local demo of scripts/run.sh: shows the demo banner.
  demo: false,
});
