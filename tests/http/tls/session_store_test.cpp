#include "http/tls/session_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace quenby {
namespace {

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// A session whose id is 32 bytes of `fill` after `first`, which picks its shard.
Session session_with_id(unsigned char first, unsigned char fill) {
  Session session(SSL_SESSION_new());
  std::string id(SSL_MAX_SSL_SESSION_ID_LENGTH, static_cast<char>(fill));
  id[0] = static_cast<char>(first);
  SSL_SESSION_set1_id(session.get(), reinterpret_cast<const unsigned char*>(id.data()),
                      static_cast<unsigned>(id.size()));
  return session;
}

// The session the store holds under s's id, or null; the store's reference is the caller's to drop.
Session found(SessionStore& store, const Session& s) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(s.get(), &length);
  return Session(store.find(id, length));
}

TEST(SessionStoreTest, AFullShardDropsItsOldestAndOnlyThat) {
  SessionStore store(2 * SessionStore::kShards);
  const Session oldest = session_with_id(0, 1);
  const Session older = session_with_id(SessionStore::kShards, 2);  // the same shard
  const Session elsewhere = session_with_id(1, 3);
  const Session newest = session_with_id(0, 4);
  for (const Session* s : {&oldest, &older, &elsewhere, &newest}) store.add(s->get());

  EXPECT_EQ(found(store, oldest), nullptr);
  EXPECT_EQ(found(store, older).get(), older.get());
  EXPECT_EQ(found(store, newest).get(), newest.get());
  EXPECT_EQ(found(store, elsewhere).get(), elsewhere.get());
  // A removed entry's place is free again: the next one drops nothing.
  store.remove(older.get());
  EXPECT_EQ(found(store, older), nullptr);
  store.add(oldest.get());
  EXPECT_EQ(found(store, newest).get(), newest.get());
  EXPECT_EQ(found(store, oldest).get(), oldest.get());
}

TEST(SessionStoreTest, IdsMatchWhole) {
  SessionStore store(2 * SessionStore::kShards);
  const Session held = session_with_id(5, 6);
  store.add(held.get());
  const Session same_first_byte = session_with_id(5, 7);
  EXPECT_EQ(found(store, same_first_byte), nullptr);
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(held.get(), &length);
  EXPECT_EQ(Session(store.find(id, length - 1)), nullptr) << "a prefix of an id";
  EXPECT_EQ(Session(store.find(id, 0)), nullptr);
}

TEST(SessionStoreTest, ASessionOutlivesTheStoreForWhoeverHoldsIt) {
  Session held = session_with_id(2, 8);
  Session taken;
  {
    SessionStore store(SessionStore::kShards);
    store.add(held.get());
    taken = found(store, held);
  }
  held.reset();
  ASSERT_NE(taken, nullptr);
  unsigned int length = 0;
  SSL_SESSION_get_id(taken.get(), &length);
  EXPECT_EQ(length, static_cast<unsigned>(SSL_MAX_SSL_SESSION_ID_LENGTH));
}

}  // namespace
}  // namespace quenby
