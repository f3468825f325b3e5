#include "http/net/http2_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quenby {
namespace {

// A buffer this big holds a whole frame of the smallest maximum frame size:
// the session's output frame buffer, whose contents are dead whenever it has
// nothing left to send.
constexpr std::size_t kFrameBufferBytes = 16 * 1024;
// Room for nghttp2 1.52's lifelong buffers: the frame buffer (16 KiB and a
// few bytes) and the stream table (4 KiB). Pages never touched cost nothing.
constexpr std::size_t kMappedPages = 6;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

bool all_zero(const unsigned char* page, std::size_t size) {
  return page[0] == 0 && std::memcmp(page, page + 1, size - 1) == 0;
}

void discard(unsigned char* from, unsigned char* to) {
  // Private anonymous pages: they read back as zeros once discarded.
  if (to > from) ::madvise(from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

}  // namespace

Http2Memory::~Http2Memory() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

void Http2Memory::begin_session() {
  creating_ = true;
  if (mapping_ != nullptr) return;
  const std::size_t size = kMappedPages * page_size();
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  mapping_ = static_cast<unsigned char*>(mapped);
  mapped_ = size;
}

void* Http2Memory::take_pages(std::size_t size) {
  if (!creating_ || mapping_ == nullptr || size < page_size()) return nullptr;
  const std::size_t pages = whole_pages(size);
  if (pages > mapped_ - taken_) return nullptr;
  auto slot = std::find_if(lifelong_.begin(), lifelong_.end(), [](const Block& block) { return block.data == nullptr; });
  if (slot == lifelong_.end()) return nullptr;
  *slot = {mapping_ + taken_, size};
  taken_ += pages;
  return slot->data;
}

Http2Memory::Block* Http2Memory::block_of(const void* data) {
  auto found = std::find_if(lifelong_.begin(), lifelong_.end(), [&](const Block& block) { return block.data == data; });
  return found == lifelong_.end() ? nullptr : &*found;
}

void* Http2Memory::on_malloc(std::size_t size, void* user) {
  void* pages = static_cast<Http2Memory*>(user)->take_pages(size);
  return pages != nullptr ? pages : std::malloc(size);
}

void Http2Memory::on_free(void* data, void* user) {
  if (data == nullptr) return;
  // The mapping's pages are only ever given up with the mapping.
  if (Block* block = static_cast<Http2Memory*>(user)->block_of(data)) {
    *block = {};
    return;
  }
  std::free(data);
}

void* Http2Memory::on_calloc(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  // A fresh mapping reads as zeros already.
  void* pages = static_cast<Http2Memory*>(user)->take_pages(count * size);
  return pages != nullptr ? pages : std::calloc(count, size);
}

void* Http2Memory::on_realloc(void* data, std::size_t size, void* user) {
  auto& self = *static_cast<Http2Memory*>(user);
  if (data == nullptr) return on_malloc(size, user);
  Block* block = self.block_of(data);
  if (block == nullptr) return std::realloc(data, size);
  // A lifelong buffer that changes size moves to malloc.
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block->data, std::min(size, block->size));
  *block = {};
  return moved;
}

void Http2Memory::give_back() {
  const std::size_t page = page_size();
  for (const Block& block : lifelong_) {
    if (block.data == nullptr) continue;
    unsigned char* const end = block.data + whole_pages(block.size);
    if (block.size >= kFrameBufferBytes) {
      discard(block.data, end);
      continue;
    }
    // Runs of zero pages, each discarded in one call.
    unsigned char* run = block.data;
    for (unsigned char* at = block.data; at < end; at += page) {
      if (all_zero(at, page)) continue;
      discard(run, at);
      run = at + page;
    }
    discard(run, end);
  }
}

std::size_t Http2Memory::resident_bytes() const {
  if (mapping_ == nullptr) return 0;
  std::vector<unsigned char> state(mapped_ / page_size());
  if (::mincore(mapping_, mapped_, state.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(state.begin(), state.end(), [](unsigned char s) { return (s & 1) != 0; })) *
         page_size();
}

}  // namespace quenby
