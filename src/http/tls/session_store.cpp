#include "http/tls/session_store.h"

#include <algorithm>
#include <cstring>

namespace quenby {

namespace {

SessionStore& store_of(const SSL_CTX* context) {
  return *static_cast<SessionStore*>(SSL_CTX_get_app_data(context));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  store_of(SSL_get_SSL_CTX(ssl)).add(session);
  return 0;  // OpenSSL drops the reference it gave; the store took its own
}

SSL_SESSION* on_get_session(SSL* ssl, const unsigned char* id, int length, int* copy) {
  // The reference returned is taken under the shard's lock, before another
  // thread can drop the entry; OpenSSL is to take none of its own.
  *copy = 0;
  if (length <= 0) return nullptr;
  return store_of(SSL_get_SSL_CTX(ssl)).find(id, static_cast<std::size_t>(length));
}

void on_remove_session(SSL_CTX* context, SSL_SESSION* session) { store_of(context).remove(session); }

bool names(const auto& entry, const unsigned char* id, std::size_t length) {
  return entry.session != nullptr && entry.length == length && std::memcmp(entry.id.data(), id, length) == 0;
}

}  // namespace

SessionStore::SessionStore(std::size_t capacity) {
  const std::size_t per_shard = std::max<std::size_t>(1, capacity / kShards);
  for (Shard& shard : shards_) shard.entries.resize(per_shard);
}

SessionStore::~SessionStore() {
  for (Shard& shard : shards_) {
    for (Entry& entry : shard.entries) SSL_SESSION_free(entry.session);
  }
}

void SessionStore::serve(SSL_CTX* session_context) {
  attach(session_context);
  SSL_CTX_set_session_cache_mode(session_context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(session_context, on_new_session);
  SSL_CTX_sess_set_get_cb(session_context, on_get_session);
  SSL_CTX_sess_set_remove_cb(session_context, on_remove_session);
}

void SessionStore::attach(SSL_CTX* context) { SSL_CTX_set_app_data(context, this); }

SessionStore::Shard& SessionStore::shard_of(const unsigned char* id, std::size_t length) {
  // OpenSSL's ids are random bytes; a client's made-up one only picks where to look.
  return shards_[length == 0 ? 0 : id[0] % kShards];
}

void SessionStore::add(SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  if (length == 0 || length > SSL_MAX_SSL_SESSION_ID_LENGTH) return;
  SSL_SESSION_up_ref(session);
  Shard& shard = shard_of(id, length);
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    auto slot = std::find_if(shard.entries.begin(), shard.entries.end(),
                             [&](const Entry& entry) { return names(entry, id, length); });
    if (slot == shard.entries.end()) {
      // A free entry has the least count of all, so it goes before the oldest.
      slot = std::min_element(shard.entries.begin(), shard.entries.end(), [](const Entry& a, const Entry& b) {
        return (a.session == nullptr ? 0 : a.added + 1) < (b.session == nullptr ? 0 : b.added + 1);
      });
    }
    dropped = slot->session;
    std::memcpy(slot->id.data(), id, length);
    slot->length = length;
    slot->session = session;
    slot->added = ++shard.count;
  }
  // Freed outside the lock: no other thread waits on the freeing.
  SSL_SESSION_free(dropped);
}

SSL_SESSION* SessionStore::find(const unsigned char* id, std::size_t length) {
  if (length > SSL_MAX_SSL_SESSION_ID_LENGTH) return nullptr;
  Shard& shard = shard_of(id, length);
  std::lock_guard lock(shard.mutex);
  for (const Entry& entry : shard.entries) {
    if (!names(entry, id, length)) continue;
    SSL_SESSION_up_ref(entry.session);
    return entry.session;
  }
  return nullptr;
}

void SessionStore::remove(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  if (length == 0 || length > SSL_MAX_SSL_SESSION_ID_LENGTH) return;
  Shard& shard = shard_of(id, length);
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    for (Entry& entry : shard.entries) {
      if (!names(entry, id, length)) continue;
      dropped = entry.session;
      entry.session = nullptr;
      break;
    }
  }
  SSL_SESSION_free(dropped);
}

}  // namespace quenby
