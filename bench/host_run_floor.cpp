// The floor of `kiv-cli host-run` moving one call's data: read the input file into a buffer
// advised onto huge pages, copy it into a second one (the host page) PAGE bytes at a time, and
// from there into a third (the output image, zero-filled first), then write the output file with
// one call. With PAGE equal to the input size this is an ordinary call; with a smaller PAGE the
// data passes through the page in batches, as on the streaming path.
//
// usage: host_run_floor INPUT OUTPUT PAGE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char* huge_buffer(size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  ::madvise(data, size, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: host_run_floor INPUT OUTPUT PAGE\n");
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) return 1;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t page = std::min<size_t>(std::strtoull(argv[3], nullptr, 10), size);
  if (page == 0) return 2;

  unsigned char* input = huge_buffer(size);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::read(in, input + done, size - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  ::close(in);

  unsigned char* host_page = huge_buffer(page);
  unsigned char* output = huge_buffer(size);
  std::memset(output, 0, size);
  for (size_t at = 0; at < size; at += page) {
    const size_t n = std::min(page, size - at);
    std::memcpy(host_page, input + at, n);
    std::memcpy(output + at, host_page, n);
  }

  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return 1;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(out, output + done, size - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return ::close(out) == 0 ? 0 : 1;
}
