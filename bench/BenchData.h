#pragma once

// Inputs shared by the compression, archive and logging benchmarks.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "support/ServerDbFacts.h"

// The folder for benchmark files: OSTREL_BENCH_DIR, else the temporary folder.
inline FileLocation BenchDataFolder() {
  const char* dir = std::getenv("OSTREL_BENCH_DIR");
  return FileLocation(CStringRange(dir != nullptr && dir[0] != '\0' ? dir : "/tmp"));
}

inline FileLocation BenchDataFile(const char* name) { return FileLocation::Join(BenchDataFolder(), CStringRange(name)); }

// A 40-digit hex text (a SHA-1's form) that differs for every n.
inline std::string Hex40(std::uint32_t n) {
  char text[41];
  std::snprintf(text, sizeof text, "%08x%032x", n, n * 2654435761u);
  return text;
}

// Alternating 64 KiB blocks of random bytes and of text lines: half incompressible, half text.
// Written in 1 MiB pieces, so making a large file holds little memory.
inline void WriteMixedData(const FileLocation& location, std::uint64_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"site", "gather", "archive", "version", "download", "content",
                                       "server", "relevance", "action", "the", "of", "and", "fixlet"};
  std::mt19937_64 random(seed);
  FileWritingPath file(location, FileWritingPath::Way::OpenTruncate);
  FileWriter writer(file, 0);
  std::string piece;
  for (std::uint64_t done = 0; done < size;) {
    piece.clear();
    while (piece.size() < (1u << 20)) {
      const std::size_t blockEnd = piece.size() + 65536;
      if ((piece.size() / 65536) % 2 == 0) {
        while (piece.size() < blockEnd) {
          const std::uint64_t r = random();
          piece.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
      } else {
        while (piece.size() < blockEnd) {
          piece += "line ";
          piece += std::to_string(random() % 100000);
          for (int w = 0; w < 8; ++w) {
            piece += ' ';
            piece += kWords[random() % (sizeof kWords / sizeof kWords[0])];
          }
          piece += "\r\n";
        }
        piece.resize(blockEnd);
      }
    }
    const std::uint64_t n = std::min<std::uint64_t>(piece.size(), size - done);
    writer.Write(piece.data(), piece.data() + n);
    done += n;
  }
}

// The process's peak resident set so far, in MiB.
inline double PeakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds (user and system) used so far by this process, or by its waited-for children.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  struct rusage usage {};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The facts of the test database server that a benchmark script started (OSTREL_BENCH_SERVERDB
// names its serverdb.env); `script` names the script in the error without it.
inline std::map<std::string, std::string> ServerDbFacts(const char* script) {
  const char* path = std::getenv("OSTREL_BENCH_SERVERDB");
  std::map<std::string, std::string> facts;
  if (!ReadServerDbFacts(path ? path : "", facts))
    throw std::runtime_error(std::string("run through ") + script + " (OSTREL_BENCH_SERVERDB names serverdb.env)");
  return facts;
}
