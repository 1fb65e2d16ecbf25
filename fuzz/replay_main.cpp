// SPDX-License-Identifier: MIT
// Replays a fuzz target without libFuzzer, so that every build (gcc, the
// sanitizer build, CI) runs it: first the target's hand-made inputs, then a
// fixed number of inputs derived from them and from plain noise by a
// fixed-seed generator. The same inputs come out on every run, so a failure
// is reproducible by its index.
//
//   fuzz_replay_X                      the hand-made inputs and the derived ones
//   fuzz_replay_X --count N --seed S   another number, another sequence
//   fuzz_replay_X --corpus DIR ...     the files of DIR (in name order) join
//                                      the hand-made inputs: they run, and
//                                      the derived inputs come from them too
//   fuzz_replay_X --write-seeds DIR    writes the hand-made inputs as files
//                                      (a starting corpus for the real fuzzer)
//   fuzz_replay_X --dump N FILE        writes derived input N to FILE
//   fuzz_replay_X FILE...              runs the given inputs (e.g. a crash file)
//
// A broken invariant aborts inside the target (a sanitizer ends the process
// its own way); either way this driver then names the input that was running.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/replay.h"

// Under AddressSanitizer a report ends the process without abort().
#if defined(__SANITIZE_ADDRESS__)
#define KAMVIO_HAVE_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAMVIO_HAVE_DEATH_CALLBACK 1
#endif
#endif
#if defined(KAMVIO_HAVE_DEATH_CALLBACK)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using kamvio::fuzz::Bytes;

// splitmix64: fully specified, so the sequence is the same everywhere.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }

 private:
  uint64_t state_;
};

// Bytes that matter to the targets: counts, lengths and codes at their edges.
const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x0C, 0x10, 0x1F, 0x20, 0x36,
                                0x3F, 0x40, 0x7F, 0x80, 0x81, 0xBC, 0xFE, 0xFF};

