// profile-render and render_profile_html.
//
// The page is the template with the profile document spliced in where the placeholder stands.
// The document is written straight into the page's buffer, escaped for a script element as it
// is encoded; each sample reserves its worst-case room once, so the encoder runs unchecked. A
// large profile makes a page of hundreds of megabytes, which is why the buffer lives on huge
// pages and is written to the output file with one write.
#include "cli/profile_render.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/profile_input.h"
#include "cli/progress_line.h"
#include "support/file.h"
#include "support/text.h"

namespace kiv_veded {

using kiv_support::err;
using kiv_support::IoError;

namespace {

// Bytes a sample's object can take at most: the fixed keys and punctuation, five numbers of
// at most 20 digits, and every text escaped at six bytes per byte.
size_t worst_case_size(const kiv_profile::CycleSample& sample) {
  size_t texts = sample.step.operation.size() + sample.step.kernel.size();
  for (const kiv_profile::ProfileMetadata& entry : sample.step.metadata)
    texts += entry.name.size() + entry.value.size() + 32;
  return 256 + 6 * texts;
}

}  // namespace

kiv_support::Result<void, IoError> PageText::reserve(size_t more) {
  const size_t needed = size_ + more;
  if (needed <= buffer_.size()) return {};
  return buffer_.grow(std::max(needed, buffer_.size() * 2));
}

void PageText::put(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty view may have no storage at all
  std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void PageText::put_u64(uint64_t value) {
  char* at = reinterpret_cast<char*>(buffer_.data() + size_);
  size_ = static_cast<size_t>(std::to_chars(at, at + 20, value).ptr - at) + size_;
}

void PageText::put_script_string(std::string_view text) {
  put('"');
  char* at = reinterpret_cast<char*>(buffer_.data() + size_);
  size_ += static_cast<size_t>(kiv_support::write_script_json_escaped(at, text) - at);
  put('"');
}

kiv_support::Result<void, IoError> append_profile_json(PageText& out,
                                                       const kiv_profile::ProfileReport& report,
                                                       kiv_support::Progress& progress) {
  KIV_TRY_VOID(out.reserve(128));
  out.put("{\"clockHz\":");
  out.put_u64(report.clock_hz);
  out.put(",\"sampleCount\":");
  out.put_u64(report.sample_count());
  out.put(",\"tileCount\":");
  out.put_u64(report.tiles.size());
  out.put(",\"tiles\":[");
  bool first_tile = true;
  for (const kiv_profile::TileProfile& tile : report.tiles) {
    KIV_TRY_VOID(out.reserve(64));
    if (!first_tile) out.put(',');
    first_tile = false;
    out.put("{\"physicalTile\":");
    out.put_u64(tile.physical_tile);
    out.put(",\"samples\":[");
    const uint32_t base = kiv_profile::tile_base_cycle(tile);
    bool first_sample = true;
    for (const kiv_profile::CycleSample& sample : tile.samples) {
      KIV_TRY_VOID(out.reserve(worst_case_size(sample)));
      const kiv_profile::ProfileStep& step = sample.step;
      if (!first_sample) out.put(',');
      first_sample = false;
      out.put("{\"duration\":");
      out.put_u64(kiv_profile::sample_duration(sample.start_cycle, sample.end_cycle));
      out.put(",\"epoch\":");
      out.put_u64(step.epoch);
      out.put(",\"kernel\":");
      out.put_script_string(step.kernel);
      out.put(",\"kind\":\"");
      out.put(kiv_profile::kind_name(step.kind));
      out.put("\",\"metadata\":[");
      bool first_entry = true;
      for (const kiv_profile::ProfileMetadata& entry : step.metadata) {
        if (!first_entry) out.put(',');
        first_entry = false;
        out.put("{\"name\":");
        out.put_script_string(entry.name);
        out.put(",\"value\":");
        out.put_script_string(entry.value);
        out.put('}');
      }
      out.put("],\"offset\":");
      out.put_u64(kiv_profile::sample_offset(sample.start_cycle, base));
      out.put(",\"operation\":");
      out.put_script_string(step.operation);
      out.put(",\"phase\":");
      out.put_u64(step.phase);
      out.put('}');
    }
    out.put("]}");
    progress.units(static_cast<uint64_t>(&tile - report.tiles.data()) + 1, report.tiles.size());
  }
  KIV_TRY_VOID(out.reserve(2));
  out.put("]}");
  return {};
}

kiv_support::Result<PageText, IoError> render_profile_html(const kiv_profile::ProfileReport& report,
                                                           kiv_support::Progress& progress) {
  PageText page;
  // Room for the template and about 160 bytes per sample, the usual size of a sample object.
  KIV_TRY_VOID(page.reserve(kProfilePageTemplate.size() + report.sample_count() * 160 + 4096));
  std::string_view rest = kProfilePageTemplate;
  size_t json_at = std::string_view::npos, json_size = 0;
  for (size_t at; (at = rest.find(kProfileJsonPlaceholder)) != std::string_view::npos;) {
    KIV_TRY_VOID(page.reserve(at + json_size));
    page.put(rest.substr(0, at));
    if (json_at == std::string_view::npos) {
      json_at = page.size();
      KIV_TRY_VOID(append_profile_json(page, report, progress));
      json_size = page.size() - json_at;
    } else {
      // Copied from the first occurrence (the text must be read back after any remap).
      const size_t from = json_at;
      for (size_t done = 0; done < json_size;) {
        const size_t chunk = std::min<size_t>(json_size - done, size_t{1} << 20);
        const std::string copy(page.text().substr(from + done, chunk));
        page.put(copy);
        done += chunk;
      }
    }
    rest.remove_prefix(at + kProfileJsonPlaceholder.size());
  }
  KIV_TRY_VOID(page.reserve(rest.size()));
  page.put(rest);
  return page;
}

CommandResult run(const ProfileRender& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  ProgressLine progress("profile-render", "tiles");
  auto page = render_profile_html(report, progress);
  progress.finish();
  if (!page) return err(std::move(page).error());
  const std::string_view text = page->text();
  auto written = kiv_support::write_file(
      command.output, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!written) return err(std::move(written).error());
  return print_result(fmt::format("profile={} tiles={} output={}\n", display_path(command.profile),
                                  report.tiles.size(), display_path(command.output)));
}

}  // namespace kiv_veded
