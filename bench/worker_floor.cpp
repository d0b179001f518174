// The least a metadata probe can cost: the libraries a media worker uses, loaded once in this
// process, asked for each file in turn with the very call the worker makes for a "probe"
// request (media::ProbeAnswer), with no socket, no engine and no cache in between. The
// metadata benchmark (bench/meta_bench.sh) prints the server's figure for the same files
// against this one.
//
//   worker_floor FILE...
//
// Prints the libraries' load time, the files' count, the elapsed time of all probes, the mean
// per probe, how many failed (the first failure's text) and this process's resident memory
// at the end. Exits 1 when the libraries cannot be loaded, 2 without files.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/worker_ops.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// VmRSS of this process in KiB, or -1 when /proc does not say.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: worker_floor FILE...\n");
    return 2;
  }
  const std::vector<std::string> files(argv + 1, argv + argc);

  const auto load_start = std::chrono::steady_clock::now();
  lumadora::base::Error loaded = lumadora::media::LoadAVLibraries();
  const double load_sec = SecondsSince(load_start);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.Message().c_str());
    return 1;
  }

  size_t failures = 0;
  size_t answer_bytes = 0;
  std::string first_failure;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& file : files) {
    auto answer = lumadora::media::ProbeAnswer(file);
    if (!answer) {
      if (failures++ == 0) {
        first_failure = file + ": " + answer.error().Message();
      }
      continue;
    }
    answer_bytes += answer->size();
  }
  const double elapsed = SecondsSince(start);

  std::printf("libraries loaded in %.1f ms\n", load_sec * 1000);
  std::printf("%zu probes in %.3f s, %.2f ms each (mean), %zu failed, %zu answer bytes\n",
              files.size(), elapsed, elapsed * 1000 / static_cast<double>(files.size()), failures,
              answer_bytes);
  if (failures > 0) {
    std::printf("first failure: %s\n", first_failure.c_str());
  }
  std::printf("resident memory at the end: %ld KiB\n", ResidentKiB());
  std::printf("elapsed_sec=%.6f\n", elapsed);
  return 0;
}
