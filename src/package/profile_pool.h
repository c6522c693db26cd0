// Interned texts and metadata lists of a profile. A profile repeats a few dozen operation and
// kernel names and a few metadata lists millions of times (each sample carries its own copy on
// the wire); the reader keeps one copy of each, checked as UTF-8 once, and every step views it.
// Equal texts of one report therefore share one address, which the query engine uses to find a
// sample's group without hashing its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "package/package_error.h"
#include "package/profile.h"
#include "support/result.h"

namespace kiv_package {

class ProfilePool {
 public:
  // The pooled copy of `text`; Utf8 when the text is not valid UTF-8. The empty text is the
  // empty view.
  kiv_support::Result<std::string_view, PackageError> text(std::string_view text);

  // The pooled copy of a metadata list whose texts are already pooled.
  std::span<const ProfileMetadata> metadata(std::span<const ProfileMetadata> entries);

 private:
  // Bump allocation in blocks that never move, so views stay valid as the pool grows.
  template <class T>
  class Arena {
   public:
    T* allocate(size_t count);

   private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    T* next_ = nullptr;
    size_t left_ = 0;
  };

  // Open addressing over pooled values, found by hash and compared by content.
  struct Slot {
    uint64_t hash = 0;
    const void* data = nullptr;
    size_t size = 0;
  };
  template <class Equal>
  Slot* find(std::vector<Slot>& table, size_t& used, uint64_t hash, const Equal& equal);

  Arena<char> chars_;
  Arena<ProfileMetadata> entries_;
  std::vector<Slot> texts_ = std::vector<Slot>(1024);
  size_t texts_used_ = 0;
  std::vector<Slot> lists_ = std::vector<Slot>(256);
  size_t lists_used_ = 0;
};

}  // namespace kiv_package
