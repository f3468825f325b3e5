// Writes the seeds of fuzz_tls_handshake into the folder given: the first
// flight of a real OpenSSL client over memory BIOs for several protocol
// lists, server names, versions and groups, some followed by alerts or cut
// into small records, each after the target's control byte.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct Seed {
  const char* name;
  std::string_view alpn;  // wire form
  const char* server_name;
  int max_version;
  const char* groups;
  std::array<std::string_view, 2> after;  // records sent after the ClientHello
  std::size_t fragment = 0;  // cut the ClientHello into records of this size
  unsigned char control = 0x0f;
  const char* retry_name = nullptr;  // a second ClientHello, with this name, after the alerts
};

using namespace std::string_view_literals;

constexpr std::string_view kUserCanceled = "\x15\x03\x03\x00\x02\x01\x5a"sv;
constexpr std::string_view kUnrecognisedName = "\x15\x03\x03\x00\x02\x01\x70"sv;
constexpr std::string_view kNoRenegotiation = "\x15\x03\x03\x00\x02\x01\x64"sv;
constexpr std::string_view kCloseNotify = "\x15\x03\x03\x00\x02\x01\x00"sv;

const Seed kSeeds[] = {
    {"h2_first", "\x02h2\x08http/1.1"sv, "faucet.example", TLS1_3_VERSION, nullptr, {}},
    {"tls12_http11_first", "\x08http/1.1\x02h2"sv, "faucet.example", TLS1_2_VERSION, nullptr, {}},
    {"http11_only_no_name", "\x08http/1.1"sv, nullptr, TLS1_3_VERSION, nullptr, {}},
    {"no_common_protocol", "\x02h3\x08spdy/3.1"sv, "faucet.example.", TLS1_3_VERSION, nullptr, {}},
    {"underscore_name", {}, "faucet_example", TLS1_3_VERSION, nullptr, {}},
    {"numeric_top_label", "\x02h2"sv, "faucet.123", TLS1_2_VERSION, nullptr, {}},
    {"control_bytes_in_name", {}, "a\nb\"c\x7f", TLS1_3_VERSION, nullptr, {}},
    // Only a share for a group the server lacks: it asks for another.
    {"retry_then_warnings", "\x02h2"sv, "faucet.example", TLS1_3_VERSION, "P-521:X25519",
     {kUserCanceled, kUnrecognisedName}},
    {"tls12_warning_then_close", "\x08http/1.1"sv, "faucet.example", TLS1_2_VERSION, nullptr,
     {kUserCanceled, kCloseNotify}},
    {"no_renegotiation_warning", {}, nullptr, TLS1_2_VERSION, nullptr, {kNoRenegotiation}},
    {"fragmented_byte_reads", "\x02h2\x08http/1.1"sv, "faucet.example", TLS1_3_VERSION, nullptr, {}, 61, 0x00},
    {"retry_with_another_name", "\x02h2"sv, "faucet.example", TLS1_3_VERSION, "P-521:X25519", {kUserCanceled}, 0,
     0x0f, "faucet_example"},
};

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The client's first flight, or empty if the client could not be set up.
std::string client_hello(const Seed& seed) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_max_proto_version(ctx.get(), seed.max_version) != 1) return {};
  if (seed.groups != nullptr && SSL_CTX_set1_groups_list(ctx.get(), seed.groups) != 1) return {};
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) return {};
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  // set_alpn_protos answers 0 on success.
  if (!seed.alpn.empty() && SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(seed.alpn.data()),
                                                static_cast<unsigned int>(seed.alpn.size())) != 0) {
    return {};
  }
  if (seed.server_name != nullptr && SSL_set_tlsext_host_name(ssl.get(), seed.server_name) != 1) return {};
  SSL_do_handshake(ssl.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The same handshake messages in records of at most `size` bytes each.
std::string fragmented(std::string_view records, std::size_t size) {
  std::string out;
  while (records.size() >= 5) {
    const std::size_t length = static_cast<unsigned char>(records[3]) << 8 | static_cast<unsigned char>(records[4]);
    std::string_view body = records.substr(5, length);
    const std::string_view header = records.substr(0, 3);
    records.remove_prefix(5 + body.size());
    while (!body.empty()) {
      const std::string_view piece = body.substr(0, size);
      body.remove_prefix(piece.size());
      out += header;
      out += static_cast<char>(piece.size() >> 8);
      out += static_cast<char>(piece.size() & 0xff);
      out += piece;
    }
  }
  return out;
}

bool write_seed(const std::string& folder, const std::string& name, unsigned char control, std::string_view bytes) {
  std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
  file.put(static_cast<char>(control));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  for (const Seed& seed : kSeeds) {
    std::string hello = client_hello(seed);
    if (hello.empty()) {
      std::fprintf(stderr, "no ClientHello for seed %s\n", seed.name);
      return 1;
    }
    if (seed.fragment != 0) hello = fragmented(hello, seed.fragment);
    for (std::string_view record : seed.after) hello += record;
    if (seed.retry_name != nullptr) {
      // The answer to the server's request for another share: X25519 leads the default groups.
      Seed again = seed;
      again.groups = nullptr;
      again.server_name = seed.retry_name;
      const std::string second = client_hello(again);
      if (second.empty()) {
        std::fprintf(stderr, "no second ClientHello for seed %s\n", seed.name);
        return 1;
      }
      hello += second;
    }
    if (!write_seed(folder, seed.name, seed.control, hello)) {
      std::fprintf(stderr, "cannot write seed %s\n", seed.name);
      return 1;
    }
  }
  return 0;
}
