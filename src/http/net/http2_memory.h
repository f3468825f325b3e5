#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace quenby {

// nghttp2's memory for one session. The buffers a session allocates when it
// is created live as long as it does, whether or not they hold anything:
// the output frame buffer (16 KiB, holding a frame only while it is being
// sent) and the stream table (empty between requests). Those of a page or
// more are placed on whole pages of a mapping of their own, so that an idle
// connection can give their pages back to the system; they come back,
// zeroed, at their next use. Everything else goes to malloc, as does
// everything when no mapping can be had.
class Http2Memory {
 public:
  Http2Memory() = default;
  ~Http2Memory();
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;

  // For nghttp2_session_server_new3; valid as long as this object.
  nghttp2_mem* mem() { return &mem_; }
  // Between these two calls the session is being created: its lifelong
  // buffers are allocated then.
  void begin_session();
  void end_session() { creating_ = false; }

  // Only while nghttp2 has no frame in its output buffer (nothing left to
  // send): gives back the output buffer's pages, and those of the other
  // lifelong buffers that hold only zeros, which lose nothing.
  void give_back();
  // Pages of the lifelong buffers that are resident now, in bytes.
  std::size_t resident_bytes() const;

 private:
  struct Block {
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };

  static void* on_malloc(std::size_t size, void* user);
  static void on_free(void* data, void* user);
  static void* on_calloc(std::size_t count, std::size_t size, void* user);
  static void* on_realloc(void* data, std::size_t size, void* user);

  // A block on the mapping's next whole pages, or none.
  void* take_pages(std::size_t size);
  Block* block_of(const void* data);

  nghttp2_mem mem_{this, &on_malloc, &on_free, &on_calloc, &on_realloc};
  bool creating_ = false;
  unsigned char* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t taken_ = 0;
  // nghttp2 1.52 makes two such buffers; room for a few more.
  std::array<Block, 4> lifelong_{};
};

}  // namespace quenby
