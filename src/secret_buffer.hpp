// Memory for secrets: database keys and the keys derived from them, the plaintext of plugin
// credentials, file keys, and every request body and read buffer that can carry one of them.
//
// A SecretBuffer is a byte buffer whose storage is
//   - locked in memory, so that it is never written to swap (as far as the process's
//     memory-lock limit allows: past it the storage stays unlocked, and the first time that
//     happens a warning says so once),
//   - left out of core dumps,
//   - wiped, every byte of its capacity, whenever it is released: when the buffer is destroyed,
//     assigned over, or grows into new storage,
//   - never copied: the type is move-only, and growing moves the bytes and wipes the old storage.
//
// Storage comes from a process-wide pool of locked blocks (64 bytes to 256 KiB, in powers of
// two) that are wiped before they return to it, so that taking one costs a lock and a pointer,
// not the system calls a fresh locked mapping costs (tens of microseconds, serialised across
// threads); larger buffers are mapped and unmapped on their own. Blocks are aligned to 64 bytes.
// The pool keeps at most kPoolKeeps bytes of free blocks of a page or more: one released beyond
// that is unmapped, so that a burst of connections does not leave its buffers locked for good.
//
// Bytes between size() and capacity() are always zero, so a buffer reserved one byte longer than
// its text holds a terminated string.
//
// SecretAllocator hands out the same storage to containers of other libraries (the HTTP/1.1
// read buffer and parser). wipe() is the one way to overwrite storage that this type does not own:
// the strings of a parsed JSON value, a parser's copy of a request target.
//
// WipedFrees covers what neither can reach: the scratch storage of a library that reads a secret
// into containers of its own (the JSON parser's token buffers, which it grows and frees as it
// reads). While one is alive on a thread, every block that thread frees through operator delete
// is wiped first, all of its usable size; the process's operator new and delete are replaced
// here for that (malloc and free underneath, as the standard library's own).
//
// Thread-safety: a SecretBuffer belongs to one thread at a time; the pool behind it may be used
// from any number of threads at once. A WipedFrees covers the thread it was made on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  static SecretBuffer copy_of(std::string_view bytes);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(data_); }
  const std::uint8_t* bytes() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(data_);
  }
  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  // Grows into new storage of `capacity` bytes (rounded up to a block) when that exceeds the
  // current one.
  void reserve(std::size_t capacity);
  // New bytes are zero; bytes cut off are wiped.
  void resize(std::size_t size);
  // Grows as reserve() does, to at least twice the capacity, so that appending n bytes costs
  // O(log n) moves.
  void append(std::string_view bytes);
  // Wipes the bytes and keeps the storage.
  void clear() noexcept;

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class WipedFrees {
 public:
  WipedFrees() noexcept;
  ~WipedFrees();
  WipedFrees(const WipedFrees&) = delete;
  WipedFrees& operator=(const WipedFrees&) = delete;
};

// Overwrites the 32 KiB of this thread's stack below the caller's frame, where the calls it made
// left what they held: among it the vector registers that the dynamic linker saves there when
// it binds a shared library's symbol at its first call, which may hold bytes just copied
// through them (a request body's). Then clears those registers (x86-64), so that no later save
// of them, at any depth of the stack, writes such bytes down again.
void wipe_stack() noexcept;

// A call that wipe_stack() follows on its thread (a connection's completion handler that
// handled request bytes): while it runs, wipe_stack_soon() leaves the wipe to it, so that the
// steps within it that handle such bytes do not each clear 32 KiB of stack again.
class WipeFollows {
 public:
  WipeFollows() noexcept;
  ~WipeFollows();
  WipeFollows(const WipeFollows&) = delete;
  WipeFollows& operator=(const WipeFollows&) = delete;
};
// wipe_stack(), unless a WipeFollows is open on this thread. For steps that run within such a
// call as often as outside one (on a callback posted to a connection's strand).
void wipe_stack_soon() noexcept;

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot leave out.
void wipe(void* data, std::size_t size) noexcept;
// Overwrites a string's whole storage (its spare capacity and inline buffer included) and
// empties it.
void wipe(std::string& text) noexcept;

namespace secret_memory {
// A block of at least `size` bytes from the pool, zero. Throws std::bad_alloc.
void* allocate(std::size_t size);
// Wipes the block that allocate(size) gave and returns it.
void release(void* block, std::size_t size) noexcept;
// The capacity allocate(size) gives.
std::size_t block_size(std::size_t size) noexcept;
// The bytes of free blocks the pool keeps for reuse, at most.
inline constexpr std::size_t kPoolKeeps = 16 * 1024 * 1024;
// The bytes the pool has mapped, in use and free.
std::size_t pool_bytes() noexcept;
}  // namespace secret_memory

template <class T>
struct SecretAllocator {
  using value_type = T;

  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(secret_memory::allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept {
    secret_memory::release(block, n * sizeof(T));
  }

  friend bool operator==(const SecretAllocator&, const SecretAllocator&) noexcept { return true; }
};

}  // namespace quarn
