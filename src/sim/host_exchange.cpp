// The application's side of host exchange, once the bootloader has started it.
//
// Startup: the host writes 1 to the host mark (0x302C), waits for the acknowledge register
// (0x3030) to read 0, registers its pages and writes 1 to the acknowledge register; after the
// mark delay the device clears it. With the package's table the device first checks that every
// page of the attach order is registered with its size. Each later acknowledge is one phase of a
// host call, cleared after the mark delay once the device has done the phase's work.
//
// Without the table (plain "sim:") the device cannot tell calls apart: every phase completes
// and the pages stay as the host wrote them. With it, a stand-in program plays the application:
// at a call's first phase it reads the command word from the command page, takes the first call
// with that command and produces the call's output by one fixed transform of the call's input
// (the input slices' bytes at their data offsets, 0 where no input slice lies, n bytes in all):
//
//   out[i] = in[i mod n] XOR 0x5A      (n > 0)
//   out[i] = i AND 0xFF                (n = 0)
//
// where i is the position in the output data. An ordinary call reads its whole input and writes
// every output slice at its first phase. A call whose slices share page bytes is streamed: with I
// input batches and O output batches the device reads input batch k at phase 2k and writes output
// batch j at phase 2(I + j) + 1, just before the host captures it at the start of phase
// 2(I + j + 1); batches still unwritten at the call's last phase are written then, in order.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sim/page_sharing.h"
#include "sim/sim_device.h"
#include "support/file.h"
#include "support/log.h"
#include "support/text.h"

