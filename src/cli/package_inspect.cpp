// package-inspect: reads a package (reading also validates it and checks its digests) and prints
// one key=value line per record, so that scripts can pick fields out of it.
#include "cli/package_inspect.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "driver/data_movement.h"
#include "package/application.h"
#include "support/owned_fd.h"
#include "support/text.h"

namespace kiv_veded {

using kiv_support::err;

namespace {

// Writes one line per binding, in the vector's order, under the caller's `kind` label. The name is
// quoted so that spaces in it cannot split the key=value fields, and slices are given only as a
// count.
void append_bindings(std::string& out, std::string_view kind,
                     const std::vector<kiv_package::Binding>& bindings) {
  for (const kiv_package::Binding& b : bindings) {
    fmt::format_to(std::back_inserter(out), "binding kind={} name={} dtype={} shape={} slices={}\n",
                   kind, kiv_support::quoted(b.name), b.dtype,
                   kiv_support::list_form(std::span<const uint32_t>(b.shape)), b.slices.size());
  }
}

// The sizes host-run holds a call's input file to and writes its output file with, from the same
// function; "-" for slices that end beyond 64 bits, which no call can run.
std::string data_size_text(const kiv_package::HostCall& call,
                           const std::vector<kiv_package::HostSlice>& slices) {
  // An empty result from data_size means the slices end beyond 64 bits, so "-" stands in the field
  // where the number would be.
  auto size = kiv_driver::data_size(call, slices);
  return size ? std::to_string(*size) : std::string("-");
}

// Writes one line per call, in the exchange's order. The input and output sizes are worked out
// separately from each call's own slice lists.
void append_calls(std::string& out, const kiv_package::HostExchange& exchange) {
  for (const kiv_package::HostCall& call : exchange.calls) {
    fmt::format_to(std::back_inserter(out),
                   "call name={} command={} phases={} inputBytes={} outputBytes={}\n",
                   kiv_support::quoted(call.name), call.command, call.phases,
                   data_size_text(call, call.inputs), data_size_text(call, call.outputs));
  }
}

}  // namespace

kiv_support::Result<void, kiv_support::AnyError> inspect_package(const std::string& package,
                                                                 const PackageReport& report) {
  // Opens read-only with O_CLOEXEC. A failed open returns the bare errno-based error, without the
  // path as context.
  kiv_support::OwnedFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(kiv_support::IoError::last_os_error());
  ProgressLine progress("package-inspect", "blobs decoded");
  auto read = kiv_package::Application::read(std::move(fd), progress);
  // Finished before the read's result is checked, so the progress line is closed on failure as
  // well as on success, and before any report text is printed.
  progress.finish();
  if (!read) return err(std::move(read).error());
  const kiv_package::Application& app = *read;

  // A 64-bit sum of the blobs' byte counts as held in the package, so that many large blobs cannot
  // wrap the total.
  uint64_t stored_bytes = 0;
  for (const kiv_package::Blob& blob : app.blobs) stored_bytes += blob.bytes.size();
  std::string out = fmt::format(
      "producer={} tiles={} blobs={} storedBytes={} inputs={} outputs={} weights={} entries={} "
      "calls={}\n",
      app.compiler_version, app.tiles.size(), app.blobs.size(), stored_bytes, app.inputs.size(),
      app.outputs.size(), app.weights.size(), app.entry_points.size(),
      app.host_exchange.calls.size());
  if (report.bindings) {
    append_bindings(out, "input", app.inputs);
    append_bindings(out, "output", app.outputs);
    append_bindings(out, "weight", app.weights);
  }
  if (report.calls) append_calls(out, app.host_exchange);
  // The summary and the requested binding and call lines go out in one write, before the tile
  // lookup. A missing tile therefore still leaves them printed, and the command then fails.
  KIV_TRY_VOID(print_result(out));
  if (!report.tile) return {};
  const uint32_t tile = *report.tile;

  // When several images share the physical tile number, only the first in package order is
  // reported.
  const auto image =
      std::find_if(app.tiles.begin(), app.tiles.end(),
                   [&](const kiv_package::TileImage& t) { return t.physical_tile == tile; });
  if (image == app.tiles.end())
    return err(kiv_support::MessageError(fmt::format("package has no physical tile {}", tile)));
  out = fmt::format("tile={} entry={} command={} diagnostic={} segments={}\n", image->physical_tile,
                    kiv_support::hex(image->entry_point), kiv_support::hex(image->command_address),
                    kiv_support::hex(image->diagnostic_address), image->segments.size());
  for (const kiv_package::Segment& s : image->segments) {
    fmt::format_to(
        std::back_inserter(out), "segment address={} memorySize={} fileSize={} flags={}\n",
        kiv_support::hex(s.address), s.memory_size, s.file_size, kiv_support::hex(s.flags));
  }
  return print_result(out);
}

// The command's three flags map onto PackageReport in its member order: bindings, calls, then
// tile.
CommandResult run(const PackageInspect& command) {
  return inspect_package(command.package, {command.bindings, command.calls, command.tile});
}

}  // namespace kiv_veded
