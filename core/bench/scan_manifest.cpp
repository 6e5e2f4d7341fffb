// Writes a packaged baseline manifest of N hash signatures (with their provenance) into a
// folder, for timing scans against a realistic signature count:
//   bench_scan_manifest FOLDER [COUNT]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/signatures/manifest_fixture.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [COUNT]\n", argv[0]);
    return 2;
  }
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  namespace manifests = kelvanor::testing::manifests;
  manifests::write_manifest(argv[1], manifests::manifest_of_size(count));
  return 0;
}
