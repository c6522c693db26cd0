#include "driver/host_session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_set>

#include "support/anonymous_memory.h"
#include "support/little_endian.h"
#include "support/log.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_package::HostCall;
using kiv_support::err;

namespace {

// attach_buffer takes sizes of up to 32 bits.
constexpr uint64_t kLargestHostBuffer = UINT32_MAX;

}  // namespace

DriverResult<HostSession> HostSession::create(const Device& device,
                                              kiv_package::HostExchange protocol) {
  const uint64_t granule = kiv_support::page_size();
  if ((granule & (granule - 1)) != 0) return err(DriverError::invalid("invalid host page size"));
  const std::unordered_set<uint32_t> attached(protocol.attach_order.begin(),
                                              protocol.attach_order.end());
  PageMap pages;
  std::vector<uint32_t> unbacked;
  uint64_t offset = 0;
  for (const kiv_package::HostPage& page : protocol.pages) {
    // attach refuses such a page, so the session never runs a call: it needs no memory, and
    // allocating it would fill gigabytes before the refusal.
    if (page.size > kLargestHostBuffer && attached.contains(page.index)) {
      pages[page.index] = HostPageRange{0, page.size};
      unbacked.push_back(page.index);
      continue;
    }
    if (offset > UINT64_MAX - (granule - 1)) {
      return err(DriverError::invalid("host page arena is too large"));
    }
    const uint64_t start = (offset + granule - 1) / granule * granule;
    if (page.size > UINT64_MAX - start) {
      return err(DriverError::invalid("host page arena is too large"));
    }
    pages[page.index] = HostPageRange{start, page.size};
    offset = start + page.size;
  }
  const uint64_t arena_size = std::max<uint64_t>(offset, 1);
  // Unbacked pages lie at the arena's end: none of their bytes is inside it.
  for (uint32_t index : unbacked) {
    if (pages[index].size > kLargestHostBuffer) pages[index].offset = arena_size;
  }
  KIV_TRY(HostBuffer storage, HostBuffer::create(arena_size));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

HostSession::~HostSession() {
  detach_attached();
}

void HostSession::detach_attached() {
  // A vector destroys its elements first to last; the slots go last to first.
  while (!attachments_.empty()) attachments_.pop_back();
}

DriverResult<void> HostSession::attach() {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "attaching host exchange pages",
                log::u("pages", protocol_.attach_order.size()));
  KIV_TRY_VOID(device_->detach_all_buffers());
  attachments_.reserve(attachments_.size() + protocol_.attach_order.size());
  for (uint32_t index : protocol_.attach_order) {
    auto page = pages_.find(index);
    if (page == pages_.end()) {
      return err(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    KIV_TRY_VOID(device_->write_config(reg::kHostExchangeEnable, kHostExchangeEnableValue));
    auto attachment = BufferAttachment::create(
        *device_, index, storage_.data() + page->second.offset, page->second.size);
    if (!attachment) {
      detach_attached();
      return err(std::move(attachment).error());
    }
    attachments_.push_back(std::move(attachment).value());
  }
  return {};
}

DriverResult<void> HostSession::start() {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "starting host exchange session",
                log::u("startup_mark", protocol_.startup_mark));
  KIV_TRY_VOID(device_->write_config(reg::kHostExchangeEnable, kHostExchangeEnableValue));
  KIV_TRY_VOID(device_->set_mark(1));
  KIV_TRY_VOID(device_->wait_mark(reg::kAcknowledge, 0, kMarkTimeout));
  KIV_TRY_VOID(attach());
  KIV_TRY_VOID(acknowledge_device());
  KIV_TRY_VOID(device_->wait_mark(reg::kAcknowledge, 0, kMarkTimeout));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "host exchange session started");
  return {};
}

DriverResult<void> HostSession::acknowledge_device() const {
  return device_->write_sync_mark(reg::kAcknowledge, 1);
}

