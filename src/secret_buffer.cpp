#include "secret_buffer.hpp"

#include <malloc.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mutex.hpp"

namespace quarn {

namespace secret_memory {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn">();
}

constexpr std::size_t kSmallestBlock = 64;
constexpr std::size_t kLargestPooled = 256 * 1024;
constexpr std::size_t kClasses = std::countr_zero(kLargestPooled / kSmallestBlock) + 1;
// Blocks of one class are mapped sixteen at a time, in at least a page and at most a MiB.
constexpr std::size_t kBlocksPerMapping = 16;
constexpr std::size_t kLargestMapping = 1024 * 1024;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t class_of(std::size_t size) {
  return static_cast<std::size_t>(
      std::countr_zero(std::bit_ceil(std::max(size, kSmallestBlock)) / kSmallestBlock));
}

// Fresh anonymous memory is zero, so a new block needs no wiping.
void* map_locked(std::size_t bytes) {
  void* mapping =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mapping, bytes, MADV_DONTDUMP);
  if (::mlock(mapping, bytes) != 0) {
    static std::atomic<bool> warned{false};
    const int error = errno;
    if (!warned.exchange(true)) {
      logger().warn(
          "Memory for keys could not be locked ({}): keys may be written to swap. Raise the "
          "memory-lock limit of the process to keep them in memory",
          std::system_category().message(error));
    }
  }
  return mapping;
}

// Released blocks wait here for the next buffer of their class. Each list has room for every
// block of its class ever mapped, so that releasing never allocates. The pool is never
// destroyed: buffers may still be released while static objects are torn down.
struct Pool {
  struct Class {
    std::vector<void*> free;
    std::size_t mapped = 0;
  };
  Mutex mutex;
  std::array<Class, kClasses> classes QUARN_GUARDED_BY(mutex);
  std::size_t free_bytes QUARN_GUARDED_BY(mutex) = 0;
  std::size_t mapped_bytes QUARN_GUARDED_BY(mutex) = 0;
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

std::size_t block_size(std::size_t size) noexcept {
  if (size > kLargestPooled) return (size + page_size() - 1) / page_size() * page_size();
  return std::bit_ceil(std::max(size, kSmallestBlock));
}

void* allocate(std::size_t size) {
  const std::size_t bytes = block_size(size);
  if (bytes > kLargestPooled) return map_locked(bytes);

  MutexLock lock(pool().mutex);
  Pool::Class& pooled = pool().classes[class_of(bytes)];
  if (!pooled.free.empty()) {
    void* block = pooled.free.back();
    pooled.free.pop_back();
    pool().free_bytes -= bytes;
    return block;
  }
  // Rare enough to map under the lock. The list grows first, so that a failure of either step
  // leaves nothing half-done.
  const std::size_t mapping_bytes =
      std::clamp(bytes * kBlocksPerMapping, page_size(), std::max(kLargestMapping, bytes));
  const std::size_t count = mapping_bytes / bytes;
  pooled.free.reserve(pooled.mapped + count);
  auto* mapping = static_cast<char*>(map_locked(mapping_bytes));
  pooled.mapped += count;
  pool().mapped_bytes += mapping_bytes;
  pool().free_bytes += mapping_bytes - bytes;
  // The first block is the caller's.
  for (std::size_t offset = bytes; offset < mapping_bytes; offset += bytes) {
    pooled.free.push_back(mapping + offset);
  }
  return mapping;
}

std::size_t pool_bytes() noexcept {
  MutexLock lock(pool().mutex);
  return pool().mapped_bytes;
}

void release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  const std::size_t bytes = block_size(size);
  wipe(block, bytes);
  if (bytes > kLargestPooled) {
    ::munlock(block, bytes);
    ::munmap(block, bytes);
    return;
  }
  MutexLock lock(pool().mutex);
  Pool::Class& pooled = pool().classes[class_of(bytes)];
  // A block of whole pages can leave its mapping alone; smaller ones share pages, and stay.
  if (pool().free_bytes + bytes > kPoolKeeps && bytes % page_size() == 0) {
    ::munlock(block, bytes);
    ::munmap(block, bytes);
    --pooled.mapped;
    pool().mapped_bytes -= bytes;
    return;
  }
  pooled.free.push_back(block);
  pool().free_bytes += bytes;
}

}  // namespace secret_memory

namespace {
// The WipedFrees alive on this thread.
thread_local int wiped_frees = 0;
}  // namespace

