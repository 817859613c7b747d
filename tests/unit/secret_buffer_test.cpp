#include "secret_buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn {
namespace {

// Released storage of up to 256 KiB stays mapped in its pool while the pool keeps less than
// kPoolKeeps free, so a test can look at it after the buffer let it go.
std::string bytes_at(const char* storage, std::size_t size) {
  return std::string(storage, size);
}

std::string zeros(std::size_t size) {
  return std::string(size, '\0');
}

TEST(SecretBuffer, KeepsItsBytesAcrossGrowthAndWipesWhatItLeaves) {
  SecretBuffer buffer = SecretBuffer::copy_of("key:");
  std::string expected = "key:";
  const char* first = buffer.data();
  const std::size_t first_capacity = buffer.capacity();
  EXPECT_GE(first_capacity, 64u);

  // Growing by pieces moves the bytes each time the storage is outgrown, up to the largest
  // pooled block.
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    buffer.append(piece);
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_NE(buffer.data(), first);
  EXPECT_EQ(bytes_at(first, first_capacity), zeros(first_capacity));

  // Cut-off bytes are wiped; new bytes are zero.
  buffer.resize(4);
  EXPECT_EQ(buffer.view(), "key:");
  EXPECT_EQ(bytes_at(buffer.data() + 4, 100), zeros(100));
  buffer.resize(8);
  EXPECT_EQ(buffer.view(), std::string("key:") + zeros(4));

  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(bytes_at(buffer.data(), 8), zeros(8));
}

TEST(SecretBuffer, ReleasingWipesEveryByteOfTheStorage) {
  const auto released = [](SecretBuffer& buffer, auto&& release) {
    const char* storage = buffer.data();
    const std::size_t capacity = buffer.capacity();
    release();
    return bytes_at(storage, capacity);
  };
  for (std::size_t size : {1u, 64u, 65u, 4096u, 200000u}) {
    SecretBuffer buffer = SecretBuffer::copy_of(std::string(size, 'k'));
    const std::size_t assigned_capacity = buffer.capacity();
    EXPECT_EQ(released(buffer, [&] { buffer = SecretBuffer(); }), zeros(assigned_capacity)) << size;

    std::optional<SecretBuffer> held = SecretBuffer::copy_of(std::string(size, 'k'));
    const std::size_t capacity = held->capacity();
    EXPECT_EQ(released(*held, [&] { held.reset(); }), zeros(capacity)) << size;
  }

  // A move hands the storage over and leaves nothing behind.
  SecretBuffer from = SecretBuffer::copy_of("secret");
  const char* storage = from.data();
  SecretBuffer to = std::move(from);
  EXPECT_EQ(to.data(), storage);
  EXPECT_EQ(from.data(), nullptr);
  EXPECT_EQ(from.size(), 0u);

  // Larger buffers are mapped on their own and work the same way.
  SecretBuffer large(3 * 1024 * 1024 + 7);
  large.data()[large.size() - 1] = 'x';
  large.append("tail");
  EXPECT_EQ(large.view().substr(large.size() - 5), "xtail");
}

TEST(SecretBuffer, AllocatorGivesContainersTheSameStorage) {
  std::vector<char, SecretAllocator<char>> bytes(1000, 'k');
  const char* storage = bytes.data();
  const std::size_t size = bytes.size();
  bytes = {};
  bytes.shrink_to_fit();
  EXPECT_EQ(bytes_at(storage, size), zeros(size));
}

// A burst of connections' buffers does not stay locked once they are gone.
TEST(SecretBuffer, PoolGivesBackWhatItKeepsBeyondItsWatermark) {
  const std::size_t before = secret_memory::pool_bytes();
  {
    std::vector<SecretBuffer> held;
    for (int i = 0; i < 1024; ++i) held.emplace_back(64 * 1024);
    EXPECT_GE(secret_memory::pool_bytes(), before + 64 * 1024 * 1024);
  }
  EXPECT_LE(secret_memory::pool_bytes(), before + secret_memory::kPoolKeeps);
  // What it kept serves again.
  SecretBuffer again(64 * 1024);
  EXPECT_EQ(again.view(), zeros(64 * 1024));
}

// Threads taking and returning blocks of the same sizes at once: a block handed out twice would
// show up as another thread's bytes.
TEST(SecretBuffer, PoolServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> faults(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &faults] {
      const char mark = static_cast<char>('a' + t);
      for (int round = 0; round < 2000; ++round) {
        std::vector<SecretBuffer> held;
        for (std::size_t size : {16u, 100u, 1000u, 5000u}) {
          held.push_back(SecretBuffer::copy_of(std::string(size, mark)));
        }
        std::this_thread::yield();
        for (const SecretBuffer& buffer : held) {
          if (buffer.view() != std::string(buffer.size(), mark)) ++faults[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace quarn
