// kernel-compile and object-link: the front end's glue around the kernel toolchain and the
// tile-image linker. Both work without a device.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "cli/commands.h"
#include "cli/output.h"
#include "elf/link.h"
#include "elf/toolchain.h"
#include "package/application.h"
#include "support/file.h"
#include "support/sha256.h"
#include "support/text.h"

namespace kiv_veded {

using kiv_support::err;

namespace {

// object-link loads the image at the tile memory window's base and lets code run up to here.
constexpr uint32_t kExecutableEnd = 0x80000;

// The source's last path component without its final extension ("src/conv.c" gives "conv"):
// trailing separators and "." components do not count, a leading dot does not start an
// extension, and a path without a file name ("/", "..") gives the empty text.
std::string kernel_name_from(const std::string& source) {
  std::string_view path = source;
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return "";
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return kiv_support::lossy_utf8(name);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace

CommandResult run(const KernelCompile& command) {
  const std::string name = command.name ? *command.name : kernel_name_from(command.source);
  kiv_elf::KernelArtifact artifact;
  {
    const auto toolchain = kiv_elf::Toolchain::from_sdk(command.sdk);
    auto compiled =
        toolchain.compile(command.source, command.output_directory, name, command.flags);
    if (!compiled) return err(std::move(compiled).error());
    artifact = std::move(compiled).value();
  }
  auto summary = artifact.inspect();
  if (!summary) return err(std::move(summary).error());

  KIV_TRY_VOID(
      print_result(fmt::format("object={}\nmetadata={}\n", kiv_elf::display_path(artifact.object),
                               kiv_elf::display_path(artifact.metadata))));
  auto digest = artifact.digest();
  if (!digest) return err(std::move(digest).error());
  return print_result(
      fmt::format("sha256={}\ndefined={}\nrelocations={}\n", kiv_support::hex_digest(*digest),
                  joined(summary->defined_symbols),
                  kiv_support::list_form(std::span<const uint32_t>(summary->relocation_types))));
}

CommandResult run(const ObjectLink& command) {
  std::vector<std::vector<uint8_t>> objects;
  objects.reserve(command.objects.size());
  for (const std::string& path : command.objects) {
    auto bytes = kiv_support::read_file(path, kiv_support::kElf32Limit);
    if (!bytes) return err(kiv_support::with_context("read " + path, std::move(bytes).error()));
    objects.push_back(std::move(bytes).value());
  }

  kiv_elf::LinkOptions options;
  options.image_base = kiv_package::kTileMemoryBase;
  options.regions = {{command.base, kExecutableEnd}};
  options.entry_symbol = command.entry;
  for (const auto& [symbol, address] : command.symbol) options.externals[symbol] = address;

  const std::vector<std::span<const uint8_t>> views(objects.begin(), objects.end());
  auto image = kiv_elf::link(views, options);
  if (!image) return err(std::move(image).error());

  if (auto written = kiv_support::write_file(command.output, image->bytes); !written)
    return err(std::move(written).error());
  return print_result(fmt::format("base={} entry={} bytes={} symbols={}\n",
                                  kiv_support::hex(image->base), kiv_support::hex(image->entry),
                                  image->bytes.size(), image->symbols.size()));
}

}  // namespace kiv_veded
