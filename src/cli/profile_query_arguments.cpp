/*
 * Turns the command line's group and kind choices into the profile query's enumerations, and gives
 * each group option its spelling as typed.
 */
#include "cli/profile_query_arguments.h"

namespace kiv_veded {

// The command line's enumerations map onto the query's by name (the kind numbers differ).
kiv_profile::GroupBy group_by(ProfileGroup group) {
  switch (group) {
    case ProfileGroup::Kind:
      return kiv_profile::GroupBy::Kind;
    case ProfileGroup::Kernel:
      return kiv_profile::GroupBy::Kernel;
    case ProfileGroup::Operation:
      return kiv_profile::GroupBy::Operation;
    case ProfileGroup::Phase:
      return kiv_profile::GroupBy::Phase;
    case ProfileGroup::Tile:
      return kiv_profile::GroupBy::Tile;
    case ProfileGroup::Metadata:
      return kiv_profile::GroupBy::Metadata;
  }
  // Reached only for a value outside the listed enumerators; such a value falls back to grouping
  // by kernel.
  return kiv_profile::GroupBy::Kernel;
}

std::string_view group_by_name(ProfileGroup group) {
  switch (group) {
    case ProfileGroup::Kind:
      return "kind";
    case ProfileGroup::Kernel:
      return "kernel";
    case ProfileGroup::Operation:
      return "operation";
    case ProfileGroup::Phase:
      return "phase";
    case ProfileGroup::Tile:
      return "tile";
    case ProfileGroup::Metadata:
      return "metadata";
  }
  // For a value outside the enumerators the name falls back to "kernel", matching group_by's
  // fallback.
  return "kernel";
}

kiv_profile::StepKind step_kind(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Compute:
      return kiv_profile::StepKind::Compute;
    case ProfileKind::Exchange:
      return kiv_profile::StepKind::Exchange;
    case ProfileKind::Synchronization:
      return kiv_profile::StepKind::Synchronization;
    case ProfileKind::Idle:
      return kiv_profile::StepKind::Idle;
  }
  // A kind value outside the four listed falls back to Compute.
  return kiv_profile::StepKind::Compute;
}

}  // namespace kiv_veded
