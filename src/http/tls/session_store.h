#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quenby {

// The server's session cache, shared by the contexts of every I/O thread so
// that a TLS 1.2 session id or a TLS 1.3 ticket (which names an entry here)
// made on one thread resumes on any. OpenSSL's own cache is per context and
// takes one lock for every handshake of the process; this one is split into
// shards by session id, each with its own lock, so that threads seldom wait
// on one another. A full shard drops its oldest entry. OpenSSL still judges
// each session's lifetime when it resumes one.
class SessionStore {
 public:
  // capacity sessions in all, at least one a shard.
  explicit SessionStore(std::size_t capacity);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Makes this store ctx's session cache, in place of its own; ctx's
  // connections then find it through their own context, which must be one
  // that attach() was given too.
  void serve(SSL_CTX* session_context);
  // For a context a connection moves to: it finds the store through it.
  void attach(SSL_CTX* context);

  // Keeps a reference to session.
  void add(SSL_SESSION* session);
  // A new reference to the session with that id, or null.
  SSL_SESSION* find(const unsigned char* id, std::size_t length);
  void remove(const SSL_SESSION* session);

  // Ids whose first bytes agree modulo this share a shard, and its share of the capacity.
  static constexpr std::size_t kShards = 8;

 private:

  struct Entry {
    std::array<unsigned char, SSL_MAX_SSL_SESSION_ID_LENGTH> id{};
    std::size_t length = 0;
    SSL_SESSION* session = nullptr;  // null: a free entry
    std::uint64_t added = 0;         // the shard's count when it came; the least is the oldest
  };
  struct Shard {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t count = 0;
  };

  Shard& shard_of(const unsigned char* id, std::size_t length);

  std::array<Shard, kShards> shards_;
};

}  // namespace quenby