DriverResult<void> HostSession::write_command(const HostCall& call) {
  auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return err(DriverError::invalid("missing command page"));
  // Validation keeps the word inside its page; a page without memory (see create) has no room
  // for it, as for a slice.
  const uint64_t at = page->second.offset + protocol_.command_offset;
  if (at < page->second.offset ||
      !kiv_support::store_le32(storage_.bytes_mut(), static_cast<size_t>(at), call.command)) {
    return err(
        DriverError::invalid(fmt::format("host page {} has no memory", protocol_.command_page)));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

DriverResult<HostCall> HostSession::find_call(std::string_view name) const {
  for (const HostCall& call : protocol_.calls) {
    if (call.name == name) return call;
  }
  return err(DriverError::invalid(fmt::format("unknown host call {}", name)));
}

std::optional<uint64_t> HostSession::input_size(std::string_view name) const {
  for (const HostCall& call : protocol_.calls) {
    if (call.name != name) continue;
    auto size = data_size(call, call.inputs);
    if (!size) return std::nullopt;
    return *size;
  }
  return std::nullopt;
}

DriverResult<HostData> HostSession::invoke(std::string_view name, std::span<const uint8_t> input) {
  return invoke_with(name, input, nullptr);
}

DriverResult<HostData> HostSession::invoke_reusing_input(std::string_view name, HostData input) {
  return invoke_with(name, input, &input);
}

DriverResult<HostData> HostSession::invoke_with(std::string_view name,
                                                std::span<const uint8_t> input,
                                                HostData* reusable) {
  if (!attached()) return err(DriverError::invalid("host session not attached"));
  for (const HostCall& call : protocol_.calls) {
    if (call.name != name) continue;
    if (host_call_reuses_storage(call)) {
      KIV_TRY(HostCall run, invoke_streaming_deferred(name, input, reusable));
      return collect(run);
    }
    break;
  }
  KIV_TRY(HostCall call, prepare(name, input, reusable));
  return drive(call);
}

DriverResult<HostCall> HostSession::prepare(std::string_view name, std::span<const uint8_t> input,
                                            HostData* reusable) {
  KIV_TRY(HostCall call, find_call(name));
  // An output slice ending beyond 64 bits is refused before any page is written, as on the
  // streaming path.
  KIV_TRY_VOID(data_size(call, call.outputs));
  // An image left by a failed streaming call belongs to that call: collect must not gather
  // this call's slices into it.
  streamed_output_.reset();
  prepared_output_.reset();
  // The output image is made before any page is written, so that an output this process
  // cannot hold is refused before the device runs the call. A wrong input length is reported
  // first, as on the streaming path.
  KIV_TRY(uint64_t input_size, data_size(call, call.inputs));
  const bool reuse = reusable != nullptr && reusable->data() == input.data() &&
                     reusable->size() == input.size() && input.size() == input_size;
  if (reuse) {
    // The input's memory is already resident: grown to the output size here (the input stays
    // at its start), it becomes the output image once the input is in the pages.
    KIV_TRY(uint64_t output_size, data_size(call, call.outputs));
    if (!reusable->grow(output_size)) {
      return err(DriverError::invalid(
          fmt::format("{} output of {} bytes cannot be allocated", call.name, output_size)));
    }
    input = std::span<const uint8_t>(reusable->data(), input_size);
  } else if (input.size() == input_size) {
    KIV_TRY(uint64_t output_size, data_size(call, call.outputs));
    KIV_TRY(HostData image, zero_image(call, output_size));
    prepared_output_ = std::move(image);
  }
  KIV_TRY_VOID(copy_input(storage_, pages_, call, input));
  KIV_TRY_VOID(poison_output(storage_, pages_, call));
  if (reuse) {
    KIV_TRY(uint64_t output_size, data_size(call, call.outputs));
    reusable->truncate(static_cast<size_t>(output_size));
    // Only the input's bytes need clearing: grow left the rest zero.
    const size_t used = std::min<size_t>(reusable->size(), static_cast<size_t>(input_size));
    if (used != 0) std::memset(reusable->data(), 0, used);
    prepared_output_ = std::move(*reusable);
  }
  KIV_TRY_VOID(write_command(call));
  return call;
}

DriverResult<HostData> HostSession::drive(const HostCall& call) {
  KIV_TRY_VOID(drive_handshake(call));
  KIV_TRY(HostData output, collect(call));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "host exchange call completed",
                log::text("call", call.name), log::u("output_bytes", output.size()));
  return output;
}

DriverResult<void> HostSession::finish_phase(const HostCall& call, uint32_t phase) const {
  auto waited = device_->wait_mark(reg::kAcknowledge, 0, kMarkTimeout);
  if (!waited) {
    return err(DriverError::timeout(fmt::format("host call {} phase {}/{}: {}", call.name, phase,
                                                call.phases, waited.error().message())));
  }
  return {};
}

DriverResult<void> HostSession::drive_handshake(const HostCall& call) const {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "invoking host exchange call",
                log::text("call", call.name), log::u("command", call.command),
                log::u("phases", call.phases));
  for (uint32_t p = 0; p < call.phases; ++p) {
    KIV_TRY_VOID(device_->wait_mark(reg::kAcknowledge, 0, kMarkTimeout));
    KIV_TRY_VOID(acknowledge_device());
    KIV_TRY_VOID(finish_phase(call, p));
  }
  return {};
}

