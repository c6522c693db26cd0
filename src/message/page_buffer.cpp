// Huge-page-advised anonymous mappings; see page_buffer.h for why.
#include "message/page_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "support/huge_pages.h"

namespace kiv_message {

namespace {

using kiv_support::kHugePage;
constexpr size_t kPage = 4096;

size_t round_up(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

}  // namespace

kiv_support::Result<PageBuffer, kiv_support::IoError> PageBuffer::allocate(size_t size) {
  if (size == 0) return PageBuffer();
  if (size > (size_t{1} << 47)) return kiv_support::err(kiv_support::IoError::from_errno(ENOMEM));
  const size_t length = round_up(size, kPage);
  if (length < kHugePage) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return kiv_support::err(kiv_support::IoError::last_os_error());
    return PageBuffer(static_cast<uint8_t*>(p), size);
  }
  void* p = kiv_support::map_huge_aligned(length);
  if (p == nullptr) return kiv_support::err(kiv_support::IoError::last_os_error());
  return PageBuffer(static_cast<uint8_t*>(p), size);
}

kiv_support::Result<PageBuffer, kiv_support::IoError> PageBuffer::reserve(size_t size) {
  if (size == 0) return PageBuffer();
  if (size > (size_t{1} << 47)) return kiv_support::err(kiv_support::IoError::from_errno(ENOMEM));
  const size_t length = round_up(size, kPage);
  void* p = kiv_support::reserve_huge_aligned(length);
  if (p == nullptr) return kiv_support::err(kiv_support::IoError::last_os_error());
  return PageBuffer(static_cast<uint8_t*>(p), size);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  release();
}

void PageBuffer::release() {
  if (data_ != nullptr) munmap(data_, round_up(size_, kPage));
  data_ = nullptr;
  size_ = 0;
}

kiv_support::Result<void, kiv_support::IoError> PageBuffer::grow(size_t size) {
  if (size <= size_) return {};
  if (data_ == nullptr) {
    KIV_TRY(auto fresh, allocate(size));
    *this = std::move(fresh);
    return {};
  }
  if (size > (size_t{1} << 47)) return kiv_support::err(kiv_support::IoError::from_errno(ENOMEM));
  const size_t old_length = round_up(size_, kPage);
  const size_t new_length = round_up(size, kPage);
  if (new_length != old_length) {
    void* p = mremap(data_, old_length, new_length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return kiv_support::err(kiv_support::IoError::last_os_error());
    data_ = static_cast<uint8_t*>(p);
    if (new_length >= kHugePage) madvise(data_, new_length, MADV_HUGEPAGE);
  }
  size_ = size;
  return {};
}

}  // namespace kiv_message