namespace kiv_sim {

namespace log = kiv_support::log;
using kiv_package::HostCall;
using kiv_package::HostSlice;

namespace {

constexpr uint8_t kTransformKey = 0x5A;

// The device's own reading of the call table: batches from the batch ends (each slice its own
// batch when there are none).
std::vector<std::pair<size_t, size_t>> batches_of(const std::vector<uint32_t>& ends,
                                                  size_t slices) {
  std::vector<std::pair<size_t, size_t>> batches;
  if (ends.empty()) {
    for (size_t i = 0; i < slices; ++i) batches.emplace_back(i, i + 1);
    return batches;
  }
  size_t begin = 0;
  for (uint32_t end : ends) {
    batches.emplace_back(begin, std::min<size_t>(end, slices));
    begin = std::min<size_t>(end, slices);
  }
  return batches;
}

// The size of the call's input data, or nullopt when a slice ends beyond 64 bits.
std::optional<uint64_t> input_size(const HostCall& call) {
  uint64_t size = 0;
  for (const HostSlice& slice : call.inputs) {
    if (slice.size > UINT64_MAX - slice.file_offset) return std::nullopt;
    size = std::max(size, slice.file_offset + slice.size);
  }
  return size;
}

uint8_t transform(std::span<const uint8_t> input, uint64_t position) {
  if (input.empty()) return static_cast<uint8_t>(position & 0xFF);
  return input[position % input.size()] ^ kTransformKey;
}

}  // namespace

void SimDevice::reset_session() {
  startup_requested_ = false;
  session_detached_all_ = false;
  acknowledge_due_.reset();
  acknowledges_ = 0;
  call_ = nullptr;
  record_.session_started = false;
}

void SimDevice::session_mark(uint32_t value) {
  if (value != 1) {
    violation(fmt::format("host mark {} while the application runs, expected 1", value));
    return;
  }
  if (!take_exchange_enable()) {
    violation(fmt::format("host-exchange session requested without the exchange enable ({} to {})",
                          kiv_support::hex(dev::kExchangeEnableValue),
                          kiv_support::hex(dev::kExchangeEnable)));
    return;
  }
  const std::optional<uint32_t> startup =
      options_.host_exchange ? options_.host_exchange->startup_mark : options_.startup_mark;
  if (startup) {
    // The application was started at its first synchronisation point: the package's startup
    // mark, or the batch count when that is 0.
    const uint32_t expected = *startup != 0 ? *startup : expected_batches();
    if (record_.final_mark != expected) {
      violation(
          fmt::format("host-exchange session requested of an application started with "
                      "final mark {}, expected the startup mark {}",
                      record_.final_mark.value_or(0), expected));
      return;
    }
  }
  // A new startup request: whatever session ran before is over.
  reset_session();
  transport_released_ = false;
  startup_requested_ = true;
}

void SimDevice::session_acknowledge() {
  if (!startup_requested_) {
    violation("acknowledge before the host mark requested a host-exchange session");
    return;
  }
  if (record_.session_started) signal_at(Stall::Step::Acknowledge, acknowledges_);
  acknowledge_due_ =
      elapsed_ + (record_.session_started ? response_time(Stall::Step::Acknowledge, acknowledges_)
                                          : response_time(Stall::Step::Startup));
}

void SimDevice::finish_acknowledge() {
  acknowledge_due_.reset();
  if (!record_.session_started) {
    if (!startup_complete()) return;
    record_.session_started = true;
  } else {
    const uint32_t acknowledge = acknowledges_++;
    if (options_.stall && options_.stall->step == Stall::Step::Acknowledge &&
        options_.stall->batch == acknowledge) {
      return;
    }
    if (options_.host_exchange && !run_phase()) return;
    ++record_.phases;
  }
  registers_[dev::kAcknowledge / 4] = cleared_mark();
}

bool SimDevice::startup_complete() {
  if (options_.stall && options_.stall->step == Stall::Step::Startup) return false;
  if (!options_.host_exchange) return true;
  for (uint32_t index : options_.host_exchange->attach_order) {
    auto slot = record_.slots.find(index);
    const auto page =
        std::find_if(options_.host_exchange->pages.begin(), options_.host_exchange->pages.end(),
                     [&](const kiv_package::HostPage& p) { return p.index == index; });
    if (slot == record_.slots.end()) {
      violation(fmt::format("host exchange started without page {} attached", index));
      return false;
    }
    if (page != options_.host_exchange->pages.end() && slot->second.size != page->size) {
      violation(fmt::format("host page {} attached with {} bytes, expected {}", index,
                            slot->second.size, page->size));
      return false;
    }
  }
  return true;
}

std::optional<std::span<uint8_t>> SimDevice::page_bytes(uint32_t page, uint64_t offset,
                                                        uint64_t size) {
  auto slot = record_.slots.find(page);
  if (slot == record_.slots.end()) {
    violation(fmt::format("host page {} is not attached", page));
    return std::nullopt;
  }
  if (offset > slot->second.size || size > slot->second.size - offset) {
    violation(fmt::format("bytes {}..{} lie outside the {} bytes of host page {}", offset,
                          offset + size, slot->second.size, page));
    return std::nullopt;
  }
  auto* base = reinterpret_cast<uint8_t*>(slot->second.address);
  return std::span<uint8_t>(base + offset, static_cast<size_t>(size));
}

bool SimDevice::run_phase() {
  if (call_ == nullptr && !begin_call()) return false;
  if (stalled_phase()) return false;
  const uint32_t phase = call_phase_;
  const bool done = streaming_ ? streaming_phase(phase) : (phase != 0 || ordinary_call());
  if (!done) return false;
  if (++call_phase_ >= call_->phases) {
    ++record_.host_calls;
    call_ = nullptr;
  }
  return true;
}

bool SimDevice::begin_call() {
  const kiv_package::HostExchange& table = *options_.host_exchange;
  auto word = page_bytes(table.command_page, table.command_offset, 4);
  if (!word) return false;
  uint32_t command = 0;
  for (int k = 0; k < 4; ++k) command |= static_cast<uint32_t>((*word)[k]) << (8 * k);
  auto call = std::find_if(table.calls.begin(), table.calls.end(),
                           [&](const HostCall& c) { return c.command == command; });
  if (call == table.calls.end()) {
    violation(fmt::format("command word {} names no host call", command));
    return false;
  }
  auto size = input_size(*call);
  if (!size) {
    violation(fmt::format("host call {} has an input slice beyond 64 bits", call->name));
    return false;
  }
  try {
    call_input_.assign(static_cast<size_t>(*size), 0);
  } catch (const std::exception&) {
    violation(fmt::format("host call {} input of {} bytes does not fit", call->name, *size));
    return false;
  }
  call_ = &*call;
  call_phase_ = 0;
  streaming_ = shares_page_bytes(*call);
  input_batches_ = batches_of(call->input_batch_ends, call->inputs.size());
  output_batches_ = batches_of(call->output_batch_ends, call->outputs.size());
  outputs_written_ = 0;
  KIV_LOG_EVENT(log::Level::Debug, "kiv_sim", "simulated application runs a host call",
                log::text("call", call->name), log::u("command", command),
                log::b("streaming", streaming_));
  return true;
}

bool SimDevice::stalled_phase() const {
  if (!options_.stall || options_.stall->step != Stall::Step::Call) return false;
  const Stall& stall = *options_.stall;
  const bool same_call =
      stall.command ? call_->command == *stall.command : call_->name == stall.call;
  return same_call && stall.phase == call_phase_;
}

bool SimDevice::read_inputs(size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    const HostSlice& slice = call_->inputs[i];
    auto bytes = page_bytes(slice.page, slice.page_offset, slice.size);
    if (!bytes) return false;
    std::memcpy(call_input_.data() + slice.file_offset, bytes->data(), bytes->size());
  }
  return true;
}

