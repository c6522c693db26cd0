/*
 * Builds a PageBuffer on an AnonymousMapping. allocate() and reserve() both go through map(),
 * choosing a Placement by size or always Reserve. grow() resizes the existing mapping in place, or
 * allocates afresh when nothing is mapped yet.
 */
#include "message/page_buffer.h"

#include <utility>

namespace kiv_message {

using kiv_support::AnonymousMapping;
using kiv_support::IoError;
using kiv_support::Placement;
using kiv_support::Result;

Result<PageBuffer, IoError> PageBuffer::map(size_t size, Placement placement) {
  PageBuffer buffer;
  // A zero size maps nothing; a later grow() then allocates once it gets a nonzero size.
  if (size == 0) return buffer;
  KIV_TRY(buffer.mapping_, AnonymousMapping::map(size, placement));
  buffer.size_ = size;
  return buffer;
}

Result<PageBuffer, IoError> PageBuffer::allocate(size_t size) {
  // A size that rounds up to exactly one huge page is not small, so it gets HugeAligned.
  const bool small = kiv_support::round_up(size, kiv_support::kPage) < kiv_support::kHugePage;
  return map(size, small ? Placement::Small : Placement::HugeAligned);
}

Result<PageBuffer, IoError> PageBuffer::reserve(size_t size) {
  return map(size, Placement::Reserve);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : mapping_(std::move(other.mapping_)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  mapping_ = std::move(other.mapping_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

Result<void, IoError> PageBuffer::grow(size_t size) {
  // Equal or smaller sizes do nothing; size_ never shrinks here.
  if (size <= size_) return {};
  if (!mapping_) {
    KIV_TRY(*this, allocate(size));
    return {};
  }
  // size_ changes only after resize succeeds, so a failure keeps the old size.
  KIV_TRY_VOID(mapping_.resize(size));
  size_ = size;
  return {};
}

}  // namespace kiv_message
