// The header fields of a request and its answer, held in one block per request instead of one
// allocation per field. Internal to the server; used on the connection's thread only.
#pragma once

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>

namespace zg::server {

// Hands out the pieces of one block, sized when the head it will hold is known (Expect); what
// does not fit comes from the heap. The block goes when the last piece taken from it does, so a
// connection holds nothing here between requests.
class HeadArena {
 public:
  HeadArena() = default;
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;
  ~HeadArena() { ::operator delete(block_); }

  // The size of the next block, unless one is in use.
  void Expect(size_t bytes) {
    if (block_ == nullptr) want_ = static_cast<uint32_t>(bytes);
  }
  bool Expecting() const { return block_ != nullptr || want_ > 0; }

  void* Allocate(size_t n, size_t align) {
    if (block_ == nullptr && want_ > 0) {
      // At least the first piece: a block holds something from its start, so that it goes.
      size_ = static_cast<uint32_t>(std::max<size_t>(want_, n));
      block_ = static_cast<char*>(::operator new(size_));
      used_ = 0;
      want_ = 0;
    }
    if (block_ != nullptr) {
      size_t at = (used_ + align - 1) & ~(align - 1);
      if (at + n <= size_) {
        used_ = static_cast<uint32_t>(at + n);
        ++live_;
        return block_ + at;
      }
    }
    return ::operator new(n);
  }

  void Deallocate(void* p) {
    if (block_ != nullptr && std::less_equal<const void*>()(block_, p) &&
        std::less<const void*>()(p, block_ + size_)) {
      if (--live_ == 0) {
        ::operator delete(block_);
        block_ = nullptr;
        size_ = used_ = 0;
      }
      return;
    }
    ::operator delete(p);
  }

 private:
  char* block_ = nullptr;
  uint32_t size_ = 0;
  uint32_t used_ = 0;
  uint32_t live_ = 0;  // pieces of the block in use
  uint32_t want_ = 0;
};

// An allocator over a HeadArena; without one, the heap's.
template <class T>
struct HeadAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  HeadAllocator() = default;
  explicit HeadAllocator(HeadArena* a) : arena(a) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) : arena(other.arena) {}  // NOLINT: a rebind

  T* allocate(size_t n) {
    return static_cast<T*>(arena != nullptr ? arena->Allocate(n * sizeof(T), alignof(T))
                                            : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    if (arena != nullptr) {
      arena->Deallocate(p);
    } else {
      ::operator delete(p);
    }
  }
  // A copy of the fields is the heap's: it may outlive the connection.
  HeadAllocator select_on_container_copy_construction() const { return {}; }

  template <class U>
  bool operator==(const HeadAllocator<U>& other) const {
    return arena == other.arena;
  }
  template <class U>
  bool operator!=(const HeadAllocator<U>& other) const {
    return arena != other.arena;
  }

  HeadArena* arena = nullptr;
};

using HeaderFields = boost::beast::http::basic_fields<HeadAllocator<char>>;

}  // namespace zg::server
