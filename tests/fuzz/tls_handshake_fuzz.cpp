// A server connection on the service's own TLS context, set up as a
// connection's stream sets it up, fed any bytes as the client's side of the
// stream through memory BIOs: ClientHellos with any protocol list and server
// name, alerts, and records split at any place. The control byte's low four
// bits give the size of each read (1 << bits bytes).
//
// Checked on every input: once the server has answered with its choice of
// protocol, that choice is the first of h2 and http/1.1 the client offered,
// or none; a server name that is not a host name (by a second reading of the
// rule) gets no ServerHello to its ClientHello, and the service's own refusal, which is
// only for such a name, is a decode_error alert; and every line a peer makes
// the log write is a known text with the peer's bytes escaped.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_identity.h"
#include "http/tls/tls_config.h"
#include "logging/log_sink.h"
#include "logging/logger.h"

namespace {

using namespace quenby;

constexpr std::string_view kIllegalSni = "Illegal SNI hostname received ";
constexpr std::string_view kAlertSent = "Sending warning alert ";
constexpr std::string_view kAlertReceived = "TLS alert warning received: AlertMessage {\n    level: Warning,\n";
constexpr std::string_view kSuppressed = "suppressed ";

// What one input did, seen from the record layer and the ClientHello.
struct Seen {
  bool offered_alpn = false;
  std::string alpn_extension;  // of the last ClientHello, as sent
  bool answered_hello = false;  // a ServerHello came after the last ClientHello
  bool protocol_chosen = false;  // the server sent the message that carries ALPN
  bool read_warning = false;
  bool wrote_warning = false;
  std::vector<std::string> log;
};

// The lines the service logs during one input.
struct CapturingSink : LogSink {
  std::vector<std::string>* lines = nullptr;
  void write(LogLevel /*level*/, std::string_view message) override {
    if (lines != nullptr) lines->emplace_back(message);
  }
};

CapturingSink& terminal_sink() {
  static CapturingSink* sink = [] {
    auto terminal = std::make_unique<CapturingSink>();
    CapturingSink* kept = terminal.get();
    FUZZ_CHECK(install_logger(std::move(terminal), std::make_unique<CapturingSink>()), "the logger installs once");
    return kept;
  }();
  return *sink;
}

int record_client_hello(SSL* ssl, int* /*alert*/, void* /*unused*/) {
  Seen& seen = *static_cast<Seen*>(SSL_get_app_data(ssl));
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  seen.offered_alpn =
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) == 1;
  seen.alpn_extension.assign(reinterpret_cast<const char*>(data), seen.offered_alpn ? length : 0);
  seen.answered_hello = false;
  return SSL_CLIENT_HELLO_SUCCESS;
}

void watch_records(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* /*ssl*/,
                   void* arg) {
  Seen& seen = *static_cast<Seen*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_ALERT && len == 2 && bytes[0] == SSL3_AL_WARNING) {
    (write_p != 0 ? seen.wrote_warning : seen.read_warning) = true;
  }
  if (write_p == 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  // TLS 1.2 answers ALPN in the ServerHello; TLS 1.3 in EncryptedExtensions,
  // after a ServerHello that may be a request to send the ClientHello again.
  if (bytes[0] == SSL3_MT_SERVER_HELLO) {
    seen.answered_hello = true;
    if (version != TLS1_3_VERSION) seen.protocol_chosen = true;
  } else if (bytes[0] == SSL3_MT_ENCRYPTED_EXTENSIONS) {
    seen.protocol_chosen = true;
  }
}

// The server's order over a well-formed list, which OpenSSL has checked by
// the time the server answers.
std::string_view expected_protocol(std::string_view extension) {
  if (extension.size() < 2) return {};
  const std::string_view list = extension.substr(2);
  for (std::string_view ours : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t length = static_cast<unsigned char>(list[at]);
      if (list.substr(at + 1, length) == ours) return ours;
      at += 1 + length;
    }
  }
  return {};
}

// The host name rule read a second way, to hold the service's reading to:
// dot-separated labels of letters, digits and inner hyphens, 1 to 63 long,
// 253 in all without one trailing dot, the last not all digits.
bool reads_as_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      labels.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view label : labels) {
    if (label.size() < 1 || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      const bool alnum = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (!alnum && !(c >= '0' && c <= '9') && c != '-') return false;
    }
  }
  const std::string_view last = labels.back();
  return std::any_of(last.begin(), last.end(), [](char c) { return c < '0' || c > '9'; });
}

