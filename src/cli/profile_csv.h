// profile-export's samples table: one CSV row per sample with a header row, for the data
// engines (DuckDB, Spark, Trino) that teams run over many profiles. Fields are quoted only when
// they hold a comma, a double quote, CR or LF, with quotes doubled; texts are written as read;
// rows end with LF.
#pragma once

#include <string>
#include <string_view>

#include "profile/profile.h"
#include "sink/byte_sink.h"
#include "support/error.h"
#include "support/progress.h"
#include "support/result.h"

namespace kiv_veded {

inline constexpr std::string_view kCsvHeader =
    "profile,physical_tile,sample,start_cycle,end_cycle,offset,duration,kind,operation,kernel,"
    "phase,epoch,local_index,metadata\n";

// The table of `report`, every row naming the profile `label`, streamed to `sink` through a
// buffer of a fixed size. Each tile written is reported to `progress`.
kiv_support::Result<void, kiv_support::IoError> write_csv_document(
    const kiv_profile::ProfileReport& report, std::string_view label, kiv_sink::ByteSink& sink,
    kiv_support::Progress& progress = kiv_support::no_progress());

// The default label: the profile's file name, without its directory.
std::string profile_label(std::string_view path);

}  // namespace kiv_veded
