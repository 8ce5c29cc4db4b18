// The stand-in portal's update files: when TESSARO_DEV_PORTAL_UPDATES names
// a folder, GET /tessaro/latest.json answers that folder's latest.json and
// GET /tessaro/files/NAME its files/NAME (NAME: letters, digits, ".", "-"
// and "_", not beginning with "."), each read anew for every request, so a
// test or a developer can change the offer while the portal runs. Without
// the variable, or for any other path, nothing is answered here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::dev {

inline constexpr const char* kUpdateFolderVariable = "TESSARO_DEV_PORTAL_UPDATES";

struct UpdateFileAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
};

[[nodiscard]] std::optional<UpdateFileAnswer> serve_update_file(std::string_view method, std::string_view path);

}  // namespace tessaro::dev