bool SimDevice::write_outputs(size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    const HostSlice& slice = call_->outputs[i];
    auto bytes = page_bytes(slice.page, slice.page_offset, slice.size);
    if (!bytes) return false;
    for (size_t k = 0; k < bytes->size(); ++k) {
      (*bytes)[k] = transform(call_input_, slice.file_offset + k);
    }
  }
  return true;
}

bool SimDevice::ordinary_call() {
  return outputs_poisoned() && read_inputs(0, call_->inputs.size()) &&
         write_outputs(0, call_->outputs.size());
}

// The host poisons every output slice before an ordinary call, so that bytes the program does
// not write are recognisable; only the command word, written after the poison, may lie there.
bool SimDevice::outputs_poisoned() {
  const kiv_package::HostExchange& table = *options_.host_exchange;
  for (size_t i = 0; i < call_->outputs.size(); ++i) {
    const HostSlice& slice = call_->outputs[i];
    auto bytes = page_bytes(slice.page, slice.page_offset, slice.size);
    if (!bytes) return false;
    for (size_t k = 0; k < bytes->size(); ++k) {
      const uint64_t at = slice.page_offset + k;
      const bool command_word = slice.page == table.command_page && at >= table.command_offset &&
                                at - table.command_offset < 4;
      if ((*bytes)[k] == dev::kOutputPoison || command_word) continue;
      violation(fmt::format("host call {} output slice {} byte {} holds {}, not the poison {}",
                            call_->name, i, k, kiv_support::hex((*bytes)[k]),
                            kiv_support::hex(dev::kOutputPoison)));
      return false;
    }
  }
  return true;
}

void SimDevice::check_call_finished(const std::string& release) {
  // A phase the device did not answer (a stall, or a violation) is one the host rightly gave
  // up on.
  if (call_ == nullptr || acknowledge_due_ ||
      (registers_[dev::kAcknowledge / 4] & dev::kMarkMask) != 0) {
    return;
  }
  violation(fmt::format("{} after {} of the {} phases of host call {}", release, call_phase_,
                        call_->phases, call_->name));
  call_ = nullptr;
}

bool SimDevice::streaming_phase(uint32_t phase) {
  const size_t inputs = input_batches_.size();
  if (phase % 2 == 0 && phase / 2 < inputs) {
    const auto [first, end] = input_batches_[phase / 2];
    if (!read_inputs(first, end)) return false;
  }
  // Output batch j is due at phase 2(I + j) + 1, every remaining one at the last phase.
  size_t due = phase >= 2 * inputs + 1 ? (phase - 2 * inputs - 1) / 2 + 1 : 0;
  if (phase + 1 >= call_->phases) due = output_batches_.size();
  due = std::min(due, output_batches_.size());
  for (; outputs_written_ < due; ++outputs_written_) {
    const auto [first, end] = output_batches_[outputs_written_];
    if (!write_outputs(first, end)) return false;
  }
  return true;
}

std::string summary(const SimRecord& record) {
  auto yes_no = [](bool value) { return value ? "yes" : "no"; };
  std::string slots;
  for (const auto& [index, slot] : record.slots) {
    slots += slots.empty() ? "" : ",";
    slots += std::to_string(index);
  }
  const char* stages[] = {"reset", "batches", "sentinel-seen", "running"};
  std::string text = fmt::format(
      "node_open={}\nwindow_mapped={}\nslots={}\nstage={}\nsession_started={}\nphases={}\n"
      "host_calls={}\nviolations={}\n",
      yes_no(record.node_open), yes_no(record.window_mapped), slots.empty() ? "none" : slots,
      stages[static_cast<int>(record.stage)], yes_no(record.session_started), record.phases,
      record.host_calls, record.violations.size());
  for (const std::string& violation : record.violations) text += "violation=" + violation + "\n";
  return text;
}

kiv_support::Result<void, kiv_support::IoError> SimDevice::write_record() {
  record_written_ = true;
  if (options_.record_path.empty()) return {};
  const std::string text = summary(record_);
  return kiv_support::write_file(
      options_.record_path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kiv_sim
