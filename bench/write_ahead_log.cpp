// What reading an owner's write-ahead log costs its first opening in a process: a log of 1000
// frames (4 MiB, where the engine's automatic checkpoint keeps it at most), whole, and one with
// 4 KiB inverted in its middle. The log is read from the page cache, as right after a crash.
#include "database/write_ahead_log.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A log of `frames` one-page commits, copied while its connection still holds it.
fs::path make_log(const fs::path& dir, int frames) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "owner.db3").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
               "CREATE TABLE t (v BLOB);",
               nullptr, nullptr, nullptr);
  for (int i = 2; i < frames; ++i) {
    sqlite3_exec(db, "INSERT INTO t VALUES (randomblob(10));", nullptr, nullptr, nullptr);
  }
  fs::copy_file(dir / "owner.db3-wal", dir / "copy.db3-wal", fs::copy_options::overwrite_existing);
  sqlite3_close(db);
  return dir / "copy.db3-wal";
}

const fs::path& whole_log() {
  static const fs::path path = make_log(fs::temp_directory_path() / "bench-wal-whole", 1000);
  return path;
}

const fs::path& damaged_log() {
  static const fs::path path = [] {
    const fs::path log = make_log(fs::temp_directory_path() / "bench-wal-damaged", 1000);
    std::fstream stream(log, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(4096, '\0');
    const auto middle = static_cast<std::streamoff>(fs::file_size(log) / 2);
    stream.seekg(middle);
    stream.read(bytes.data(), 4096);
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    stream.seekp(middle);
    stream.write(bytes.data(), 4096);
    return log;
  }();
  return path;
}

void BM_ScanWholeLog(benchmark::State& state) {
  whole_log();  // made before the clock runs
  for (auto _ : state) {
    const auto scan = quarn::database::scan_write_ahead_log(whole_log());
    if (scan.damaged()) std::abort();
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(whole_log())));
}
BENCHMARK(BM_ScanWholeLog)->Unit(benchmark::kMillisecond);

void BM_ScanDamagedLog(benchmark::State& state) {
  damaged_log();
  for (auto _ : state) {
    const auto scan = quarn::database::scan_write_ahead_log(damaged_log());
    if (!scan.damaged()) std::abort();
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_ScanDamagedLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
