#include "cli/document_on_stdout.h"

#include <string>
#include <vector>

#include "support/output_file.h"

namespace kiv_veded {

namespace {

// The paths a command writes documents to; commands that write none (their result is their
// document, or they write a cache) give none.
std::vector<std::string> output_paths(const ObjectLink& c) {
  return {c.output};
}
std::vector<std::string> output_paths(const ProfileRender& c) {
  return {c.output};
}
std::vector<std::string> output_paths(const ProfileExport& c) {
  return {c.output};
}
std::vector<std::string> output_paths(const ProfileDiff& c) {
  if (c.html) return {*c.html};
  return {};
}
std::vector<std::string> output_paths(const HostRun& c) {
  std::vector<std::string> paths;
  for (const auto& [name, path] : c.output) paths.push_back(path);
  return paths;
}
template <class Other>
std::vector<std::string> output_paths(const Other&) {
  return {};
}

}  // namespace

bool document_on_standard_output(const Command& command) {
  return std::visit(
      [](const auto& c) {
        for (const std::string& path : output_paths(c)) {
          if (kiv_support::is_standard_output(path)) return true;
        }
        return false;
      },
      command);
}

}  // namespace kiv_veded
