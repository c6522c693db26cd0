// Reading back what the compressing sinks wrote: a gzip file's content, and a Zstandard file's
// content with what its frames declare of themselves.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

#include "support/file.h"

namespace kiv_sink_testing {

inline std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string out;
  char buffer[65536];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  gzclose(file);
  return out;
}

// A Zstandard file's content, and what its frames say of themselves.
struct ZstdContent {
  std::string text;
  size_t frames = 0;
  bool sized = false;        // a frame declares its content size
  bool checksummed = false;  // every frame carries a checksum
};

inline ZstdContent unzstd(const std::string& path) {
  auto read = kiv_support::read_file(path);
  EXPECT_TRUE(read.ok()) << path;
  const std::string bytes = read ? std::string(read->begin(), read->end()) : std::string();
  ZstdContent out;
  out.checksummed = true;
  for (std::string_view rest = bytes; !rest.empty(); ++out.frames) {
    // The frame header's descriptor follows the 4-byte magic number: bits 7-6 the content
    // size's field size (a single-segment frame always has one), bit 5 single segment, bit 2
    // the checksum.
    const size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame) || rest.substr(0, 4) != "\x28\xB5\x2F\xFD") return {};
    const auto descriptor = static_cast<unsigned char>(rest[4]);
    out.sized = out.sized || (descriptor >> 6) != 0 || (descriptor & 0x20) != 0;
    out.checksummed = out.checksummed && (descriptor & 0x04) != 0;
    rest.remove_prefix(frame);
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(left)) break;
    out.text.append(buffer.data(), o.pos);
  }
  ZSTD_freeDCtx(context);
  if (left != 0) out.text = "(truncated or corrupt)";
  return out;
}

}  // namespace kiv_sink_testing