WipedFrees::WipedFrees() noexcept {
  ++wiped_frees;
}

WipedFrees::~WipedFrees() {
  --wiped_frees;
}

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) sodium_memzero(data, size);
}

namespace {

#if defined(__x86_64__)
// Each clears the vector registers of one instruction set; called only where the processor and
// the system have them. Every vector register is the caller's to lose across a call, so that
// clearing them takes nothing from the code around the call.
[[gnu::noinline]] void clear_sse_registers() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
            "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// The whole of the first sixteen, AVX-512's upper halves included.
[[gnu::noinline, gnu::target("avx")]] void clear_avx_registers() noexcept {
  asm volatile("vzeroall" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                     "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// The sixteen that only AVX-512 has, which the C library's copying functions use on such
// processors.
[[gnu::noinline, gnu::target("avx512f")]] void clear_avx512_registers() noexcept {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

struct VectorRegisters {
  // What the processor has and the system saves, as the compiler's runtime reads it.
  const bool avx = __builtin_cpu_supports("avx");
  const bool avx512 = __builtin_cpu_supports("avx512f");
};
#endif

// Clears this thread's vector registers, through which the copying and comparing functions
// move bytes: left there, what a request carried is written to the stack by whatever saves
// them next (the dynamic linker, when it binds a symbol at its first call), wherever that
// happens, and into a core dump's record of the thread.
void clear_vector_registers() noexcept {
#if defined(__x86_64__)
  static const VectorRegisters registers;
  if (registers.avx) {
    clear_avx_registers();
  } else {
    clear_sse_registers();
  }
  if (registers.avx512) clear_avx512_registers();
#endif
}

}  // namespace

// Not inlined, so that its frame lies below the caller's.
[[gnu::noinline]] void wipe_stack() noexcept {
  char area[32 * 1024];
  wipe(area, sizeof area);
  clear_vector_registers();
}

namespace {
// The WipeFollows open on this thread.
thread_local int wipe_follows = 0;
}  // namespace

WipeFollows::WipeFollows() noexcept {
  ++wipe_follows;
}

WipeFollows::~WipeFollows() {
  --wipe_follows;
}

void wipe_stack_soon() noexcept {
  if (wipe_follows == 0) wipe_stack();
}

void wipe(std::string& text) noexcept {
  // capacity() excludes the terminator, so the range stays inside the buffer, inline buffer
  // included.
  wipe(text.data(), text.capacity());
  text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size) {
  resize(size);
}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes) {
  SecretBuffer buffer;
  buffer.append(bytes);
  return buffer;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  release();
}

void SecretBuffer::release() noexcept {
  secret_memory::release(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t grown = secret_memory::block_size(capacity);
  auto* data = static_cast<char*>(secret_memory::allocate(grown));
  if (size_ > 0) std::memcpy(data, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = data;
  size_ = size;
  capacity_ = grown;
}

void SecretBuffer::resize(std::size_t size) {
  reserve(size);
  // Blocks come zero and every byte is wiped when cut off, so bytes past size_ are zero already.
  if (size < size_) wipe(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), 2 * capacity_));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::clear() noexcept {
  wipe(data_, size_);
  size_ = 0;
}

}  // namespace quarn

// ThreadSanitizer's runtime defines every allocation function itself, in the same link: there the
// standard ones stay and freed blocks are not wiped (no dump is taken of a sanitized server).
#if defined(__SANITIZE_THREAD__)
#define QUARN_RUNTIME_ALLOCATES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_RUNTIME_ALLOCATES 1
#endif
#endif

#if !defined(QUARN_RUNTIME_ALLOCATES)
// The process's allocation functions: the standard library's, with WipedFrees's wiping. The
// plain and nothrow forms are all replaced together, so that a sanitizer's allocator sees malloc
// and free paired. The aligned forms are the runtime's, in pairs of their own.
void* operator new(std::size_t size) {
  while (true) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) {
  return ::operator new(size);
}

void operator delete(void* block) noexcept {
  if (block != nullptr && quarn::wiped_frees > 0) quarn::wipe(block, ::malloc_usable_size(block));
  std::free(block);
}

void operator delete[](void* block) noexcept {
  ::operator delete(block);
}

void operator delete(void* block, std::size_t) noexcept {
  ::operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  ::operator delete(block);
}

// A sanitizer's runtime has nothrow forms of its own, which the delete above would free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}
#endif
