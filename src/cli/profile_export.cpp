// profile-export: a profile written as a Trace Event document (trace_document.h) or a samples
// table (profile_csv.h), to a file as it is or compressed with gzip or Zstandard. The format
// and the compression come from the options or else the output's suffix.
//
// The document is produced into one fixed buffer that is handed to a sink whenever it fills:
// the file itself, or a gzip or Zstandard compressor that runs on a helper thread
// (sink/pipelined_sink.h). The output goes through an OutputFile (support/output_file.h):
// renamed into place only when complete, written through for a pipe or a device.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/profile_csv.h"
#include "cli/profile_input.h"
#include "cli/progress_line.h"
#include "cli/trace_document.h"
#include "sink/byte_sink.h"
#include "sink/file_sink.h"
#include "sink/gzip_sink.h"
#include "sink/pipelined_sink.h"
#include "sink/zstd_sink.h"
#include "support/output_file.h"

namespace kiv_veded {

CommandResult run(const ProfileExport& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  const std::string_view output = command.output;
  const ExportFormat format = command.format.value_or(
      output.ends_with(".csv") || output.ends_with(".csv.gz") || output.ends_with(".csv.zst")
          ? ExportFormat::Csv
          : ExportFormat::Trace);
  const ExportCompression compression =
      command.compression.value_or(output.ends_with(".gz")    ? ExportCompression::Gzip
                                   : output.ends_with(".zst") ? ExportCompression::Zstd
                                                              : ExportCompression::None);
  // The table's rows name the profile by its file name unless labelled; the trace's process is
  // the device unless labelled.
  const auto write_document = [&](kiv_sink::ByteSink& sink, kiv_support::Progress& progress) {
    return format == ExportFormat::Csv
               ? write_csv_document(report, command.label.value_or(profile_label(command.profile)),
                                    sink, progress)
               : write_trace_document(report, sink, progress,
                                      command.label.value_or(std::string(kDeviceProcessName)));
  };
  KIV_TRY(kiv_support::OutputFile file, kiv_support::OutputFile::create(command.output));
  ProgressLine progress("profile-export", "tiles");
  if (compression == ExportCompression::None) {
    kiv_sink::FileSink sink(file.fd());
    KIV_TRY_VOID(write_document(sink, progress));
  } else {
    KIV_TRY(std::unique_ptr<kiv_sink::CompressingSink> compressor,
            compression == ExportCompression::Gzip ? kiv_sink::start_gzip_sink(file.fd())
                                                   : kiv_sink::start_zstd_sink(file.fd()));
    kiv_sink::PipelinedSink sink(std::move(compressor));
    KIV_TRY_VOID(write_document(sink, progress));
    KIV_TRY_VOID(sink.finish());
  }
  progress.finish();
  KIV_TRY_VOID(file.commit());
  return print_result(fmt::format("profile={} tiles={} samples={} output={}\n",
                                  display_path(command.profile), report.tiles.size(),
                                  report.sample_count(), display_path(command.output)));
}

}  // namespace kiv_veded