void Mutate(Generator& g, Bytes* b, const std::vector<kamvio::fuzz::Seed>& seeds) {
  const size_t steps = 1 + g.Below(6);
  for (size_t step = 0; step < steps; ++step) {
    switch (g.Below(8)) {
      case 0:  // flip a bit
        if (!b->empty()) (*b)[g.Below(b->size())] ^= static_cast<uint8_t>(1u << g.Below(8));
        break;
      case 1:  // set a byte to an edge value
        if (!b->empty()) (*b)[g.Below(b->size())] = kInteresting[g.Below(sizeof kInteresting)];
        break;
      case 2:  // set a byte at random
        if (!b->empty()) (*b)[g.Below(b->size())] = g.Byte();
        break;
      case 3: {  // insert a few random bytes
        const size_t at = g.Below(b->size() + 1);
        const size_t n = 1 + g.Below(8);
        for (size_t i = 0; i < n; ++i) b->insert(b->begin() + static_cast<std::ptrdiff_t>(at), g.Byte());
        break;
      }
      case 4: {  // erase a range
        if (b->empty()) break;
        const size_t at = g.Below(b->size());
        const size_t n = 1 + g.Below(std::min<size_t>(16, b->size() - at));
        b->erase(b->begin() + static_cast<std::ptrdiff_t>(at), b->begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5:  // cut the end off
        b->resize(g.Below(b->size() + 1));
        break;
      case 6: {  // a 32-bit edge value somewhere (lengths, counts, totals)
        if (b->size() < 4) break;
        static const uint32_t kWords[] = {0, 1, 8, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00FFFFFF, 0x1000, 54};
        const uint32_t w = kWords[g.Below(sizeof kWords / sizeof kWords[0])];
        const size_t at = g.Below(b->size() - 3);
        for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (24 - 8 * i));
        break;
      }
      default: {  // splice in a piece of another seed
        if (seeds.empty()) break;
        const Bytes& other = seeds[g.Below(seeds.size())].input;
        if (other.empty()) break;
        const size_t from = g.Below(other.size());
        const size_t n = 1 + g.Below(std::min<size_t>(64, other.size() - from));
        const size_t at = g.Below(b->size() + 1);
        b->insert(b->begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
    }
  }
}

Bytes Derive(Generator& g, const std::vector<kamvio::fuzz::Seed>& seeds) {
  Bytes b;
  if (seeds.empty() || g.Below(5) == 0) {
    b.resize(g.Below(600));
    for (uint8_t& x : b) x = g.Byte();
    return b;
  }
  b = seeds[g.Below(seeds.size())].input;
  Mutate(g, &b, seeds);
  return b;
}

// The input running now, for the last words of a dying process.
char g_current[512] = "";

void SayWhichInput() {
  const char prefix[] = "\nfuzz_replay: died while running ";
  ssize_t ignored = ::write(2, prefix, sizeof prefix - 1);
  ignored = ::write(2, g_current, std::strlen(g_current));
  ignored = ::write(2, "\n", 1);
  (void)ignored;
}

void OnAbort(int) {
  SayWhichInput();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void Run(const Bytes& input, const char* what, unsigned long long index) {
  std::snprintf(g_current, sizeof g_current, "%s %llu", what, index);
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--corpus DIR] [--count N] [--seed S] [--dump N FILE] [--write-seeds DIR] [FILE...]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, OnAbort);
#if defined(KAMVIO_HAVE_DEATH_CALLBACK)
  __sanitizer_set_death_callback(SayWhichInput);
#endif
  unsigned long long count = KAMVIO_REPLAY_COUNT;
  unsigned long long dumpIndex = 0;
  std::string dumpFile;
  unsigned long long seed = 0x4B616D76696Full;  // any fixed value
  std::string seedDir;
  std::string corpusDir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dump" && i + 2 < argc) {
      dumpIndex = std::strtoull(argv[++i], nullptr, 0);
      dumpFile = argv[++i];
    } else if ((arg == "--count" || arg == "--seed" || arg == "--write-seeds" || arg == "--corpus") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--count") count = std::strtoull(value, nullptr, 0);
      if (arg == "--seed") seed = std::strtoull(value, nullptr, 0);
      if (arg == "--write-seeds") seedDir = value;
      if (arg == "--corpus") corpusDir = value;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(argv[0]);
    } else {
      files.push_back(arg);
    }
  }

  std::vector<kamvio::fuzz::Seed> seeds = kamvio::fuzz::Seeds();
  if (!corpusDir.empty()) {
    // Name order, not the file system's: the same sequence on every machine.
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(corpusDir, error)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "cannot list %s: %s\n", corpusDir.c_str(), error.message().c_str());
      return 1;
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.eof() && !in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      seeds.push_back({path.string(), input});
    }
  }
  if (!seedDir.empty()) {
    for (const auto& s : kamvio::fuzz::Seeds()) {
      std::ofstream out(seedDir + "/" + s.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.input.data()), static_cast<std::streamsize>(s.input.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", seedDir.c_str(), s.name.c_str());
        return 1;
      }
    }
    std::printf("%zu inputs written to %s\n", kamvio::fuzz::Seeds().size(), seedDir.c_str());
    return 0;
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      std::snprintf(g_current, sizeof g_current, "file %s", f.c_str());
      const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu inputs ran, no invariant broken\n", files.size());
    return 0;
  }

  Generator g(seed);
  if (!dumpFile.empty()) {
    Bytes input;
    for (unsigned long long i = 0; i <= dumpIndex; ++i) input = Derive(g, seeds);
    std::ofstream out(dumpFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    return out ? 0 : 1;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::snprintf(g_current, sizeof g_current, "input \"%s\"", seeds[i].name.c_str());
    LLVMFuzzerTestOneInput(seeds[i].input.data(), seeds[i].input.size());
  }
  for (unsigned long long i = 0; i < count; ++i) Run(Derive(g, seeds), "derived input", i);
  std::printf("%zu given and %llu derived inputs ran, no invariant broken\n", seeds.size(), count);
  return 0;
}
