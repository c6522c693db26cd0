// The floor for profile-render: the profile's page document encoded once as JSON and written
// once to a file, timed inside the process after the profile has been read. profile-render
// adds reading the profile and the template around the same document.
//
// usage: profile_render_floor PROFILE OUT.json
// prints: read_s=... encode_s=... write_s=... bytes=...
#include <fcntl.h>

#include <chrono>
#include <cstdio>

#include "cli/profile_render.h"
#include "profile/profile.h"
#include "support/file.h"
#include "support/owned_fd.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: profile_render_floor PROFILE OUT.json\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto report =
      kiv_profile::ProfileReport::read(kiv_support::OwnedFd(::open(argv[1], O_RDONLY | O_CLOEXEC)));
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().message().c_str());
    return 1;
  }
  const double read_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  kiv_veded::PageText json;
  if (!json.reserve(report->sample_count() * 160 + 4096) ||
      !kiv_veded::append_profile_json(json, *report)) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  const double encode_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const std::string_view text = json.text();
  if (!kiv_support::write_file(argv[2],
                               {reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    std::perror(argv[2]);
    return 1;
  }
  const double write_s = seconds_since(start);
  std::printf("read_s=%.3f encode_s=%.3f write_s=%.3f bytes=%zu\n", read_s, encode_s, write_s,
              text.size());
  return 0;
}
