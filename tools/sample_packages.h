// Ready-made packages written with write_package: the sample of `kiv-fixture package` and the
// seed corpus of the package fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "package/application.h"
#include "tools/package_writer.h"

namespace kiv_fixtures {

// Four tiles (one without segments) over three blobs, the middle one stored compressed; an
// input, an output and a weight whose name holds a double quote; three host pages, an ordinary
// call and a streaming call with batch ends; two entry points; two configuration writes.
kiv_package::Application sample_application();
PackageOptions sample_options();  // blob 1 stored as Zstandard
std::vector<uint8_t> sample_package();

// Packages that between them reach every path of the reader: (file name, bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> package_fuzz_seeds();

}  // namespace kiv_fixtures
