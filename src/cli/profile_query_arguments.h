// The query that profile-query and profile-diff run, from their shared options: the grouping
// and every filter.
#pragma once

#include <string_view>

#include "cli/arguments.h"
#include "profile/query.h"

namespace kiv_veded {

kiv_profile::GroupBy group_by(ProfileGroup group);
// The option's value as written on the command line ("kernel", "metadata", ...).
std::string_view group_by_name(ProfileGroup group);
kiv_profile::StepKind step_kind(ProfileKind kind);

// The grouping and filters of `command`, a ProfileQuery or a ProfileDiff.
template <class Command>
kiv_profile::Query query_filters(const Command& command) {
  kiv_profile::Query query;
  query.group_by = group_by(command.group_by);
  if (command.kind) query.kind = step_kind(*command.kind);
  query.kernel = command.kernel;
  query.operation_contains = command.operation_contains;
  query.tiles.insert(command.tile.begin(), command.tile.end());
  query.phases.insert(command.phase.begin(), command.phase.end());
  for (const auto& [name, value] : command.metadata) query.metadata.push_back({name, value});
  query.metadata_key = command.metadata_key;
  return query;
}

}  // namespace kiv_veded