DriverResult<HostData> HostSession::collect(const HostCall& call) {
  if (!streamed_output_) {
    std::optional<HostData> prepared = std::move(prepared_output_);
    prepared_output_.reset();
    KIV_TRY(uint64_t size, data_size(call, call.outputs));
    if (!prepared || prepared->size() != size) return copy_output(storage_, pages_, call);
    KIV_TRY_VOID(gather_output(storage_, pages_, call, *prepared));
    return std::move(*prepared);
  }
  prepared_output_.reset();
  StreamedOutput output = std::move(*streamed_output_);
  streamed_output_.reset();
  for (size_t i = output.count; i < call.outputs.size(); ++i) {
    KIV_TRY_VOID(capture_output_slice(storage_, pages_, call.outputs[i], output));
  }
  return std::move(output.bytes);
}

DriverResult<HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                              std::span<const uint8_t> input,
                                                              HostData* reusable) {
  if (!attached()) return err(DriverError::invalid("host session not attached"));
  KIV_TRY(HostCall call, find_call(name));
  KIV_TRY(uint64_t input_size, data_size(call, call.inputs));
  if (input.size() != input_size) {
    return err(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, input_size)));
  }
  KIV_TRY(uint64_t output_size, data_size(call, call.outputs));
  prepared_output_.reset();
  // With a reusable input, its memory (grown now, so that an output this process cannot hold
  // is still refused up front) becomes the output image once no input batch is left to move:
  // every capture comes after the last input batch.
  bool reuse =
      reusable != nullptr && reusable->data() == input.data() && reusable->size() == input.size();
  if (reuse) {
    if (!reusable->grow(output_size)) {
      return err(DriverError::invalid(
          fmt::format("{} output of {} bytes cannot be allocated", call.name, output_size)));
    }
    input = std::span<const uint8_t>(reusable->data(), static_cast<size_t>(input_size));
    streamed_output_ = StreamedOutput{HostData(), 0};
  } else {
    KIV_TRY(HostData image, zero_image(call, output_size));
    streamed_output_ = StreamedOutput{std::move(image), 0};
  }
  auto take_input_memory = [&] {
    if (!reuse) return;
    reusable->truncate(static_cast<size_t>(output_size));
    // Only the input's bytes need clearing: grow left the rest zero.
    const size_t used = std::min<size_t>(reusable->size(), static_cast<size_t>(input_size));
    if (used != 0) std::memset(reusable->data(), 0, used);
    streamed_output_->bytes = std::move(*reusable);
    reuse = false;
  };
  KIV_TRY_VOID(write_command(call));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "invoking streaming host exchange call",
                log::text("call", call.name), log::u("command", call.command),
                log::u("phases", call.phases));
  const std::vector<Batch> input_batches =
      host_batch_ranges(call.input_batch_ends, call.inputs.size());
  const std::vector<Batch> output_batches =
      host_batch_ranges(call.output_batch_ends, call.outputs.size());
  for (uint32_t p = 0; p < call.phases; ++p) {
    KIV_TRY_VOID(device_->wait_mark(reg::kAcknowledge, 0, kMarkTimeout));
    if (p % 2 == 0) {
      const size_t k = p / 2;
      if (k < input_batches.size()) {
        for (size_t i = input_batches[k].begin; i < input_batches[k].end; ++i) {
          KIV_TRY_VOID(copy_input_slice(storage_, pages_, call.inputs[i], input));
        }
      } else if (size_t j = k - input_batches.size(); j > 0 && j - 1 < output_batches.size()) {
        // Phases past the last output batch have nothing left to move.
        take_input_memory();
        for (size_t i = output_batches[j - 1].begin; i < output_batches[j - 1].end; ++i) {
          KIV_TRY_VOID(capture_output_slice(storage_, pages_, call.outputs[i], *streamed_output_));
        }
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    KIV_TRY_VOID(acknowledge_device());
    KIV_TRY_VOID(finish_phase(call, p));
  }
  take_input_memory();
  return call;
}

}  // namespace kiv_driver