bool is_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The name back from between its quotes; false if it is not quoted and
// escaped as the log writes names.
bool unquote(std::string_view quoted, std::string& name) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  quoted = quoted.substr(1, quoted.size() - 2);
  name.clear();
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') return false;
    if (c != '\\') {
      name += c;
      continue;
    }
    if (i + 1 >= quoted.size()) return false;
    const char next = quoted[++i];
    if (next == '"' || next == '\\') {
      name += next;
    } else if (next == 'x' && i + 2 < quoted.size() && hex(quoted[i + 1]) >= 0 && hex(quoted[i + 2]) >= 0) {
      name += static_cast<char>(hex(quoted[i + 1]) * 16 + hex(quoted[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// A description's name: a word in capitals and small letters, or Unknown(n).
bool is_alert_name(std::string_view name) {
  if (name.starts_with("Unknown(") && name.ends_with(")")) {
    const std::string_view digits = name.substr(8, name.size() - 9);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z' &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

void check_log_line(std::string_view line, const Seen& seen, const char* server_name) {
  if (line.starts_with(kSuppressed)) {
    FUZZ_CHECK(is_printable(line), "a suppression line is plain text");
  } else if (line.starts_with(kIllegalSni)) {
    std::string name;
    FUZZ_CHECK(is_printable(line), "the server name is logged escaped");
    FUZZ_CHECK(unquote(line.substr(kIllegalSni.size()), name), "the server name is logged between quotes");
    FUZZ_CHECK(server_name != nullptr && name == server_name, "the server name logged is the one sent");
  } else if (line.starts_with(kAlertSent)) {
    FUZZ_CHECK(seen.wrote_warning && is_alert_name(line.substr(kAlertSent.size())), "a warning sent is named");
  } else if (line.starts_with(kAlertReceived)) {
    std::string_view rest = line.substr(kAlertReceived.size());
    constexpr std::string_view kOpen = "    description: ";
    constexpr std::string_view kClose = ",\n}";
    FUZZ_CHECK(rest.starts_with(kOpen) && rest.ends_with(kClose), "a warning received is logged in its frame");
    rest = rest.substr(kOpen.size(), rest.size() - kOpen.size() - kClose.size());
    FUZZ_CHECK(seen.read_warning && is_alert_name(rest), "a warning received is named");
  } else {
    std::fprintf(stderr, "unexpected log line: %.*s\n", static_cast<int>(line.size()), line.data());
    FUZZ_CHECK(false, "a peer makes the log write only the TLS layer's own lines");
  }
}

SSL_CTX* server_context() {
  static const TlsConfig config = [] {
    const fuzz::ScratchIdentity& files = fuzz::scratch_identity();
    auto loaded = load_tls_config(files.certificate, files.key);
    FUZZ_CHECK(loaded.ok(), "the fixed pair loads");
    TlsConfig built = std::move(loaded).value();
    // Where the service's reload hook sits, which changes nothing until a reload.
    SSL_CTX_set_client_hello_cb(built.context(), record_client_hello, nullptr);
    return built;
  }();
  return config.context();
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Everything the server has written since the last call.
std::string take_output(BIO* out) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string bytes(data, static_cast<std::size_t>(std::max(length, 0L)));
  static_cast<void>(BIO_reset(out));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = std::size_t{1} << (data[0] & 0x0f);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  Seen seen;
  CapturingSink& sink = terminal_sink();
  sink.lines = &seen.log;

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(server_context()));
  FUZZ_CHECK(ssl != nullptr, "a connection is made");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  FUZZ_CHECK(in != nullptr && out != nullptr, "the memory BIOs are made");
  BIO_set_mem_eof_return(in, -1);  // drained is "nothing yet", as a socket that would block
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_app_data(ssl.get(), &seen);
  SSL_set_msg_callback(ssl.get(), watch_records);
  SSL_set_msg_callback_arg(ssl.get(), &seen);

  bool failed = false;
  unsigned long failure = 0;  // OpenSSL's reason for ending the handshake
  std::string last_output;
  while (!input.empty() && !failed) {
    const std::string_view chunk = input.substr(0, read_size);
    input.remove_prefix(chunk.size());
    FUZZ_CHECK(BIO_write(in, chunk.data(), static_cast<int>(chunk.size())) == static_cast<int>(chunk.size()),
               "the client's bytes are taken");
    ERR_clear_error();
    for (;;) {
      int result = 0;
      if (SSL_is_init_finished(ssl.get())) {
        char buffer[4096];
        std::size_t n = 0;
        result = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n);
        if (result == 1) continue;
      } else {
        result = SSL_do_handshake(ssl.get());
        if (result == 1) continue;
      }
      const int error = SSL_get_error(ssl.get(), result);
      failed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
      if (failed) failure = ERR_peek_last_error();
      break;
    }
    std::string written = take_output(out);
    if (!written.empty()) last_output = std::move(written);
  }
  ERR_clear_error();
  sink.lines = nullptr;

  const unsigned char* selected = nullptr;
  unsigned int selected_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &selected, &selected_length);
  const std::string_view protocol(reinterpret_cast<const char*>(selected), selected_length);
  if (seen.protocol_chosen) {
    FUZZ_CHECK(protocol == expected_protocol(seen.offered_alpn ? seen.alpn_extension : std::string_view()),
               "the protocol is the first of ours the client offered");
  }

  const char* server_name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  if (server_name != nullptr) {
    const bool valid = is_valid_sni_hostname(server_name);
    FUZZ_CHECK(valid == reads_as_host_name(server_name), "both readings of the host name rule agree");
    // After a request to send it again, the second ClientHello may carry
    // another name, which is judged afresh.
    if (!valid) FUZZ_CHECK(failed && !seen.answered_hello, "a ClientHello with no host name is not answered");
  }
  const bool sni_refused = server_name != nullptr && !is_valid_sni_hostname(server_name);
  // Our callbacks refuse nothing else (an earlier check may refuse first).
  if (ERR_GET_REASON(failure) == SSL_R_CALLBACK_FAILED) {
    FUZZ_CHECK(sni_refused, "only a name that is no host name is refused");
    // The last thing written: a fatal decode_error in a record of its own.
    const std::string_view end =
        std::string_view(last_output).substr(std::max<std::size_t>(last_output.size(), 7) - 7);
    FUZZ_CHECK(end.size() == 7 && end[0] == SSL3_RT_ALERT && end.substr(3) == std::string_view("\x00\x02\x02\x32", 4),
               "the refusal is a decode_error alert");
  }
  for (const std::string& line : seen.log) {
    check_log_line(line, seen, server_name);
    if (line.starts_with(kIllegalSni)) FUZZ_CHECK(sni_refused, "only a refused name is logged as illegal");
  }
  return 0;
}
