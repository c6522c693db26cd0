// Reading a message's root under this module's limits, with the Cap'n Proto reader's exceptions
// turned into values. The reader throws on a bad pointer, on the traversal limit and on nesting
// anywhere in a conversion, so the reader and the conversion that follows its pointers sit in
// one try; the package and profile readers share this block instead of each writing it.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstdint>
#include <vector>

#include "message/message_error.h"
#include "message/message_input.h"
#include "support/result.h"

namespace kiv_message {

// Calls `convert(root, options)` on the `Root` of the message in `segments` (`words` words long),
// read with reader_options(words). Its result, or a CapnpError for what the reader threw; the
// error type of that result must be constructible from a CapnpError.
template <typename Root, typename Convert>
auto with_root(const std::vector<kj::ArrayPtr<const capnp::word>>& segments, uint64_t words,
               Convert&& convert)
    -> decltype(convert(std::declval<typename Root::Reader>(),
                        std::declval<const capnp::ReaderOptions&>())) {
  try {
    const capnp::ReaderOptions options = reader_options(words);
    capnp::SegmentArrayMessageReader reader(kj::arrayPtr(segments.data(), segments.size()),
                                            options);
    return convert(reader.getRoot<Root>(), options);
  } catch (const kj::Exception& e) {
    return kiv_support::err(CapnpError(e.getDescription().cStr()));
  }
}

}  // namespace kiv_message
